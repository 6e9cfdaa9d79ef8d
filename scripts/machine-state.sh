#!/usr/bin/env bash
# Prints what the machine's own server folders hold, /etc/pellix and /run/pellix (or the folders
# given): whether each exists, then every entry under it with its type, size, mode and
# modification time, and every file's SHA-256. scripts/test.sh compares the output from before
# and after the tests: no test may read or write these folders (each test gets its own settings
# file and run folder).
set -euo pipefail
if [ $# -eq 0 ]; then set -- /etc/pellix /run/pellix; fi
for folder in "$@"; do
  if [ ! -e "$folder" ] && [ ! -L "$folder" ]; then
    echo "$folder: absent"
    continue
  fi
  echo "$folder: present"
  find "$folder" -printf '%p %y %s %m %T@\n' | LC_ALL=C sort
  find "$folder" -type f -exec sha256sum {} + | LC_ALL=C sort -k 2
done
