#!/usr/bin/env bash
# Installs what is missing, builds, and starts the survey program in the current folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
program="$root/build/app/sondrel"
if [ -x "$program" ]; then
  exec "$program" "$@"
fi
echo "the survey program is not built yet"
