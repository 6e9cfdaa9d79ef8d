#!/usr/bin/env bash
# Fails when a project include goes upward through the layers
#   host (host/driver beside it) -> platform -> engine -> service -> app (update beside app)
# schema (the wire records) sits below the engine. A file may include its own layer and the layers
# below it, never one above; above the platform nothing reaches into the driver layer
# (host/driver): every driver fact comes through the platform's CNdisApi.
#
# Above the engine, service/ and app/ reach it through one door: of engine/ they may include only
# the headers of kEngineDoor (the control surface, the event sink, the read-only configuration
# snapshot, the plain records and checks they exchange with it, and two headers that also export
# functions writing engine state: FlowDefinition.h and LawValueFiles.h), and they name no engine
# table that the control surface owns (kEngineOwned). tests/ and bench/ are not restricted.
#
# Usage: check-includes.sh [ROOT]   (ROOT defaults to the source tree holding this script)
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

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

# The engine headers service/ and app/ may include.
kEngineDoor=(
  EngineControl.h   # the control surface: every change, and the engine's flags, read
  EngineEvents.h    # the event sink: log lines and user messages
  AdapterList.h     # the adapter list record's bound and name text
  GlobalContext.h   # the running configuration as an immutable snapshot (Load only)
  Dimensions.h      # flow and side numbering and their checks
  FlowDefinition.h  # the filter records and their parsing; also exports the flow installers
                    # (InstallFlowRequest, SetMaskFromContext...), which write engine state
  LawValueFiles.h   # the value-file records and their reading; its load, install, reload and
                    # free functions write the value buffers (engine state), and service/ and
                    # app/ call them
  Random.h          # the law parameter records and their ranges
  LawDescriptors.h  # the law descriptor table: constant rows and pure lookups (no engine state)
)
# Engine tables written only behind the control surface: service/ and app/ never name them.
kEngineOwned='sGlobalContext|theBridge|anInterfaceActive|abInterfaceDefined|bRelayingActive'
kEngineOwned+='|bDriverInitialized'
kEngineOwned+='|abFlowActive|asInterfaceMap|asDelayedPacketQueue|bStopThreads|bModeInternet'
kEngineOwned+='|astrEtherealName|sDriverStats|sDriverFlowsLogs|asDataInterface|asFlowTrace'
kEngineOwned+='|asLawThread|asGlobal[A-Za-z]*Table|ahLostTableSync|ahFixLostDone|theRandom'
kEngineOwned+='|asDelayFileValues|asLostFileValues|asIPFlowRequest|abMaskDefined|mtxFlowInstall'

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

door=$(printf '%s|' "${kEngineDoor[@]}")
door="${door%|}"
door="${door//./\\.}"
for layer in service app; do
  [ -d "$layer" ] || continue
  while IFS= read -r hit; do
    echo "engine include outside the door: $hit"
    status=1
  done < <(grep -rnE --include='*.h' --include='*.cpp' \
             "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"engine/" "$layer" |
           grep -vE "\"engine/(${door})\"" || true)
  while IFS= read -r hit; do
    echo "engine table named outside the engine: $hit"
    status=1
  done < <(grep -rnwE --include='*.h' --include='*.cpp' "(${kEngineOwned})" "$layer" |
           grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true)
done

if [ "$status" -eq 0 ]; then echo "includes: no upward include, service and app use the engine's door"; fi
exit $status
