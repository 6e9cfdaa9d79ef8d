#!/usr/bin/env bash
# Fails when a project include goes upward through the layers
#   host (host/driver beside it) -> platform -> engine -> service -> app (update beside app)
# schema (the wire records) sits below the engine. A file may include its own layer and the layers
# below it, never one above; above the platform nothing includes a driver-layer header
# (host/driver): the device is reached through the platform's CNdisApi, and the driver protocol's
# records and constants (host/driver/Protocol.h) come with its header, which includes it; the
# engine uses them by name.
#
# Above the engine, service/ and app/ reach it through one door, EngineControl.h, which holds by
# construction: of engine/ they may include only the headers of kEngineDoor (the control surface,
# the event sink, the read-only configuration snapshot, and the plain records, pure checks and
# readers they exchange with it), none of which exports a function that writes engine state; a
# door header includes no engine header outside the door (so nothing else comes in through it);
# the door headers other than EngineControl.h declare none of the engine's writing functions
# (kEngineWriters), and service/ and app/ name none of them nor any engine table that the control
# surface owns (kEngineOwned). The writing functions live in headers only the engine includes
# (FlowDefinition.h beside FlowRecords.h, LawValueFiles.h beside LawFileReading.h...). tests/ and
# bench/ are not restricted.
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
  FlowRecords.h     # the filter records and their pure building (the installers are in
                    # FlowDefinition.h, engine only)
  LawFileReading.h  # the value-file records and their reading into the caller's records (the
                    # load, install, reload and free functions are in LawValueFiles.h, engine
                    # only)
  Random.h          # the law parameter records and their ranges
  LawDescriptors.h  # the law descriptor table: constant rows and pure lookups (no engine state)
)
# Engine tables written only behind the control surface, and the start and stop of the engine's
# event delivery (EngineEvents.h, called by EngineControl): service/ and app/ never name them.
kEngineOwned='sGlobalContext|theBridge|anInterfaceActive|abInterfaceDefined|bRelayingActive'
kEngineOwned+='|bDriverInitialized|StartEngineEvents|StopEngineEvents'
kEngineOwned+='|abFlowActive|asInterfaceMap|asDelayedPacketQueue|bStopThreads|bModeInternet'
kEngineOwned+='|astrEtherealName|sDriverStats|sDriverFlowsLogs|asDataInterface|asFlowTrace'
kEngineOwned+='|asLawThread|asGlobal[A-Za-z]*Table|ahLostTableSync|ahFixLostDone|theRandom'
kEngineOwned+='|asDelayFileValues|asLostFileValues|asIPFlowRequest|abMaskDefined|mtxFlowInstall'
# The engine's functions that write its state, reached only through EngineControl: service/ and
# app/ never name them, and no door header but EngineControl.h declares them.
kEngineWriters='InstallFlowRequest|SetMaskFromContext|TrtSetMask|ResetFlowDefinitions'
kEngineWriters+='|SetLawFileDirectory|LoadDelayLawFile|LoadLostLawFile|InstallDelayLawValues'
kEngineWriters+='|InstallLostLawValues|ReloadLawValueFile|FreeDelayLawFile|FreeLostLawFile'
kEngineWriters+='|StartLawThreads|StopLawThreads|ResetEngineModel'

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
# Lines that are not comments.
code_only() { grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true; }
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
  done < <(grep -rnwE --include='*.h' --include='*.cpp' "(${kEngineOwned})" "$layer" | code_only)
  while IFS= read -r hit; do
    echo "engine-writing function named outside the engine: $hit"
    status=1
  done < <(grep -rnwE --include='*.h' --include='*.cpp' "(${kEngineWriters})" "$layer" | code_only)
done
# The door headers themselves: only door headers included, and (but for the control surface) no
# engine-writing function declared.
for header in "${kEngineDoor[@]}"; do
  file="engine/$header"
  [ -f "$file" ] || continue
  while IFS= read -r hit; do
    echo "door header includes an engine header outside the door: $file:$hit"
    status=1
  done < <(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"engine/" "$file" |
           grep -vE "\"engine/(${door})\"" || true)
  [ "$header" = EngineControl.h ] && continue
  while IFS= read -r hit; do
    echo "door header exports an engine-writing function: $file:$hit"
    status=1
  done < <(grep -nwE "(${kEngineWriters})" "$file" | sed "s|^|$file:|" | code_only | sed "s|^$file:||")
done

if [ "$status" -eq 0 ]; then echo "includes: no upward include, service and app use the engine's door"; fi
exit $status
