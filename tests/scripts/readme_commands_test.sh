#!/usr/bin/env bash
# The README's two commands, ./scripts/run-server.sh and ./scripts/test.sh, on one checkout in
# both orders and repeated:
#   1. the first command builds and starts a server that answers (server_command_answers.sh);
#   2. the second then builds and runs tests: more than zero unit tests and more than zero
#      real-traffic tests, all passed;
#   3. the first command again, after the second; 4. the second again.
# The second command runs a few tests only (PELLIX_TEST_ONLY, below): what is tested here is that
# the commands' builds and test runs do not spoil each other, not the suite, which CI runs in full
# (.ci/run). Every step is bounded in time (LIMIT seconds each, default 2400).
# With --fresh the commands run on a new clone of CHECKOUT that holds its working files as they
# are (the first build of each folder is then a whole build); without it, on CHECKOUT itself (CI,
# after the two commands ran there once: the builds are up to date).
# Needs root, and the Debian packages installed (scripts/install-deps.sh).
# usage: tests/scripts/readme_commands_test.sh [--fresh] [CHECKOUT] [LIMIT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fresh=0
if [ "${1:-}" = --fresh ]; then
  fresh=1
  shift
fi
checkout=$(cd "${1:-$here/../..}" && pwd)
limit=${2:-2400}
# A few cheap unit tests and one real-traffic test that runs the server program.
export PELLIX_TEST_ONLY=${PELLIX_TEST_ONLY:-'^(server_help|CommandLine\..*|impair_example_netns)$'}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $fresh -eq 1 ]; then
  git clone -q "$checkout" "$work/clone"
  (cd "$checkout" && git ls-files -z | tar --null -T - --ignore-failed-read -cf - 2>/dev/null) |
    tar -C "$work/clone" -xf -
  checkout=$work/clone
fi

server_command() {
  echo "== $1: ./scripts/run-server.sh"
  timeout --kill-after=30 $((limit + 120)) "$here/server_command_answers.sh" "$checkout" "$limit"
}
test_command() {
  echo "== $1: ./scripts/test.sh (PELLIX_TEST_ONLY=$PELLIX_TEST_ONLY)"
  local log=$work/test-$1.log
  if ! (cd "$checkout" && timeout --kill-after=30 "$limit" ./scripts/test.sh) >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "readme_commands_test.sh: ./scripts/test.sh failed ($1)" >&2
    return 1
  fi
  # ctest's label summary: "unit    =   5.38 sec*proc (3 tests)".
  local label count
  for label in unit netns; do
    count=$(sed -nE "s/^$label +=.*\(([0-9]+) tests?\)$/\1/p" "$log" | head -n 1)
    if [ "${count:-0}" -eq 0 ]; then
      tail -n 60 "$log"
      echo "readme_commands_test.sh: ./scripts/test.sh ran no $label test ($1)" >&2
      return 1
    fi
    echo "$label tests run and passed: $count"
  done
}

server_command "1, on $(basename "$checkout")"
test_command 2
server_command 3
test_command 4
echo "readme_commands_test.sh: both commands work in either order and again"
