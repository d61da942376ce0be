#!/bin/bash
# Idle cost: how often the daemon wakes while nothing happens.
#
# Starts the daemon on the example configuration, lets it settle past its
# start-up and first heartbeat, then counts the voluntary context switches of
# every thread (/proc/PID/task/TID/status) over a quiet window. A thread that
# sleeps in a wait and is woken counts one switch per wake-up. Threads that
# start and end inside the window (flow runs of a timer tick) are not counted;
# their number shows in the thread lists before and after.
#
# Usage: bench/idle_wakeups.sh [BINARY] [SECONDS]
#   BINARY   default build/release/daemon/trellquind
#   SECONDS  length of the window, default 60
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${1:-build/release/daemon/trellquind}
window=${2:-60}
settle=5

rundir=$(mktemp -d /tmp/trellquind-idle.XXXXXX)
"$bin" -c "$PWD/examples/config" -s "$rundir/sock" 2>"$rundir/log" &
pid=$!
cleanup() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$rundir"
}
trap cleanup EXIT

# One line per live thread: TID COUNT NAME.
snapshot() {
  local t
  for t in /proc/"$pid"/task/*; do
    [ -r "$t/status" ] || continue
    printf '%s %s\n' "${t##*/}" "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")"
  done
}

sleep "$settle"
before=$(snapshot)
sleep "$window"
after=$(snapshot)
ticks=$(grep -c "handleTimerTick - trigger" "$rundir/log" || true)

echo "threads at start: $(wc -l <<<"$before"), at end: $(wc -l <<<"$after")"
echo "timer ticks since start: $ticks"
join -a 2 -e 0 -o 0,1.2,2.2 <(sort <<<"$before") <(sort <<<"$after") |
  awk -v w="$window" '
    { d = $3 - $2; total += d; printf "  thread %-8s %6d voluntary switches\n", $1, d }
    END { printf "total over %d s: %d voluntary context switches\n", w, total }'
