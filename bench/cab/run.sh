#!/usr/bin/env bash
# Side-by-side benchmark of libcab32.so against gcab and cabextract on the benchmark corpus.
#
# Usage: bench/cab/run.sh [BUILD_DIR] [CORPUS_DIR] [SET]
#   BUILD_DIR   build folder holding bin/libcab32.so (default: build)
#   CORPUS_DIR  folder made by make-corpus.sh (made in a temporary folder when missing)
#   SET         large or small (default: large)
# Prints, per run: wall time, archive size and peak memory (max RSS), and the ratios the
# library aims at. Nothing here is a pass/fail test.
set -euo pipefail
export LC_ALL=C
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=$(readlink -f "${1:-$ROOT/build}")
CORPUS=${2:-}
SET=${3:-large}
LIB=$BUILD/bin/libcab32.so
WORK=$(mktemp -d /tmp/cab-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cc -O2 -I"$ROOT/archivers/include" -o "$WORK/cabtool" "$HERE/cabtool.c" -ldl
TOOL="$WORK/cabtool $LIB"

if [ -z "$CORPUS" ]; then
  CORPUS=$WORK/corpus
  MAKER=${MAKE_CORPUS:-$ROOT/../shared/bench/make-corpus.sh}
  bash "$MAKER" "$CORPUS" >/dev/null
fi
SRC=$(readlink -f "$CORPUS/$SET")
echo "corpus: $SRC ($(find "$SRC" -type f | wc -l) files, $(du -sb "$SRC" | cut -f1) bytes)"

# run NAME OUTPUT COMMAND...: times one command, records seconds, KB of max RSS and size.
# CPU seconds (user + system) are given beside the wall time: on a shared machine they are the
# steadier figure.
declare -A SEC CPU KB SIZE
run() {
  local name=$1 out=$2; shift 2
  /usr/bin/time -f "%e %U %S %M" -o "$WORK/time" "$@" >/dev/null 2>"$WORK/err" || { cat "$WORK/err"; return 1; }
  local user sys
  read -r SEC[$name] user sys KB[$name] < "$WORK/time"
  CPU[$name]=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  SIZE[$name]=$( [ -n "$out" ] && stat -c %s "$out" || echo 0)
  printf '%-22s %8s s wall %8s s cpu %9s KB peak %12s bytes\n' "$name" "${SEC[$name]}" \
    "${CPU[$name]}" "${KB[$name]}" "${SIZE[$name]}"
}

# gcab takes relative names; so do we (names are stored relative to the source folder).
(cd "$SRC" && find . -type f | sed 's|^\./||' | sort) > "$WORK/files"
# One gcab call with every name (xargs would split the list and overwrite the cabinet).
GCAB='cd "$1" && mapfile -t F < "$2" && exec gcab -c $3 "$4" "${F[@]}"'
run gcab-store "$WORK/g0.cab" bash -c "$GCAB" gcab "$SRC" "$WORK/files" "" "$WORK/g0.cab"
run gcab-mszip "$WORK/gz.cab" bash -c "$GCAB" gcab "$SRC" "$WORK/files" -z "$WORK/gz.cab"
run ours-store "$WORK/o0.CAB" $TOOL cmd "-a -o -ms  -r -zs*.cab;*.zip;*.lzh \"$WORK/o0\" \"$SRC/*.*\" \"-ze\""
run ours-mszip "$WORK/oz.CAB" $TOOL cmd "-a -o -mz  -r -zs*.cab;*.zip;*.lzh \"$WORK/oz\" \"$SRC/*.*\" \"-ze\""
run ours-lzx21 "$WORK/ox.CAB" $TOOL cmd "-a -o -ml:21  -r -zs*.cab;*.zip;*.lzh \"$WORK/ox\" \"$SRC/*.*\" \"-ze\""

mkdir -p "$WORK/x1" "$WORK/x2"
run cabextract-list "" cabextract -l "$WORK/ox.CAB"
run ours-list "" $TOOL list "$WORK/ox.CAB"
run cabextract-extract "" cabextract -q -d "$WORK/x1" "$WORK/ox.CAB"
run ours-extract "" $TOOL cmd "-x -o \"$WORK/ox.CAB\"  $WORK/x2\\ *.*"
diff -r "$WORK/x1" "$WORK/x2" >/dev/null && echo "extracted trees are identical"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }
MB=$(du -sb "$SRC" | cut -f1)
echo
echo "ratios (target in brackets)"
echo "  STORE size  ours/gcab        $(ratio "${SIZE[ours-store]}" "${SIZE[gcab-store]}")  [<= 1.0]"
echo "  STORE time  ours/gcab        $(ratio "${SEC[ours-store]}" "${SEC[gcab-store]}") wall, $(ratio "${CPU[ours-store]}" "${CPU[gcab-store]}") cpu  [<= 1.0]"
echo "  MSZIP size  ours/gcab -z     $(ratio "${SIZE[ours-mszip]}" "${SIZE[gcab-mszip]}")  [<= 1.0]"
echo "  MSZIP time  ours/gcab -z     $(ratio "${SEC[ours-mszip]}" "${SEC[gcab-mszip]}") wall, $(ratio "${CPU[ours-mszip]}" "${CPU[gcab-mszip]}") cpu  [<= 1.0]"
echo "  LZX size    LZX/our MSZIP    $(ratio "${SIZE[ours-lzx21]}" "${SIZE[ours-mszip]}")  [<= 0.85]"
echo "  LZX size    LZX/gcab -z      $(ratio "${SIZE[ours-lzx21]}" "${SIZE[gcab-mszip]}")"
echo "  LZX speed   MB/s             $(awk -v b="$MB" -v s="${SEC[ours-lzx21]}" 'BEGIN { printf "%.1f", b / 1e6 / s }') wall, $(awk -v b="$MB" -v s="${CPU[ours-lzx21]}" 'BEGIN { printf "%.1f", b / 1e6 / s }') per cpu second  [>= 5]"
echo "  list        ours/cabextract  $(ratio "${SEC[ours-list]}" "${SEC[cabextract-list]}") wall, $(ratio "${CPU[ours-list]}" "${CPU[cabextract-list]}") cpu  [<= 1.2]"
echo "  extract     ours/cabextract  $(ratio "${SEC[ours-extract]}" "${SEC[cabextract-extract]}") wall, $(ratio "${CPU[ours-extract]}" "${CPU[cabextract-extract]}") cpu  [<= 1.2]"
maxkb=0; for k in ours-store ours-mszip ours-lzx21 ours-list ours-extract; do [ "${KB[$k]}" -gt $maxkb ] && maxkb=${KB[$k]}; done
echo "  peak memory of ours          $((maxkb / 1024)) MB  [<= 256]"
