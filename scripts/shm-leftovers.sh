#!/usr/bin/env bash
# What a test run leaves in /dev/shm: the shared memory objects that appeared during the run
# and that no process has open once it is over.
#   scripts/shm-leftovers.sh snapshot FILE   notes what is there now
#   scripts/shm-leftovers.sh check FILE      compares with the snapshot; fails when databases
#                                            left named objects (orv.<uid>.*), lists the rest
# Objects that other programs on the machine leave meanwhile are counted too: the check is
# exact on a machine that runs nothing else, as CI does.
set -euo pipefail
names() { ls -A /dev/shm 2>/dev/null | sort; }
unused() {
  while read -r name; do
    [ -n "$name" ] || continue
    if ! command -v fuser > /dev/null || ! fuser -s "/dev/shm/$name" 2> /dev/null; then
      echo "$name"
    fi
  done
}

case "${1:-}" in
  snapshot) names > "$2" ;;
  check)
    left="$(comm -13 "$2" <(names) | unused)"
    databases="$(grep "^orv\.$(id -u)\." <<< "$left" || true)"
    others="$(grep -v "^orv\.$(id -u)\." <<< "$left" || true)"
    if [ -n "$others" ]; then
      echo "shm-leftovers: the run left other shared memory objects in /dev/shm:"
      sed 's/^/  /' <<< "$others"
    fi
    if [ -n "$databases" ]; then
      echo "shm-leftovers: the run left named objects of databases in /dev/shm (a test must"
      echo "keep its database files in an orvtest::DatabaseDir):"
      sed 's/^/  /' <<< "$databases"
      exit 1
    fi
    echo "shm-leftovers: the run left no named objects of databases in /dev/shm"
    ;;
  *) echo "usage: $0 snapshot|check FILE"; exit 2 ;;
esac
