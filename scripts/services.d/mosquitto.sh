#!/bin/bash
# An MQTT broker for the MQTT connector tests, on loopback: a plain listener,
# a TLS listener with the test server certificate (signed by the test CA of
# certs.sh, which runs first) and a listener that wants a user name and
# password.
#
# Settings written to $BASE/env:
#   TQ_MQTT_ADDRESS       host:port of the plain listener
#   TQ_MQTT_TLS_ADDRESS   ssl://localhost:port of the TLS listener
#   TQ_MQTT_AUTH_ADDRESS  host:port of the listener with a password file
#   TQ_MQTT_USER / TQ_MQTT_PASSWORD   the one account of that file
set -euo pipefail
: "${BASE:?}"
DIR=$BASE/mosquitto
PORT=${TQ_MQTT_PORT:-18830}
TLS_PORT=${TQ_MQTT_TLS_PORT:-18883}
AUTH_PORT=${TQ_MQTT_AUTH_PORT:-18831}
USER_NAME=tq
PASSWORD=tq-mqtt-pw

source "$(dirname "$0")/wait_until.bash"

setting() { grep "^$1=" "$BASE/env" | tail -n 1 | cut -d= -f2-; }

start() {
  mkdir -p "$DIR" "$BASE/pids" "$BASE/log"
  local cert key
  cert=$(setting TQ_TEST_SERVER_CERT)
  key=$(setting TQ_TEST_SERVER_KEY)
  [ -n "$cert" ] && [ -n "$key" ] || { echo "mosquitto.sh: run certs.sh first" >&2; return 1; }
  rm -f "$DIR/passwd"
  touch "$DIR/passwd"
  mosquitto_passwd -b "$DIR/passwd" "$USER_NAME" "$PASSWORD"
  chmod 644 "$DIR/passwd"
  cat > "$DIR/mosquitto.conf" <<CONF
per_listener_settings true
persistence false
log_dest stderr
log_type error
log_type warning
log_type notice
listener $PORT 127.0.0.1
allow_anonymous true
listener $TLS_PORT 127.0.0.1
allow_anonymous true
certfile $cert
keyfile $key
listener $AUTH_PORT 127.0.0.1
allow_anonymous false
password_file $DIR/passwd
CONF
  mosquitto -c "$DIR/mosquitto.conf" > "$BASE/log/mosquitto.log" 2>&1 &
  echo $! > "$BASE/pids/mosquitto"
  wait_until "$(cat "$BASE/pids/mosquitto")" mosquitto \
    mosquitto_pub -h 127.0.0.1 -p "$PORT" -t tq/ready -m ready
  {
    echo "TQ_MQTT_ADDRESS=127.0.0.1:$PORT"
    echo "TQ_MQTT_TLS_ADDRESS=ssl://localhost:$TLS_PORT"
    echo "TQ_MQTT_AUTH_ADDRESS=127.0.0.1:$AUTH_PORT"
    echo "TQ_MQTT_USER=$USER_NAME"
    echo "TQ_MQTT_PASSWORD=$PASSWORD"
  } >> "$BASE/env"
}

stop() {
  stop_recorded mosquitto
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
