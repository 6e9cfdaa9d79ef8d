#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the unit tests and the real-traffic tests (network namespaces, needs root),
#   2. the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
status=0

echo "== build"
scripts/build.sh build
echo "== unit and real-traffic tests"
(cd build && ctest --output-on-failure --timeout 600 -j "$jobs" -L unit) || status=1
(cd build && ctest --output-on-failure --timeout 900 -L netns) || status=1

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DPELLIX_SANITIZE=ON -DPELLIX_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --timeout 900 -j "$jobs" -L unit) || status=1

exit $status
