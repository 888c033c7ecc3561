#!/usr/bin/env bash
# A longer power-loss run than the test command's: many more simulated power cuts, over
# several seeds, of the engine's commit shapes (tests/engine/powerloss_crash_test.cpp).
#   scripts/powerloss.sh [cuts per seed] [first seed] [number of seeds]
# Defaults: 20000 cuts for each of the seeds 1 to 5. Builds the normal build (build/) first.
# A failure names its seed and cut; rerun that one cut with
#   ORV_POWERLOSS_SEED=<seed> ORV_POWERLOSS_CUT=<cut> build/tests/engine/engine_powerloss_crash_test
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cuts="${1:-20000}"
first="${2:-1}"
seeds="${3:-5}"
dir="$root/build"

if [ ! -f "$dir/build.ninja" ]; then
  bash "$root/scripts/setup.sh"
  bash "$root/scripts/build.sh" "$dir"
fi
cmake --build "$dir" --target engine_powerloss_crash_test
test="$dir/tests/engine/engine_powerloss_crash_test"

jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
failed=0
for (( seed = first; seed < first + seeds; seed++ )); do
  echo "== seed $seed, $cuts cuts"
  if ! ORV_POWERLOSS_SEED="$seed" ORV_POWERLOSS_CUTS="$cuts" ORV_POWERLOSS_JOBS="$jobs" \
      "$test" --gtest_filter='PowerLoss.EveryCut*'; then
    failed=1
  fi
done
exit "$failed"
