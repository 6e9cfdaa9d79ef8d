#!/usr/bin/env bash
# Installs what is missing, builds the server and starts it. Arguments go to the server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DPELLIX_TESTS=OFF -DPELLIX_BENCH=OFF
exec build/PellixServer "$@"
