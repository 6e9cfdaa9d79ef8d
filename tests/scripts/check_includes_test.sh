#!/usr/bin/env bash
# scripts/check-includes.sh against a copy of the tree: it passes on the tree as it is, and fails on
# each kind of breach planted in the copy (an upward include, an engine header outside the door,
# an engine table or engine-writing function named above the engine, a door header that brings in
# an engine header outside the door or declares an engine-writing function), while tests/ stays
# free to reach any engine header and a comment may name anything.
set -euo pipefail
source_root="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  for folder in scripts host platform engine service app update schema tests; do
    [ -d "$source_root/$folder" ] || continue
    cp -r "$source_root/$folder" "$work/tree/"
  done
}

failures=0
expect() {  # expect pass|fail "what" [file] : runs the check on the copy; a failure must name file
  local wanted="$1" what="$2" named="${3:-}" got=pass
  "$work/tree/scripts/check-includes.sh" "$work/tree" >"$work/out" 2>&1 || got=fail
  if [ "$got" != "$wanted" ] || { [ -n "$named" ] && ! grep -qF "$named:" "$work/out"; }; then
    echo "FAILED: $what: the check answered $got, expected $wanted${named:+ naming $named}"
    cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

fresh_copy
expect pass "the tree as it is"

# One breach per case, each on a fresh copy: "file|line to append".
cases=(
  'service/LawOperations.cpp|#include "engine/LawThreads.h"'
  'app/Settings.cpp|#include "engine/EngineModel.h"'
  'app/wx/StatusWindow.cpp|#  include "engine/EthernetBridge.h"'
  'service/AdapterOperations.cpp|static bool Peek() { return theBridge != nullptr; }'
  'app/StatusDialogModel.cpp|static void Poke() { bRelayingActive.store(0); }'
  'service/ContextChange.cpp|#include "engine/LawValueFiles.h"'
  'app/PellixServer.cpp|#include "engine/FlowDefinition.h"'
  'service/ContextChange.cpp|static void Drop() { FreeLostLawFile(0, 0); }'
  'app/PellixServer.cpp|static bool Put(const IPFLOWREQUEST& r) { return InstallFlowRequest(r); }'
  'engine/FlowRecords.h|#include "engine/FlowDefinition.h"'
  'engine/LawFileReading.h|void InstallDelayLawValues(int flow, int side, LawFileValues&& values);'
  'engine/Random.cpp|#include "service/Operations.h"'
  'service/Faults.cpp|#include "app/Settings.h"'
)
for entry in "${cases[@]}"; do
  file="${entry%%|*}"
  line="${entry#*|}"
  fresh_copy
  echo "$line" >>"$work/tree/$file"
  expect fail "$file gets: $line" "$file"
done

# A comment may name an engine table; tests may include any engine header.
fresh_copy
echo '// theBridge is reached through EngineControl only' >>"$work/tree/service/Faults.cpp"
echo '#include "engine/LawThreads.h"' >>"$work/tree/tests/unit/service_adapter_stats_test.cpp"
echo '// FlowDefinition.h installs what InstallFlowRequest is given' >>"$work/tree/engine/FlowRecords.h"
echo '#include "engine/LawValueFiles.h"' >>"$work/tree/tests/unit/service_context_test.cpp"
expect pass "comments naming a table and a writer, tests including engine headers"

exit "$failures"
