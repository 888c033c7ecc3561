#!/usr/bin/env bash
# Installs what is missing, builds, and starts the survey program in the current folder.
# The example survey (start.htm, end.htm and the help page SondrelE.htm) is copied into the
# folder where a file of that name is missing; files already there are never replaced.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
program="$root/build/app/sondrel"
if [ ! -x "$program" ]; then
  echo "run.sh: the survey program was not built ($program is missing)" >&2
  exit 1
fi
for page in start.htm end.htm SondrelE.htm; do
  if [ ! -e "$page" ] && [ ! -L "$page" ]; then
    cp "$root/app/example/$page" "$page"
  fi
done
exec "$program" "$@"
