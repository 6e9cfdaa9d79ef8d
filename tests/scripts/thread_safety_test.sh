#!/usr/bin/env bash
# scripts/check-thread-safety.sh against a copy of the tree: the files it plants breaches in pass
# as they are, and each kind of breach planted in the copy fails the analysis (a guarded member
# read without its lock, a function that needs a lock called without it, in its own file or in
# another one that calls it through its header, a function that takes a lock called with it held,
# two locks taken against their declared order, a function that needs a lock called unlocked above
# its definition, a capture slot's state written without its ring lock, a copy of the whole-frame
# area's pointer taken without its lock). The whole tree is the CI stage's own run
# (scripts/test.sh).
# Usage: thread_safety_test.sh SOURCE_ROOT
set -euo pipefail
source_root=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree"
cp "$source_root/CMakeLists.txt" "$work/tree/"
for folder in scripts host platform engine service app update schema; do
  cp -r "$source_root/$folder" "$work/tree/"
done
pristine="$work/pristine"
mkdir -p "$pristine"
files=(service/DisplayStats.cpp engine/LawThreads.cpp engine/AppLevel.cpp
       host/driver/PacketBackend.cpp engine/FlowTrace.cpp)
for file in "${files[@]}"; do
  mkdir -p "$pristine/$(dirname "$file")"
  cp "$work/tree/$file" "$pristine/$file"
done

failures=0
check() {  # check pass|fail "what" FILE : runs the analysis on FILE of the copy
  local wanted="$1" what="$2" file="$3" got=pass
  "$work/tree/scripts/check-thread-safety.sh" "$work/tree" "$work/build" "$file" \
    >"$work/out" 2>&1 || got=fail
  # A planted breach must fail on the analysis itself, not on some other compile error.
  if [ "$got" = fail ] && ! grep -q 'Wthread-safety' "$work/out"; then got="fail (not the analysis)"; fi
  if [ "$got" != "$wanted" ]; then
    echo "FAILED: $what: the analysis answered $got, expected $wanted"
    cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

for file in "${files[@]}"; do check pass "$file as it is" "$file"; done

# One breach per case, each on a fresh copy of its file: "file|line to append".
cases=(
  'service/DisplayStats.cpp|uint32_t PlantedRead() { return nTotalDesequencedA; }'
  'service/DisplayStats.cpp|void PlantedWrite() { sDisplayStats = sDisplayStatsRecord{}; }'
  'service/DisplayStats.cpp|bool PlantedCall(const sGetStats& s) { return UpdateDisplayStats(&sDisplayStats, s, true, 0, 0); }'
  'service/DisplayStats.cpp|void PlantedReentry() { host::MutexLock hold(mtxDisplayStats); ClearDisplayStats(0, 0); }'
  'engine/LawThreads.cpp|void PlantedOrder(GLOBALLOSTTABLE& b) { host::MutexLock i(b.mInstall); host::MutexLock o(b.mFileOrder); }'
  'engine/AppLevel.cpp|void PlantedUnlocked(DATAINTERFACE& d, const APPLEVELMASK& set) { AdoptParsedCalls(d.sSessions, 0, set); }'
  'engine/FlowTrace.cpp|void PlantedSlotState(FLOWTRACE& t) { t.aPcapSlot[0].bValid = 1; }'
)
for entry in "${cases[@]}"; do
  file="${entry%%|*}"
  line="${entry#*|}"
  cp "$pristine/$file" "$work/tree/$file"
  echo "$line" >>"$work/tree/$file"
  check fail "$file gets: $line" "$file"
  cp "$pristine/$file" "$work/tree/$file"
done

# Breaches placed inside a function, above the definitions of what they call: the contract must be
# on the declaration the caller sees. "file|line after which to insert (whole, once)|inserted line".
inserts=(
  'host/driver/PacketBackend.cpp|    adapter->flushed.fetch_add(Drain(*adapter), std::memory_order_relaxed);|    WholeFrameQueued(*adapter);'
  'host/driver/PacketBackend.cpp|    adapter->flushed.fetch_add(Drain(*adapter), std::memory_order_relaxed);|    { uint8_t* area = adapter->whole; area[0] = 0; }'
  'host/driver/PacketBackend.cpp|    host::MutexLock lock(adapter.ringLock);|    host::MutexLock planted(adapter.configLock);'
)
for entry in "${inserts[@]}"; do
  file="${entry%%|*}"
  rest="${entry#*|}"
  anchor="${rest%%|*}"
  line="${rest#*|}"
  if [ "$(grep -cxF -- "$anchor" "$pristine/$file")" != 1 ]; then
    echo "FAILED: $file: the line to insert after is not there once: $anchor"
    failures=$((failures + 1))
    continue
  fi
  python3 - "$pristine/$file" "$work/tree/$file" "$anchor" "$line" <<'PY'
import sys
source, target, anchor, line = sys.argv[1:]
lines = open(source).read().split("\n")
at = lines.index(anchor)
open(target, "w").write("\n".join(lines[: at + 1] + [line] + lines[at + 1 :]))
PY
  check fail "$file gets after \"$anchor\": $line" "$file"
  cp "$pristine/$file" "$work/tree/$file"
done

exit "$failures"
