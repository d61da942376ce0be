#!/bin/bash
# HTTP and HTTPS server for the HTTP connector tests: a small Python server
# (http_peer.py) on loopback, its TLS listener using the test CA's server
# certificate (run certs.sh with the same BASE first).
#
# Settings written to $BASE/env:
#   TQ_HTTP_URL        http://127.0.0.1:PORT
#   TQ_HTTP_OTHER_PORT_URL  http://127.0.0.1:OTHER_PORT (same server, another port)
#   TQ_HTTP_OTHER_HOST_URL  http://127.0.0.2:PORT (same server, another host)
#   TQ_HTTPS_URL       https://localhost:TLS_PORT
set -euo pipefail
: "${BASE:?}"
PORT=${TQ_HTTP_PORT:-18080}
OTHER_PORT=${TQ_HTTP_OTHER_PORT:-18081}
TLS_PORT=${TQ_HTTPS_PORT:-18443}
HERE=$(cd "$(dirname "$0")" && pwd)

source "$HERE/wait_until.bash"

port_open() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

start() {
  mkdir -p "$BASE/pids" "$BASE/log"
  local cert key
  cert=$(grep '^TQ_TEST_SERVER_CERT=' "$BASE/env" | tail -1 | cut -d= -f2-)
  key=$(grep '^TQ_TEST_SERVER_KEY=' "$BASE/env" | tail -1 | cut -d= -f2-)
  [ -n "$cert" ] && [ -n "$key" ] || { echo "http.sh: run certs.sh first" >&2; return 1; }
  /usr/bin/python3 "$HERE/http_peer.py" "$PORT" "$OTHER_PORT" "$TLS_PORT" "$cert" "$key" \
    > "$BASE/log/http.log" 2>&1 &
  echo $! > "$BASE/pids/http"
  wait_until "$(cat "$BASE/pids/http")" http-peer port_open 127.0.0.1 "$TLS_PORT"
  wait_until "$(cat "$BASE/pids/http")" http-peer port_open 127.0.0.2 "$PORT"
  {
    echo "TQ_HTTP_URL=http://127.0.0.1:$PORT"
    echo "TQ_HTTP_OTHER_PORT_URL=http://127.0.0.1:$OTHER_PORT"
    echo "TQ_HTTP_OTHER_HOST_URL=http://127.0.0.2:$PORT"
    echo "TQ_HTTPS_URL=https://localhost:$TLS_PORT"
  } >> "$BASE/env"
}

stop() {
  local f=$BASE/pids/http
  [ -f "$f" ] || return 0
  local pid
  pid=$(cat "$f")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  rm -f "$f"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
