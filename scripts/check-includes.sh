#!/usr/bin/env bash
# Fails when a project include goes upward through the layers
#   host (host/driver beside it) -> platform -> engine -> service -> app (update beside app)
# schema (the wire records) sits below the engine. A file may include its own layer and the layers
# below it, never one above; above the platform nothing reaches into the driver layer
# (host/driver): every driver fact comes through the platform's CNdisApi.
set -euo pipefail
cd "$(dirname "$0")/.."

# Layer of a source folder, and the folders its files must not include.
declare -A forbidden=(
  [host]="platform engine service app update"
  [platform]="engine service app update"
  [engine]="service app update host/driver"
  [service]="app update host/driver"
  [app]="host/driver"
  [update]="app host/driver"
  [schema]="engine service app update"
)

status=0
for layer in "${!forbidden[@]}"; do
  [ -d "$layer" ] || continue
  pattern=$(printf '%s|' ${forbidden[$layer]})
  pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*\"(${pattern%|})/"
  while IFS= read -r hit; do
    echo "upward include: $hit"
    status=1
  done < <(grep -rnE --include='*.h' --include='*.cpp' "$pattern" "$layer" || true)
done

if [ "$status" -eq 0 ]; then echo "includes: no upward include"; fi
exit $status
