#!/usr/bin/env bash
# Side-by-side benchmark of libunlha32.so against jlha (-lh5-, -lh6-, -lh7-), lhasa (listing
# and extraction) and 7zz (ZIP, normal level, as a sense of scale) on the benchmark corpus.
#
# Usage: bench/lzh/run.sh [BUILD_DIR] [CORPUS_DIR] [SET]
#   BUILD_DIR   build folder holding bin/libunlha32.so and bin/lzh_cli (default: build)
#   CORPUS_DIR  folder made by make-corpus.sh (made in a temporary folder when missing)
#   SET         large or small (default: large)
# Prints, per run: wall time, archive size and peak memory (max RSS), then the ratios the
# library aims at. Nothing here is a pass/fail test.
set -euo pipefail
export LC_ALL=C
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=$(readlink -f "${1:-$ROOT/build}")
CORPUS=${2:-}
SET=${3:-large}
CLI=$BUILD/bin/lzh_cli
WORK=$(mktemp -d /tmp/lzh-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

if [ -z "$CORPUS" ]; then
  CORPUS=$WORK/corpus
  MAKER=${MAKE_CORPUS:-$ROOT/../shared/bench/make-corpus.sh}
  bash "$MAKER" "$CORPUS" >/dev/null
fi
SRC=$(readlink -f "$CORPUS/$SET")
BYTES=$(find "$SRC" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
echo "corpus: $SRC ($(find "$SRC" -type f | wc -l) files, $BYTES bytes)"

# run NAME OUTPUT COMMAND...: times one command, records wall seconds, CPU seconds (user and
# system, which the other users of a shared machine do not inflate), KB of max RSS and size.
declare -A SEC CPU KB SIZE
run() {
  local name=$1 out=$2 user sys; shift 2
  /usr/bin/time -f "%e %M %U %S" -o "$WORK/time" "$@" >"$WORK/out" 2>"$WORK/err" || { cat "$WORK/out" "$WORK/err"; return 1; }
  read -r SEC[$name] KB[$name] user sys < "$WORK/time"
  CPU[$name]=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  SIZE[$name]=$( [ -n "$out" ] && stat -c %s "$out" || echo 0)
  printf '%-16s %8s s %8s s cpu %9s KB peak %12s bytes\n' "$name" "${SEC[$name]}" "${CPU[$name]}" "${KB[$name]}" "${SIZE[$name]}"
}

# Every tool stores the same names: the corpus path without its leading "/", as our backup
# lines do; jlha and 7zz are run from "/" with that relative path.
REL=${SRC#/}
for m in 5 6 7; do
  run "jlha-lh$m" "$WORK/j$m.lzh" bash -c 'cd / && exec jlha aqo'"$m"' "$1" "$2"' jlha "$WORK/j$m.lzh" "$REL"
done
for jm in 0 1 2 3 4; do
  run "ours-jm$jm" "$WORK/o$jm.LZH" "$CLI" "a -jm$jm -r1 -a1 -z2 -gn2 -x1 -gm -jf0 \"$WORK/o$jm\" \"$SRC/*.*\""
done
run 7zz-zip-normal "$WORK/z.zip" bash -c 'cd / && exec 7zz a -tzip -mx5 -bd "$1" "$2"' 7zz "$WORK/z.zip" "$REL"

# Listing and extraction of our default archive: ours against lhasa.
mkdir -p "$WORK/x1" "$WORK/x2"
run lhasa-list "" lhasa l "$WORK/o2.LZH"
run ours-list "" "$CLI" list "$WORK/o2.LZH"
run lhasa-extract "" bash -c 'cd "$1" && exec lhasa xq "$2"' lhasa "$WORK/x1" "$WORK/o2.LZH"
run ours-extract "" "$CLI" "x -jf0 -gn2 -gm -y1c1 \"$WORK/o2.LZH\" \"$WORK/x2/\" \"*.*\""
diff -r "$WORK/x1" "$WORK/x2" >/dev/null && echo "extracted trees are identical"
diff -r "$WORK/x2/$REL" "$SRC" >/dev/null && echo "extracted tree equals the corpus"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }
echo
echo "size ours / jlha (same method; target <= 1):"
echo "  -lh5- jm1: $(ratio "${SIZE[ours-jm1]}" "${SIZE[jlha-lh5]}")"
echo "  -lh6- jm2: $(ratio "${SIZE[ours-jm2]}" "${SIZE[jlha-lh6]}")"
echo "  -lh7- jm3: $(ratio "${SIZE[ours-jm3]}" "${SIZE[jlha-lh7]}")   jm4: $(ratio "${SIZE[ours-jm4]}" "${SIZE[jlha-lh7]}")"
echo "time ours / jlha (same method; target <= 0.5), by CPU time (wall time in brackets):"
echo "  -lh5- jm1: $(ratio "${CPU[ours-jm1]}" "${CPU[jlha-lh5]}") ($(ratio "${SEC[ours-jm1]}" "${SEC[jlha-lh5]}"))"
echo "  -lh6- jm2: $(ratio "${CPU[ours-jm2]}" "${CPU[jlha-lh6]}") ($(ratio "${SEC[ours-jm2]}" "${SEC[jlha-lh6]}"))"
echo "  -lh7- jm3: $(ratio "${CPU[ours-jm3]}" "${CPU[jlha-lh7]}") ($(ratio "${SEC[ours-jm3]}" "${SEC[jlha-lh7]}"))   jm4: $(ratio "${CPU[ours-jm4]}" "${CPU[jlha-lh7]}") ($(ratio "${SEC[ours-jm4]}" "${SEC[jlha-lh7]}"))"
echo "speed of the default level (-jm2; target >= 20 MB/s): $(awk -v b="$BYTES" -v s="${SEC[ours-jm2]}" -v c="${CPU[ours-jm2]}" 'BEGIN { printf "%.1f MB/s wall, %.1f MB/s cpu", b / s / 1e6, b / c / 1e6 }')"
echo "peak memory of our levels (target <= 65536 KB): ${KB[ours-jm1]} ${KB[ours-jm2]} ${KB[ours-jm3]} ${KB[ours-jm4]} KB"
echo "-lh7- (jm4) size / 7zz ZIP normal: $(ratio "${SIZE[ours-jm4]}" "${SIZE[7zz-zip-normal]}")"
echo "listing ours / lhasa (target <= 1.2), CPU (wall): $(ratio "${CPU[ours-list]}" "${CPU[lhasa-list]}") ($(ratio "${SEC[ours-list]}" "${SEC[lhasa-list]}"))"
echo "extracting ours / lhasa (target <= 1.2), CPU (wall): $(ratio "${CPU[ours-extract]}" "${CPU[lhasa-extract]}") ($(ratio "${SEC[ours-extract]}" "${SEC[lhasa-extract]}"))"
