#!/usr/bin/env bash
# The README's first command as written, ./scripts/run-server.sh, run in CHECKOUT: in a network
# namespace of its own (its loopback only), with a settings file and a run folder of its own
# (PELLIX_SETTINGS, PELLIX_RUN_DIR) and no display, it must build and start a server whose service
# answers a SOAP request on 127.0.0.1:8080 (soap_answers.py); the server is then stopped with
# SIGTERM and must end with status 0, having written its own settings file. What the command
# compiled must have printed no compiler warning. Every wait is bounded:
# LIMIT seconds (default 1800) for the build and the first answer, 60 s for the stop.
# The packages must be installed already: the namespace has no network (scripts/install-deps.sh
# first). Needs root.
# usage: tests/scripts/server_command_answers.sh CHECKOUT [LIMIT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
checkout=$(cd "$1" && pwd)
limit=${2:-1800}
if [ "${PELLIX_OWN_NETNS:-}" != 1 ]; then
  exec unshare -n env PELLIX_OWN_NETNS=1 "$here/server_command_answers.sh" "$checkout" "$limit"
fi
ip link set lo up

work=$(mktemp -d)
server=
finish() {
  if [ -n "$server" ] && running "$server"; then kill -KILL -- "-$server" || true; fi
  rm -rf "$work"
}
trap finish EXIT
# Whether the process runs (a child that has ended stays a zombie until it is waited for).
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$(echo "${stat##*) }" | cut -d' ' -f1)" != Z ]
}
fail() {
  echo "server_command_answers.sh: $*" >&2
  echo "--- the command's output (last 40 lines):" >&2
  tail -n 40 "$work/output" >&2 || true
  exit 1
}

cd "$checkout"
# A session of its own: on a failure, the whole command (the build included) is ended at once.
env -u DISPLAY -u WAYLAND_DISPLAY PELLIX_SETTINGS="$work/etc/PellixServer.ini" \
  PELLIX_RUN_DIR="$work/run" setsid ./scripts/run-server.sh </dev/null >"$work/output" 2>&1 &
server=$!
deadline=$((SECONDS + limit))
until /usr/bin/python3 "$here/soap_answers.py" 127.0.0.1 8080 2>"$work/answer"; do
  running "$server" || fail "the command ended before the service answered"
  [ $SECONDS -lt $deadline ] || fail "no answer within $limit s: $(cat "$work/answer")"
  sleep 1
done
echo "the server started by ./scripts/run-server.sh answers (in $((SECONDS)) s)"
# The Release build has no compiler warning (what this run compiled).
if grep -E ':[0-9]+:[0-9]+: warning: ' "$work/output" >&2; then
  fail "the Release build printed compiler warnings"
fi

kill -TERM "$server"
deadline=$((SECONDS + 60))
while running "$server"; do
  [ $SECONDS -lt $deadline ] || fail "the server did not end within 60 s of SIGTERM"
  sleep 0.2
done
status=0
wait "$server" || status=$?
server=
[ "$status" -eq 0 ] || fail "the server ended with status $status after SIGTERM"
[ -s "$work/etc/PellixServer.ini" ] || fail "the server did not write its own settings file"
echo "SIGTERM ended it with status 0"
