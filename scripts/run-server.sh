#!/usr/bin/env bash
# Installs what is missing, builds the server and starts it. Arguments go to the server.
# The build is a Release build in build-release/, a folder of this script alone: scripts/test.sh
# builds in build/ (and build-asan/, build-tsan/, build-fuzz/, build-thread-safety/), so neither
# changes the other's cache, in whichever order they run. Every option the build relies on is given here as well.
# -h and --help answer at once, before anything is installed or built.
set -euo pipefail
cd "$(dirname "$0")/.."

for argument in "$@"; do
  case $argument in
    -h | --help)
      cat <<'USAGE'
Usage: scripts/run-server.sh [SERVER OPTIONS]
Installs the Debian packages that are missing (as root), builds the server in build-release/
and starts it in the repository's folder with the options given. The server's options:
  -L [CLIENT]  start the client program once the server runs
  -S           start the client with /S
  -h, --help   print this help and exit (the server's own help once it is built:
               build-release/PellixServer --help)
  --version    print the server's version and exit
It runs until SIGINT (Ctrl-C), SIGTERM or SIGHUP. Settings: /etc/pellix/PellixServer.ini, or
the file that $PELLIX_SETTINGS names; run directory /run/pellix, or $PELLIX_RUN_DIR.
USAGE
      exit 0
      ;;
  esac
done

scripts/install-deps.sh
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DPELLIX_TESTS=OFF -DPELLIX_BENCH=OFF \
  -DPELLIX_WERROR=OFF -DPELLIX_SANITIZE=OFF -DPELLIX_TSAN=OFF -DPELLIX_FUZZ=OFF
exec build-release/PellixServer "$@"
