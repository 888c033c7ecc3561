#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time with a fixed seed.
# A target's seeds lie beside its source: tests/<folder>/fuzz/seeds/<name> for <name>_fuzz.cpp.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
dir="$root/build-fuzz"
seconds="${FUZZ_SECONDS:-25}"
CC=clang CXX=clang++ bash "$root/scripts/build.sh" "$dir" -DORV_FUZZ=ON -DORV_BUILD_GUI=OFF
found=0
while IFS= read -r target; do
  found=1
  name="$(basename "$target")"
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  while IFS= read -r source; do
    seeds="$(dirname "$source")/seeds/${name%_fuzz}"
    [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  done < <(find "$root/tests" -path "*/fuzz/$name.cpp")
  echo "fuzzing $name for ${seconds}s"
  "$target" -seed=1 -max_total_time="$seconds" -max_len=70000 "$corpus"
done < <(find "$dir" -type f -name '*_fuzz' -perm -u+x | sort)
[ "$found" -eq 1 ] || { echo "no fuzz targets"; exit 1; }
