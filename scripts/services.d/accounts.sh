#!/bin/bash
# A second local account for the run_as tests of shell commands. Creating it
# is idempotent; stop leaves it in place (nothing runs as it between tests).
#
# Settings written to $BASE/env:
#   TQ_RUNAS_USER  name of the account (with a home directory)
set -euo pipefail
: "${BASE:?}"
NAME=tqrunas

start() {
  if ! getent passwd "$NAME" >/dev/null; then
    useradd --create-home --shell /bin/sh --user-group "$NAME"
  fi
  echo "TQ_RUNAS_USER=$NAME" >> "$BASE/env"
}

stop() { :; }

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
