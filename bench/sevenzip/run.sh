#!/usr/bin/env bash
# Compares lib7-zip32 with 7zz on the benchmark corpus, side by side in one run: time, size
# and peak memory for every method the backups use, then listing and extraction.
#
# Usage: bench/sevenzip/run.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR  a build of this repository (default: build); needs bin/sevenzip_bench
#   WORK_DIR   scratch space, about 1.5 GB (default: /tmp/tavro-bench-7z); the corpus is made
#              there once with make-corpus.sh (MAKE_CORPUS overrides its path)
#   CASES      environment: the cases to run, separated by spaces (default: all), for example
#              CASES="7z-lzma 7z-nonsolid" for the LZMA2 maximum rows alone
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
work=${2:-/tmp/tavro-bench-7z}
make_corpus=${MAKE_CORPUS:-$here/../shared/bench/make-corpus.sh}
bench=$build/bin/sevenzip_bench
[ -x "$bench" ] || { echo "build sevenzip_bench first: cmake --build $build --target sevenzip_bench" >&2; exit 1; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
[ -d "$work/corpus/large" ] || bash "$make_corpus" "$work/corpus" >&2
corpus=$work/corpus/large
out=$work/out
rm -rf "$out"
mkdir -p "$out"

# measure NAME CMD...: runs CMD, prints "seconds peak_kB"
measure() {
    local name=$1
    shift
    sync
    /usr/bin/time -f "%e %M" -o "$out/$name.time" "$@" > "$out/$name.log" 2>&1 ||
        { echo "FAILED: $name (see $out/$name.log)" >&2; cat "$out/$name.log" >&2; exit 1; }
    cat "$out/$name.time" | tail -1
}
size() { stat -c %s "$1"; }

printf "%-22s %9s %9s %9s | %9s %9s %9s | %6s %6s %6s  %s\n" case ours_s ours_MB ours_mem 7zz_s 7zz_MB 7zz_mem t× size× mem× target
row() { # case ours_time ours_size ours_mem peer_time peer_size peer_mem target
    awk -v c="$1" -v ot="$2" -v os="$3" -v om="$4" -v pt="$5" -v ps="$6" -v pm="$7" -v tg="$8" 'BEGIN {
        printf "%-22s %9.2f %9.1f %9.0f | %9.2f %9.1f %9.0f | %6.2f %6.3f %6.2f  %s\n",
            c, ot, os / 1e6, om / 1024, pt, ps / 1e6, pm / 1024,
            (pt > 0 ? ot / pt : 0), (ps > 0 ? os / ps : 0), (pm > 0 ? om / pm : 0), tg }'
}

cases=${CASES:-}
wanted() { [ -z "$cases" ] || [[ " $cases " == *" $1 "* ]]; }

# Our LZMA2 archives of the whole corpus must give it back bit for bit: 7zz tests them and
# its extraction is compared with the corpus.
verify() {
    local c=$1 arch=$2
    7zz t "$arch" > "$out/$c-test.log" 2>&1 || { echo "FAILED: 7zz t $arch" >&2; exit 1; }
    rm -rf "$out/$c-x"
    7zz x -y -o"$out/$c-x" "$arch" > /dev/null 2>&1 || { echo "FAILED: 7zz x $arch" >&2; exit 1; }
    diff -r "$out/$c-x/large" "$corpus" > /dev/null || { echo "FAILED: $c differs from the corpus" >&2; exit 1; }
    rm -rf "$out/$c-x"
    echo "$c: 7zz t passed, extraction identical to the corpus"
}

# compare CASE OURS_SWITCHES OURS_EXT PEER_SWITCHES PEER_EXT TARGET
compare() {
    local c=$1 sw=$2 ext=$3 psw=$4 pext=$5 target=$6
    wanted "$c" || return 0
    # Both archive "large" from the corpus folder, so that both store the same names.
    read -r ot om < <(measure "$c-ours" "$bench" run "$work/corpus" "$sw \"$out/$c\" \"large/*.*\" -r")
    read -r pt pm < <(cd "$work/corpus" && measure "$c-7zz" 7zz a $psw "$out/$c-7zz.$pext" large -r)
    row "$c" "$ot" "$(size "$out/$c.$ext")" "$om" "$pt" "$(size "$out/$c-7zz.$pext")" "$pm" "$target"
    case $c in 7z-lzma | 7z-nonsolid) verifies+=("$c") ;; esac
}
verifies=()

compare zip-store    "a -tzip -m0"     ZIP "-tzip -mx0"          zip "time<=1.0"
compare zip-normal   "a -tzip -m1"     ZIP "-tzip -mx5"          zip "size<=1.02 time<=1.0"
compare zip-max      "a -tzip -mx"     ZIP "-tzip -mx9"          zip "size<=1.01 time<=0.75"
compare 7z-lzma      "a  -mx "         7Z  "-t7z -mx9"           7z  "size<=1.00 time<=1.0 mem<=0.5"
compare 7z-nonsolid  "a  -mx  -ms=off" 7Z  "-t7z -mx9 -ms=off"   7z  "size<=1.00 time<=1.0 mem<=0.5"
compare 7z-bzip2     "a  -m2=BZip2 "   7Z  "-t7z -m0=BZip2"      7z  "size<=1.01 time<=2.0"
compare 7z-copy      "a  -m2=COPY "    7Z  "-t7z -m0=Copy"       7z  "time<=1.0"

for c in "${verifies[@]}"; do verify "$c" "$out/$c.7Z"; done

# Listing and extraction of one archive of the whole corpus (about 20,000 entries).
wanted list || wanted extract || exit 0
arch=$out/7z-lzma.7Z
[ -f "$arch" ] || { echo "list and extract need the 7z-lzma case" >&2; exit 1; }
read -r ot om < <(measure list-ours "$bench" list "$arch")
read -r pt pm < <(measure list-7zz 7zz l "$arch")
row list "$ot" 0 "$om" "$pt" 0 "$pm" "time<=1.0"
mkdir -p "$out/x-ours" "$out/x-7zz"
read -r ot om < <(measure extract-ours "$bench" run "$out/x-ours" "x -aoa \"$arch\"  *.*")
read -r pt pm < <(measure extract-7zz 7zz x -y -o"$out/x-7zz" "$arch")
row extract "$ot" 0 "$om" "$pt" 0 "$pm" "time<=1.2"
diff -r "$out/x-ours" "$out/x-7zz" > /dev/null && echo "extracted trees are identical"
