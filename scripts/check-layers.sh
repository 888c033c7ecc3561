#!/usr/bin/env bash
# Fails on an include that goes against the layering of the sources, and on any Qt include
# under engine/ or www/.
#
# The engine's layers, lowest first; a file may include engine headers of its own layer and
# the layers below it:
#   base     fatal errors, heap, failpoints, lists, sync wrappers, symbol table, thread pool
#   storage  file, layout, monitor, database object, locks, commit, space
#   schema   references, descriptors, packing, stored schema, rows, index seams, date-time
#   query    expressions, query objects, compiler, evaluator, cursors, execution
#   index    hash index and T-tree (filling the seams of schema and query)
#   check    the checkers (they may include whatever they check)
# A lower layer reaches a higher one only through a seam table that it declares (storage/
# seams.h, schema/indexseam.h, the query's execution seams) and the higher one fills.
#
# The folders: engine/ uses none of the others; www/ and tools/ use engine/; sheet/ and gui/
# use none of ours; app/, tests/ and bench/ may use all.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

layers=(base storage schema query index check)
rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

ours="engine www sheet gui app tools tests bench"
# Folders other than the engine, and the folders of ours that each may include.
declare -A allowed=(
  [www]="engine www"
  [sheet]="sheet"
  [gui]="gui"
  [tools]="engine tools"
)

faults=0
fault() {
  echo "check-layers: $1"
  faults=$((faults + 1))
}

# Every include of every source under the given folders: "file:line:text".
includes() {
  grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include' "$@" || true
}

while IFS= read -r entry; do
  file="${entry%%:*}"
  rest="${entry#*:}"
  text="${rest#*:}"
  folder="${file%%/*}"
  if [[ "$folder" =~ ^(engine|www)$ && "$text" =~ \<(Q[A-Za-z]*|Qt[A-Za-z]*/[^>]*)\> ]]; then
    fault "$file: Qt include under $folder/: $text"
    continue
  fi
  [[ "$text" =~ \"([^\"]+)\" ]] || continue
  target="${BASH_REMATCH[1]}"
  if [[ "$target" == *..* ]]; then
    fault "$file: include that climbs out of its folder: $text"
    continue
  fi
  targetFolder="${target%%/*}"
  [ "$targetFolder" = "$target" ] && continue  # beside the file: its own layer
  if [ "$folder" = engine ]; then
    if [ "$targetFolder" != engine ]; then
      fault "$file: the engine includes $target"
      continue
    fi
    from="$(echo "$file" | cut -d/ -f2)"
    to="$(echo "$target" | cut -d/ -f2)"
    fromRank="$(rank "$from")"
    toRank="$(rank "$to")"
    if [ "$fromRank" -lt 0 ]; then
      fault "$file: a source outside the engine's layer folders"
    elif [ "$toRank" -lt 0 ]; then
      fault "$file: includes $target, which is in no layer folder"
    elif [ "$toRank" -gt "$fromRank" ]; then
      fault "$file: $from includes $target of the higher layer $to"
    fi
  elif [[ " $ours " == *" $targetFolder "* && " ${allowed[$folder]} " != *" $targetFolder "* ]]; then
    fault "$file: $folder/ includes $target"
  fi
done < <(includes engine www sheet gui tools)

if [ "$faults" -ne 0 ]; then
  echo "check-layers: $faults fault(s)"
  exit 1
fi
echo "check-layers: the includes follow the layers"
