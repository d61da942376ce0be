#!/bin/bash
# Idle cost of an HTTP polling trigger: CPU the daemon uses while one trigger
# polls a loopback HTTP server every second and nothing else happens.
#
# Starts a small HTTP server (python3) that answers every GET with the same
# JSON, the daemon with one HTTP trigger polling it each second and a flow
# with one log step run on each answer, lets it settle, then
# reads the daemon's CPU time (utime + stime of all its threads,
# /proc/PID/stat) over a window and prints it as a share of one core.
#
# Usage: bench/http_poll_idle_cost.sh [BINARY] [SECONDS] [RUNS]
#   BINARY   default build/release/daemon/trellquind
#   SECONDS  length of the window, default 60
#   RUNS     how many windows (a fresh daemon each), default 3
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${1:-build/release/daemon/trellquind}
window=${2:-60}
runs=${3:-3}
settle=5
hz=$(getconf CLK_TCK)

rundir=$(mktemp -d /tmp/trellquind-httpidle.XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 - "$port" >"$rundir/http.log" 2>&1 <<'PY' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"temp": 21}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
server=$!
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$rundir"
}
trap cleanup EXIT

cfg="$rundir/config"
mkdir -m 700 "$cfg"
cat >"$cfg/data_sources.json" <<J
{"version": 1, "data": [
 {"id": "poll", "type": "http", "enabled": true, "trigger": true,
  "address": "http://127.0.0.1:$port/", "interval": "1s", "format": "json"}]}
J
echo '{"version": 1, "data": [{"id": "say", "type": "log"}]}' >"$cfg/actions.json"
cat >"$cfg/flows.json" <<'J'
{"version": 1, "data": [
 {"id": "on-poll", "enabled": true, "triggers": ["poll"],
  "steps": [{"type": "action", "action": "say", "params": {"message": "temp {{temp}}"}}]}]}
J
echo '{"version": 1, "data": {}}' >"$cfg/value_maps.json"
echo '{"shared_secret": "bench"}' >"$cfg/secret.json"
chmod 600 "$cfg/secret.json"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

for r in $(seq "$runs"); do
  "$bin" -c "$cfg" -s "$rundir/sock" 2>"$rundir/log" &
  pid=$!
  sleep "$settle"
  before=$(cpu_ticks "$pid")
  sleep "$window"
  after=$(cpu_ticks "$pid")
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
  awk -v a="$after" -v b="$before" -v hz="$hz" -v w="$window" -v r="$r" -v rss="$rss" \
    'BEGIN { cpu = (a - b) / hz; printf "run %d: %.2f s CPU over %d s = %.3f %% of a core, RSS %.2f MiB\n", r, cpu, w, 100 * cpu / w, rss / 1024 }'
done
