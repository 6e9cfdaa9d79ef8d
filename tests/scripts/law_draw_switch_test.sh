#!/usr/bin/env bash
# A way of drawing a law (LawDraw, engine/Random.h) added without its case in GetNextLawValue's
# switch fails the compilation in every build, with no warning option given and warnings not made
# errors: engine/Random.cpp is compiled as the build compiles it (its include folders, definitions
# and language), without any -W option, by each compiler found (g++, clang++), once as it is (it
# compiles) and once with a draw planted in a copy of Random.h (it fails, on -Wswitch).
# Usage: law_draw_switch_test.sh SOURCE_ROOT BUILD_FOLDER
set -euo pipefail
source_root=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The build's compile options of Random.cpp, without warning options, output or input.
mapfile -t options < <(python3 - "$build/compile_commands.json" "$source_root/engine/Random.cpp" <<'PY'
import json, os, shlex, sys
database, source = sys.argv[1], os.path.realpath(sys.argv[2])
for entry in json.load(open(database)):
    if os.path.realpath(os.path.join(entry["directory"], entry["file"])) != source:
        continue
    words = shlex.split(entry["command"])[1:]
    skip = False
    for word in words:
        if skip:
            skip = False
        elif word == "-o":
            skip = True
        elif word == "-c" or word.startswith("-W") or word.startswith("-O") or word == entry["file"]:
            continue
        else:
            print(word)
    break
PY
)
if [ "${#options[@]}" = 0 ]; then
  echo "FAILED: engine/Random.cpp is not in $build/compile_commands.json"
  exit 1
fi

# The copies come first on the include path: "engine/Random.h" is found there.
mkdir -p "$work/pristine/engine" "$work/planted/engine"
cp "$source_root/engine/Random.h" "$source_root/engine/Random.cpp" "$work/pristine/engine/"
cp "$source_root/engine/Random.cpp" "$work/planted/engine/"
anchor='    kNormal,       // LoiNormal(tGauss), drawn again while negative'
if [ "$(grep -cxF -- "$anchor" "$source_root/engine/Random.h")" != 1 ]; then
  echo "FAILED: engine/Random.h: the line to plant after is not there once: $anchor"
  exit 1
fi
python3 - "$source_root/engine/Random.h" "$work/planted/engine/Random.h" "$anchor" <<'PY'
import sys
source, target, anchor = sys.argv[1:]
lines = open(source).read().split("\n")
at = lines.index(anchor)
open(target, "w").write("\n".join(lines[: at + 1] + ["    kPlanted,"] + lines[at + 1 :]))
PY

failures=0
compilers=0
for compiler in g++ clang++; do
  command -v "$compiler" >/dev/null || continue
  compilers=$((compilers + 1))
  for tree in pristine planted; do
    got=pass
    "$compiler" -I"$work/$tree" "${options[@]}" -fsyntax-only "$work/$tree/engine/Random.cpp" \
      >"$work/out" 2>&1 || got=fail
    wanted=pass
    [ "$tree" = planted ] && wanted=fail
    if [ "$got" = fail ] && ! grep -qE 'W(error=)?switch' "$work/out"; then got="fail (not -Wswitch)"; fi
    if [ "$got" != "$wanted" ]; then
      echo "FAILED: $compiler, Random.cpp $tree: compiled: $got, expected $wanted"
      cat "$work/out"
      failures=$((failures + 1))
    else
      echo "ok: $compiler, Random.cpp $tree: $got"
    fi
  done
done
if [ "$compilers" = 0 ]; then
  echo "FAILED: neither g++ nor clang++ found"
  exit 1
fi
exit "$failures"
