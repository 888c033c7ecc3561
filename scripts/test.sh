#!/usr/bin/env bash
# Installs what is missing, checks the layering of the includes, builds and runs every test.
#   scripts/test.sh             normal build (build/)
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/test.sh --tsan      ThreadSanitizer, engine and server only (build-tsan/), without
#                               the tests labelled crash (they kill processes) or external
#                               (they drive outside programs): they add nothing there
# Every mode ends by checking that the tests left no named objects of databases in /dev/shm.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/check-layers.sh"

mode="${1:-normal}"
jobs="$(nproc)"
labels=""
case "$mode" in
  normal)     dir="$root/build";      opts=() ;;
  --sanitize) dir="$root/build-asan"; opts=(-DORV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug) ;;
  --tsan)     dir="$root/build-tsan"; opts=(-DORV_SANITIZE=thread -DORV_BUILD_GUI=OFF)
              labels='^(crash|external)$' ;;
  *) echo "usage: $0 [--sanitize|--tsan]"; exit 2 ;;
esac

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export QT_QPA_PLATFORM=offscreen

bash "$root/scripts/build.sh" "$dir" "${opts[@]}"
cd "$dir"
bash "$root/scripts/shm-leftovers.sh" snapshot "$dir/shm-before.txt"
if [ -n "$labels" ]; then
  ctest --output-on-failure -j "$jobs" -LE "$labels"
else
  ctest --output-on-failure -j "$jobs"
fi
bash "$root/scripts/shm-leftovers.sh" check "$dir/shm-before.txt"
