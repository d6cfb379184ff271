#!/usr/bin/env bash
# Builds the fuzz targets with clang and AddressSanitizer in BUILD_DIR, then runs each for
# SECONDS seconds on its seeds and saved crash inputs. Exits 77 (skipped) when clang cannot
# build libFuzzer programs, 1 when a target crashed (the input is kept in BUILD_DIR/crashes).
#   bash fuzz/smoke.sh BUILD_DIR SECONDS [TARGET...]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"; seconds="$2"; shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(lzh cab zip 7z 7z_header ppmd bcj2 lzh_header lzma2_enc)

if ! command -v clang++ >/dev/null; then echo "smoke: clang++ not installed, skipped"; exit 77; fi
probe="$(mktemp -d)"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){return 0;}' > "$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  rm -rf "$probe"; echo "smoke: clang cannot build libFuzzer programs, skipped"; exit 77
fi
rm -rf "$probe"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null || exit 1
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}" >/dev/null || { echo "smoke: build failed"; exit 1; }

# Leaks that system libraries make on their own are known and listed; ours still fail.
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
status=0
mkdir -p "$build/crashes"
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work"
  seeds=("$here/corpus/$t")
  [ -d "$here/regressions/$t" ] && seeds+=("$here/regressions/$t")
  if "$build/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
       -artifact_prefix="$build/crashes/$t-" -print_final_stats=1 "$work" "${seeds[@]}" \
       >"$build/$t.log" 2>&1; then
    echo "smoke: $t clean: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$t.log" | grep -o '[0-9]*$') runs"
  else
    echo "smoke: $t FAILED:"; tail -40 "$build/$t.log"; status=1
  fi
done
exit $status
