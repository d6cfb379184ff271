#!/usr/bin/env bash
# Restore-side speed of our three archiver libraries against the tools a user already has:
# listing and extraction of each format (and ZIP store creation), ours against unzip, bsdtar,
# 7zz, cabextract and lhasa, on the benchmark corpus.
#
# Usage: bench/restore_speed/run.sh [BUILD_DIR] [CORPUS_DIR] [ROUNDS] [SET]
#   BUILD_DIR   build folder holding bin/restore_tool and the three libraries (default: build)
#   CORPUS_DIR  folder made by make-corpus.sh (made in a temporary folder when missing)
#   ROUNDS      pairs per peer and row (default 5)
#   SET         large or small (default: large)
# Environment:
#   ROWS        an extended regular expression: only the rows whose title matches it are run
#               (e.g. ROWS='extract (ZIP|CAB)|create')
#   ARCHIVES    a folder that keeps the archives made from the corpus between runs: they are
#               made there when missing and reused otherwise (default: made afresh each run)
#
# Each row runs ours and each peer in pairs, the order of the two swapped from one round to
# the next; a pair's ratio is ours / peer by wall time. The peer with the lowest median time is
# the fastest; the row's ratio is the median of the pairs' ratios against it. Extracted trees
# are compared with the corpus and with the fastest peer's. Nothing here is a pass/fail test.
set -euo pipefail
export LC_ALL=C
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=$(readlink -f "${1:-$ROOT/build}")
CORPUS=${2:-}
ROUNDS=${3:-5}
SET=${4:-large}
TOOL=$BUILD/bin/restore_tool
LZH=$BUILD/bin/libunlha32.so
CAB=$BUILD/bin/libcab32.so
SZ=$BUILD/bin/lib7-zip32.so
WORK=$(mktemp -d /tmp/restore-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

if [ -z "$CORPUS" ]; then
  CORPUS=$WORK/corpus
  bash "${MAKE_CORPUS:-$ROOT/../shared/bench/make-corpus.sh}" "$CORPUS" >/dev/null
fi
SRC=$(readlink -f "$CORPUS/$SET")
REL=${SRC#/}
echo "corpus: $SRC ($(find "$SRC" -type f | wc -l) files, $(du -sb "$SRC" | cut -f1) bytes)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg), nice $(nice)"

# ---- The archives (made once, not timed) ------------------------------------------------------
A=${ARCHIVES:-$WORK/arc}
mkdir -p "$A"
A=$(readlink -f "$A")
if [ ! -f "$A/ppmd.7z" ]; then
  rm -f "$A"/lzh.LZH "$A"/cab.CAB "$A"/zip.ZIP "$A"/7z.7Z
  "$TOOL" "$LZH" Unlha cmd / "a -jm2 -r1 -a1 -z2 -gn2 -x1 -gm -jf0 \"$A/lzh\" \"$SRC/*.*\""
  "$TOOL" "$CAB" Cab cmd / "-a -o -mz  -r \"$A/cab\" \"$SRC/*.*\" \"-ze\""
  "$TOOL" "$SZ" SevenZip cmd / "a -tzip -r \"$A/zip\" \"$REL/*.*\""
  "$TOOL" "$SZ" SevenZip cmd / "a -r \"$A/7z\" \"$REL/*.*\""
  (cd / && 7zz a -t7z -m0=PPMd -bd "$A/ppmd.7z.part" "$REL" >/dev/null && mv "$A/ppmd.7z.part" "$A/ppmd.7z")
  # A file changed within the last two seconds is read afresh on every call: let them age.
  sleep 3
fi
# 7zz's LZMA2 archive (two folders: machine code through BCJ, and the rest).
if [ ! -f "$A/lzma2.7z" ]; then
  (cd / && 7zz a -t7z -m0=LZMA2 -mmt=2 -bd "$A/lzma2.7z.part" "$REL" >/dev/null && mv "$A/lzma2.7z.part" "$A/lzma2.7z")
  sleep 3
fi

# ---- Timing -------------------------------------------------------------------------------------
# us CMD...: runs a command with its output thrown away and prints its wall time in microseconds.
us() {
  local s=$EPOCHREALTIME e
  "$@" >/dev/null 2>"$WORK/err" || { echo "failed: $*" >&2; cat "$WORK/err" >&2; exit 1; }
  e=$EPOCHREALTIME
  echo $(( ${e/./} - ${s/./} ))
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Before each timed run: an empty target for extractions, no old output for creations.
X=$WORK/x
prepare() { rm -rf "$X" "$WORK"/new*; mkdir -p "$X"; }

# row TITLE ROOT_IN_TARGET OURS_CMD PEER_NAME PEER_CMD [PEER_NAME PEER_CMD ...]
# Commands are shell texts run with bash -c; $X is the target folder of an extraction.
# ROOT_IN_TARGET: where the corpus lands below the target ("-" for rows that extract nothing).
TABLE=()
row() {
  local title=$1 root=$2 ours=$3; shift 3
  if [ -n "${ROWS:-}" ] && ! [[ $title =~ $ROWS ]]; then return; fi
  local -a names=() cmds=()
  while [ $# -gt 0 ]; do names+=("$1"); cmds+=("$2"); shift 2; done
  local -A oursT peerT ratio
  local i r p
  for ((r = 1; r <= ROUNDS; r++)); do
    for i in "${!names[@]}"; do
      local to tp
      if (( r % 2 )); then
        prepare; to=$(us bash -c "$ours")
        [ "$r" = 1 ] && [ "$i" = 0 ] && [ "$root" != - ] && { rm -rf "$WORK/ours-tree"; mv "$X" "$WORK/ours-tree"; mkdir -p "$X"; }
        prepare; tp=$(us bash -c "${cmds[$i]}")
      else
        prepare; tp=$(us bash -c "${cmds[$i]}")
        prepare; to=$(us bash -c "$ours")
      fi
      [ "$r" = 1 ] && [ "$root" != - ] && { rm -rf "$WORK/peer-tree-$i"; cp -a "$X" "$WORK/peer-tree-$i" 2>/dev/null || true; }
      oursT[$i]+="$to "
      peerT[$i]+="$tp "
      ratio[$i]+="$(awk -v a="$to" -v b="$tp" 'BEGIN { printf "%.4f", a / b }') "
    done
  done
  # The fastest peer: the lowest median time.
  local best=0 bestMed=0 med
  for i in "${!names[@]}"; do
    med=$(tr ' ' '\n' <<<"${peerT[$i]}" | grep . | median)
    if [ "$i" = 0 ] || awk -v a="$med" -v b="$bestMed" 'BEGIN { exit !(a < b) }'; then best=$i; bestMed=$med; fi
  done
  local oursMed ratioMed others=""
  oursMed=$(tr ' ' '\n' <<<"${oursT[$best]}" | grep . | median)
  ratioMed=$(tr ' ' '\n' <<<"${ratio[$best]}" | grep . | median)
  for i in "${!names[@]}"; do
    [ "$i" = "$best" ] && continue
    others+="${names[$i]} $(tr ' ' '\n' <<<"${ratio[$i]}" | grep . | median | awk '{ printf "%.2f", $1 }')x; "
  done
  local trees=""
  if [ "$root" != - ]; then
    local sub=$WORK/ours-tree${root:+/$root}
    if diff -r "$sub" "$SRC" >/dev/null 2>&1; then trees="= corpus"; else trees="DIFFERS from corpus"; fi
    if diff -r "$WORK/ours-tree" "$WORK/peer-tree-$best" >/dev/null 2>&1; then trees+=", = ${names[$best]}"; else trees+=", DIFFERS from ${names[$best]}"; fi
    rm -rf "$WORK"/peer-tree-*
  fi
  local line
  line=$(printf '| %-22s | %7.3f s | %-16s | %7.3f s | %5.2fx | %s | %s |' "$title" \
    "$(awk -v v="$oursMed" 'BEGIN { print v / 1e6 }')" "${names[$best]}" \
    "$(awk -v v="$bestMed" 'BEGIN { print v / 1e6 }')" "$ratioMed" "${others%; }" "$trees")
  echo "$line"
  TABLE+=("$line")
}

export X A SRC REL TOOL LZH CAB SZ WORK
echo
echo "| work | ours (median) | fastest peer | its median | ours / fastest (median of pairs) | ours / other peers | extracted tree |"
echo "|---|---|---|---|---|---|---|"
row "list ZIP" - '"$TOOL" "$SZ" SevenZip list "$A/zip.ZIP"' \
  "unzip -l" 'unzip -l "$A/zip.ZIP"' "bsdtar -tvf" 'bsdtar -tvf "$A/zip.ZIP"' "7zz l" '7zz l "$A/zip.ZIP"'
row "list 7Z" - '"$TOOL" "$SZ" SevenZip list "$A/7z.7Z"' \
  "7zz l" '7zz l "$A/7z.7Z"' "bsdtar -tvf" 'bsdtar -tvf "$A/7z.7Z"'
row "list CAB" - '"$TOOL" "$CAB" Cab list "$A/cab.CAB"' \
  "cabextract -l" 'cabextract -l "$A/cab.CAB"' "7zz l" '7zz l "$A/cab.CAB"' "bsdtar -tvf" 'bsdtar -tvf "$A/cab.CAB"'
row "list LZH" - '"$TOOL" "$LZH" Unlha list "$A/lzh.LZH"' \
  "lhasa l" 'lhasa l "$A/lzh.LZH"' "7zz l" '7zz l "$A/lzh.LZH"' "bsdtar -tvf" 'bsdtar -tvf "$A/lzh.LZH"'
row "extract LZH (lh6)" "$REL" '"$TOOL" "$LZH" Unlha cmd "$X" "x -jf0 -gn2 -gm -y1c1 \"$A/lzh.LZH\"  \"*.*\""' \
  "bsdtar -xf" 'cd "$X" && bsdtar -xf "$A/lzh.LZH"' "lhasa x" 'cd "$X" && lhasa xq "$A/lzh.LZH"' \
  "7zz x" '7zz x -bd -o"$X" "$A/lzh.LZH"'
row "extract 7zz's PPMd 7Z" "$REL" '"$TOOL" "$SZ" SevenZip cmd "$X" "x -aoa \"$A/ppmd.7z\"  *.*"' \
  "7zz x" '7zz x -bd -o"$X" "$A/ppmd.7z"'
row "extract 7zz's LZMA2 7Z" "$REL" '"$TOOL" "$SZ" SevenZip cmd "$X" "x -aoa \"$A/lzma2.7z\"  *.*"' \
  "7zz x" '7zz x -bd -o"$X" "$A/lzma2.7z"'
row "extract 7Z (LZMA2)" "$REL" '"$TOOL" "$SZ" SevenZip cmd "$X" "x -aoa \"$A/7z.7Z\"  *.*"' \
  "7zz x" '7zz x -bd -o"$X" "$A/7z.7Z"' "bsdtar -xf" 'cd "$X" && bsdtar -xf "$A/7z.7Z"'
row "extract CAB (MSZIP)" "" '"$TOOL" "$CAB" Cab cmd "$X" "-x -o \"$A/cab.CAB\"  *.*"' \
  "cabextract" 'cabextract -q -d "$X" "$A/cab.CAB"' "bsdtar -xf" 'cd "$X" && bsdtar -xf "$A/cab.CAB"' \
  "7zz x" '7zz x -bd -o"$X" "$A/cab.CAB"'
row "extract ZIP" "$REL" '"$TOOL" "$SZ" SevenZip cmd "$X" "x -aoa \"$A/zip.ZIP\"  *.*"' \
  "bsdtar -xf" 'cd "$X" && bsdtar -xf "$A/zip.ZIP"' "unzip" 'unzip -qo "$A/zip.ZIP" -d "$X"' \
  "7zz x" '7zz x -bd -o"$X" "$A/zip.ZIP"'
row "create ZIP store" - '"$TOOL" "$SZ" SevenZip cmd / "a -tzip -m0 -r \"$WORK/new\" \"$REL/*.*\""' \
  "bsdtar" 'cd / && bsdtar --format zip --options zip:compression=store -cf "$WORK/new.zip" "$REL"' \
  "7zz a -mx0" 'cd / && 7zz a -tzip -mx0 -bd "$WORK/new.zip" "$REL"' \
  "zip -0" 'cd / && zip -q -0 -r "$WORK/new.zip" "$REL"'
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
