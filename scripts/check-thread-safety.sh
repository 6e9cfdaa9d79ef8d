#!/usr/bin/env bash
# Compiles the product's own sources (host, platform, engine, service, app, update) with clang and
# its thread-safety analysis, warnings as errors: every member marked GUARDED_BY is touched with
# its mutex held, every function marked REQUIRES is called with it, and no EXCLUDES function is
# called with its mutex held (host/Mutex.h). Syntax only (no code is generated), so it needs no
# other build: it configures a clang build folder of its own and generates only the schema headers.
#
# Usage: check-thread-safety.sh [ROOT [BUILD [FILE...]]]
#   ROOT   the source tree (default: the one holding this script)
#   BUILD  its clang build folder (default: ROOT/build-thread-safety)
#   FILE   only these sources, relative to ROOT (default: every product source)
# JOBS sets the number of parallel compilations (default: the number of CPUs).
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
build=${2:-$root/build-thread-safety}
shift $(($# < 2 ? $# : 2))
jobs=${JOBS:-$(nproc)}
flags=(-Wthread-safety -Wthread-safety-beta -Werror -Wno-sign-compare)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPELLIX_WERROR=OFF -DPELLIX_SANITIZE=OFF -DPELLIX_TSAN=OFF -DPELLIX_FUZZ=OFF \
  -DPELLIX_TESTS=OFF -DPELLIX_BENCH=OFF -DPELLIX_WITH_WX=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >/dev/null
cmake --build "$build" --target pellix_schema_generated >/dev/null

# One line per source: its folder, then its compile command made syntax-only with the analysis on.
commands=$(python3 - "$root" "$build/compile_commands.json" "${flags[*]}" "$@" <<'PY'
import json, os, shlex, sys
root, database, flags, only = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4:]
layers = ("host", "platform", "engine", "service", "app", "update")
wanted = {os.path.join(root, f) for f in only}
for entry in json.load(open(database)):
    source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    relative = os.path.relpath(source, root)
    if relative.split(os.sep)[0] not in layers or (wanted and source not in wanted):
        continue
    words = shlex.split(entry["command"])
    kept, skip = [], False
    for word in words:
        if skip:
            skip = False
        elif word == "-o":
            skip = True
        elif word != "-c" and word != entry["file"]:
            kept.append(word)
    print(shlex.quote(entry["directory"]) + " " +
          shlex.join(kept + ["-fsyntax-only"] + flags + [source]))
PY
)
if [ -z "$commands" ]; then
  echo "thread safety: no source to check" >&2
  exit 1
fi
count=$(wc -l <<<"$commands")
if xargs -P "$jobs" -L 1 sh -c 'cd "$0" && "$@"' <<<"$commands"; then
  echo "thread safety: $count sources pass clang's analysis (${flags[*]})"
else
  echo "thread safety: clang's analysis failed (see above)" >&2
  exit 1
fi
