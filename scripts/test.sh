#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh             normal build (build/)
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/test.sh --tsan      ThreadSanitizer, engine and server only (build-tsan/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"

mode="${1:-normal}"
jobs="$(nproc)"
exclude=""
case "$mode" in
  normal)     dir="$root/build";      opts=() ;;
  --sanitize) dir="$root/build-asan"; opts=(-DORV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug) ;;
  --tsan)     dir="$root/build-tsan"; opts=(-DORV_SANITIZE=thread -DORV_BUILD_GUI=OFF)
              # Tests that kill processes at random or drive outside programs add nothing here.
              exclude="$(cat "$root/scripts/tsan-exclude.txt" 2>/dev/null | grep -v '^#' | paste -sd'|' || true)" ;;
  *) echo "usage: $0 [--sanitize|--tsan]"; exit 2 ;;
esac

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export QT_QPA_PLATFORM=offscreen

bash "$root/scripts/build.sh" "$dir" "${opts[@]}"
cd "$dir"
if [ -n "$exclude" ]; then
  ctest --output-on-failure -j "$jobs" -E "$exclude"
else
  ctest --output-on-failure -j "$jobs"
fi
