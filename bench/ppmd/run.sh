#!/usr/bin/env bash
# Our PPMd and BCJ2 encoders against 7zz on the benchmark corpus, side by side in one run:
# time, size and peak memory. Every archive we write is then tested with 7zz.
#
# Usage: bench/ppmd/run.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR  a build of this repository (default: build); needs bin/ppmd_bench
#   WORK_DIR   scratch space, about 300 MB (default: /tmp/tavro-bench-ppmd)
#   CORPUS     a corpus made by make-corpus.sh (default: /tmp/tavro-corpus if it is there,
#              otherwise one is made in WORK_DIR; MAKE_CORPUS overrides the script's path)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
work=${2:-/tmp/tavro-bench-ppmd}
make_corpus=${MAKE_CORPUS:-$here/../shared/bench/make-corpus.sh}
bench=$build/bin/ppmd_bench
[ -x "$bench" ] || { echo "build ppmd_bench first: cmake --build $build --target ppmd_bench" >&2; exit 1; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
corpus_root=${CORPUS:-/tmp/tavro-corpus}
if [ ! -d "$corpus_root/large" ]; then
    corpus_root=$work/corpus
    [ -d "$corpus_root/large" ] || bash "$make_corpus" "$corpus_root" >&2
fi
corpus=$corpus_root/large
out=$work/out
rm -rf "$out"
mkdir -p "$out"

# File lists, relative to the corpus: everything, and the machine code (bin/, lib/ and the
# large executable) for BCJ2.
(cd "$corpus" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) > "$out/all.list"
(cd "$corpus" && find bin lib big/gdb -type f | LC_ALL=C sort) > "$out/code.list"
mkdir -p "$out/code"
while read -r f; do
    mkdir -p "$out/code/$(dirname "$f")"
    ln "$corpus/$f" "$out/code/$f" 2>/dev/null || cp "$corpus/$f" "$out/code/$f"
done < "$out/code.list"

# measure NAME CMD...: runs CMD, prints "seconds peak_kB"
measure() {
    local name=$1
    shift
    sync
    /usr/bin/time -f "%e %M" -o "$out/$name.time" "$@" > "$out/$name.log" 2>&1 ||
        { echo "FAILED: $name (see $out/$name.log)" >&2; cat "$out/$name.log" >&2; exit 1; }
    tail -1 "$out/$name.time"
}
size() { stat -c %s "$1"; }

printf "%-18s %8s %9s %8s | %8s %9s %8s | %6s %6s %6s  %s\n" case ours_s ours_MB ours_mem peer_s peer_MB peer_mem t× size× mem× target
row() { # case ours_time ours_size ours_mem peer_time peer_size peer_mem target
    awk -v c="$1" -v ot="$2" -v os="$3" -v om="$4" -v pt="$5" -v ps="$6" -v pm="$7" -v tg="$8" 'BEGIN {
        printf "%-18s %8.2f %9.2f %8.0f | %8.2f %9.2f %8.0f | %6.2f %6.3f %6.2f  %s\n",
            c, ot, os / 1e6, om / 1024, pt, ps / 1e6, pm / 1024,
            (pt > 0 ? ot / pt : 0), (ps > 0 ? os / ps : 0), (pm > 0 ? om / pm : 0), tg }'
}

# ours MODE NAME LIST ROOT -> "time mem size"
ours() {
    local t m
    read -r t m < <(measure "$2" "$bench" "$1" "$out/$2.7z" "$4" "$3")
    echo "$t $m $(size "$out/$2.7z")"
}
# peer NAME ROOT SWITCHES... -> "time mem size"
peer() {
    local name=$1 root=$2 t m
    shift 2
    read -r t m < <(cd "$root" && measure "$name" 7zz a -t7z "$@" "$out/$name.7z" .)
    echo "$t $m $(size "$out/$name.7z")"
}

read -r ot om os < <(ours ppmd-solid ppmd-solid "$out/all.list" "$corpus")
read -r pt pm ps < <(peer 7zz-ppmd-solid "$corpus" -m0=PPMd)
row ppmd-solid "$ot" "$os" "$om" "$pt" "$ps" "$pm" "size<=1.02 time<=1.2"

read -r ot om os < <(ours ppmd ppmd-nonsolid "$out/all.list" "$corpus")
read -r pt pm ps < <(peer 7zz-ppmd-nonsolid "$corpus" -m0=PPMd -ms=off)
row ppmd-nonsolid "$ot" "$os" "$om" "$pt" "$ps" "$pm" "size<=1.02 time<=1.2"

read -r bt bm bs < <(ours bcj2-solid bcj2-code "$out/code.list" "$corpus")
read -r lt lm ls < <(ours lzma2-solid lzma2-code "$out/code.list" "$corpus")
row bcj2/our-lzma2 "$bt" "$bs" "$bm" "$lt" "$ls" "$lm" "size<=0.95"
read -r pt pm ps < <(peer 7zz-bcj2-code "$out/code" -mf=BCJ2 -m0=LZMA2)
row bcj2/7zz-bcj2 "$bt" "$bs" "$bm" "$pt" "$ps" "$pm" "size<=1.03"

# The same through the library's command line (-m2=PPMd, -m2=BCJ2): both cores, solid blocks
# split as the writer plans them.
lib=$build/bin/sevenzip_bench
if [ -x "$lib" ]; then
    rel=${corpus#/}
    lib_run() { # NAME SWITCHES LIST_ROOT_REL
        local t m
        read -r t m < <(measure "$1" "$lib" run / "$2 \"${out#/}/$1\" \"$3/*.*\" -r")
        echo "$t $m $(size "$out/$1.7Z")"
    }
    read -r ot om os < <(lib_run lib-ppmd-solid "a -m2=PPMd" "$rel")
    read -r pt pm ps < <(tr ' ' '\n' < "$out/7zz-ppmd-solid.time" | head -2 | tr '\n' ' '; size "$out/7zz-ppmd-solid.7z")
    row lib-ppmd-solid "$ot" "$os" "$om" "$pt" "$ps" "$pm" "size<=1.02 time<=1.2"
    read -r ot om os < <(lib_run lib-ppmd-nonsolid "a -m2=PPMd -ms=off" "$rel")
    read -r pt pm ps < <(tr ' ' '\n' < "$out/7zz-ppmd-nonsolid.time" | head -2 | tr '\n' ' '; size "$out/7zz-ppmd-nonsolid.7z")
    row lib-ppmd-nonsolid "$ot" "$os" "$om" "$pt" "$ps" "$pm" "size<=1.02 time<=1.2"
    read -r ot om os < <(lib_run lib-bcj2 "a -m2=BCJ2" "${out#/}/code")
    read -r pt pm ps < <(tr ' ' '\n' < "$out/7zz-bcj2-code.time" | head -2 | tr '\n' ' '; size "$out/7zz-bcj2-code.7z")
    row lib-bcj2/7zz-bcj2 "$ot" "$os" "$om" "$pt" "$ps" "$pm" "size<=1.03"
    for a in lib-ppmd-solid lib-ppmd-nonsolid lib-bcj2; do
        7zz t "$out/$a.7Z" > "$out/$a.test" 2>&1 && echo "7zz t $a: ok" || { echo "7zz t $a: FAILED" >&2; exit 1; }
    done
fi

for a in ppmd-solid ppmd-nonsolid bcj2-code; do
    7zz t "$out/$a.7z" > "$out/$a.test" 2>&1 && echo "7zz t $a: ok" || { echo "7zz t $a: FAILED" >&2; exit 1; }
done
