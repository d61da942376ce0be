#!/bin/bash
# Idle resident memory of the daemon with ten MQTT triggers on two brokers.
#
# Writes a configuration with ten triggers (five topics on each broker, each
# with a flow) and starts the daemon; once both brokers report the
# subscriptions it waits a few seconds and reads VmRSS. Repeats with a fresh
# daemon and prints each figure and the median.
#
# Usage: bench/mqtt_idle_rss.sh BROKER_A BROKER_B [BINARY] [RUNS]
#   BROKER_*  addresses such as tcp://127.0.0.1:18830 (the test peers' brokers:
#             TQ_MQTT_ADDRESS and TQ_MQTT_AUTH_ADDRESS with user:password@ are
#             not needed, plain listeners are enough)
#   BINARY    default build/release/daemon/trellquind
#   RUNS      default 5
set -euo pipefail
cd "$(dirname "$0")/.."

a=$1
b=$2
bin=${3:-build/release/daemon/trellquind}
runs=${4:-5}

rundir=$(mktemp -d /tmp/trellquind-mqttrss.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$rundir"
}
trap cleanup EXIT

cfg="$rundir/config"
mkdir -m 700 "$cfg"
{
  echo '{"version": 1, "data": ['
  for i in $(seq 0 9); do
    broker=$a
    [ $((i % 2)) = 1 ] && broker=$b
    [ "$i" -gt 0 ] && echo ','
    echo "{\"id\": \"t$i\", \"type\": \"mqtt\", \"enabled\": true, \"trigger\": true,"
    echo " \"address\": \"$broker\", \"topic\": \"tq-rss/$i/#\", \"format\": \"json\"}"
  done
  echo ']}'
} >"$cfg/data_sources.json"
echo '{"version": 1, "data": [{"id": "say", "type": "log"}]}' >"$cfg/actions.json"
{
  echo '{"version": 1, "data": ['
  for i in $(seq 0 9); do
    [ "$i" -gt 0 ] && echo ','
    echo "{\"id\": \"f$i\", \"enabled\": true, \"triggers\": [\"t$i\"],"
    echo " \"steps\": [{\"type\": \"action\", \"action\": \"say\", \"params\": {\"message\": \"$i\"}}]}"
  done
  echo ']}'
} >"$cfg/flows.json"
echo '{"version": 1, "data": {}}' >"$cfg/value_maps.json"
echo '{"shared_secret": "bench"}' >"$cfg/secret.json"
chmod 600 "$cfg/secret.json"

figures=()
for r in $(seq "$runs"); do
  "$bin" -c "$cfg" -s "$rundir/sock" 2>"$rundir/log" &
  pid=$!
  for _ in $(seq 100); do
    [ "$(grep -c 'subscribed to tq-rss/' "$rundir/log" || true)" -ge 10 ] && break
    sleep 0.1
  done
  sleep 3
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  threads=$(ls "/proc/$pid/task" | wc -l)
  subs=$(grep -c 'subscribed to tq-rss/' "$rundir/log" || true)
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
  awk -v r="$r" -v rss="$rss" -v t="$threads" -v s="$subs" \
    'BEGIN { printf "run %d: RSS %.2f MiB, %d threads, %d subscriptions\n", r, rss / 1024, t, s }'
  figures+=("$rss")
done
printf '%s\n' "${figures[@]}" | sort -n | awk '{v[NR]=$1} END {printf "median of %d: %.2f MiB\n", NR, v[int((NR+1)/2)]/1024}'
