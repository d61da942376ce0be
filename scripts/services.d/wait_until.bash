# Sourced by the peer scripts (not a peer itself: scripts/services runs *.sh).
# wait_until PID DESC CMD...: waits until CMD succeeds, at most 20 s; fails
# at once when PID dies.
wait_until() {
  local pid=$1 desc=$2 me
  me=$(basename "$0")
  shift 2
  for _ in $(seq 1 400); do
    kill -0 "$pid" 2>/dev/null || { echo "$me: $desc died (see $BASE/log)" >&2; return 1; }
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "$me: $desc not ready in 20 s" >&2
  return 1
}

# stop_recorded NAME: ends the process whose PID is recorded in
# $BASE/pids/NAME (SIGTERM, then waits up to 10 s) and forgets it.
stop_recorded() {
  local f=$BASE/pids/$1 pid
  [ -e "$f" ] || return 0
  pid=$(cat "$f")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  rm -f "$f"
}
