#!/usr/bin/env bash
# GUI responsiveness during a 7Z maximum backup of the benchmark corpus: the longest gap
# between two event-loop turns with the run on the archiver thread (the program's way), and
# the same run on the GUI thread for comparison.
#
# Usage: bench/gui/run.sh [BUILD_DIR] [CORPUS_DIR]
#   CORPUS_DIR  made once with make-corpus.sh (default: /tmp/tavro-bench-gui/corpus; its
#               "large" folder is backed up). MAKE_CORPUS overrides the script's path.
#   SYNC=1      also runs the single-threaded comparison (it freezes the window for the
#               whole run).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
corpus=${2:-/tmp/tavro-bench-gui/corpus}
make_corpus=${MAKE_CORPUS:-$here/../shared/bench/make-corpus.sh}
bench=$build/bin/gui_bench
[ -x "$bench" ] || { echo "build gui_bench first: cmake --build $build --target gui_bench" >&2; exit 1; }
[ -d "$corpus/large" ] || bash "$make_corpus" "$corpus" >&2
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
"$bench" "$corpus/large"
if [ "${SYNC:-0}" = 1 ]; then "$bench" "$corpus/large" --sync; fi
