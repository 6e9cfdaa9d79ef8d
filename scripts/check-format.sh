#!/usr/bin/env bash
# Fails when a C++ file of the project is not formatted as .clang-format says (run
# `clang-format -i FILE` to fix it). The files are the ones git tracks: generated code lives in the
# build trees and is never committed. The service definition that soapcpp2 reads keeps its own
# layout.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v '^schema/pellix\.gsoap\.h$')
if clang-format --dry-run -Werror "${files[@]}" 2>/dev/null; then
  echo "format: ${#files[@]} files clean"
  exit 0
fi
echo "format: not clang-format clean (run clang-format -i on them):"
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "  $f"
done
exit 1
