#!/bin/bash
# SMTP sink for the mail action tests (aiosmtpd): STARTTLS with AUTH after TLS,
# implicit TLS with AUTH, and STARTTLS without AUTH, all with the test CA's
# server certificate. Accepted messages are appended as JSON lines to a file.
#
# Settings written to $BASE/env:
#   TQ_SMTP_STARTTLS   host:port, STARTTLS, AUTH PLAIN after TLS
#   TQ_SMTP_TLS        host:465, TLS from the start, AUTH PLAIN
#   TQ_SMTP_NOAUTH     host:port, STARTTLS, no AUTH at all
#   TQ_SMTP_USER / TQ_SMTP_PASSWORD   the accepted credentials
#   TQ_SMTP_MAILS      the JSON-lines file of accepted messages
set -euo pipefail
: "${BASE:?}"
DIR=$BASE/smtp
HOST=127.0.0.1
PORT=${TQ_SMTP_PORT:-12525}
PORT_TLS=${TQ_SMTP_PORT_TLS:-465}  # the action takes TLS from the start on 465 only
PORT_NOAUTH=${TQ_SMTP_PORT_NOAUTH:-12526}

source "$(dirname "$0")/wait_until.bash"
port_open() { (exec 3<>"/dev/tcp/$HOST/$1") 2>/dev/null; }

start() {
  local cert key
  cert=$(grep '^TQ_TEST_SERVER_CERT=' "$BASE/env" | tail -1 | cut -d= -f2-)
  key=$(grep '^TQ_TEST_SERVER_KEY=' "$BASE/env" | tail -1 | cut -d= -f2-)
  mkdir -p "$DIR" "$BASE/pids" "$BASE/log"
  cp "$(dirname "$0")/smtp_sink.py" "$DIR/"
  : > "$DIR/mails.jsonl"
  /usr/bin/python3 "$DIR/smtp_sink.py" "$HOST" "$PORT" "$PORT_TLS" "$PORT_NOAUTH" "$cert" "$key" \
    "$DIR/mails.jsonl" tester s3cret > "$BASE/log/smtp.log" 2>&1 &
  echo $! > "$BASE/pids/smtp"
  wait_until "$(cat "$BASE/pids/smtp")" smtp-sink port_open "$PORT_NOAUTH"
  {
    echo "TQ_SMTP_STARTTLS=$HOST:$PORT"
    echo "TQ_SMTP_TLS=$HOST:$PORT_TLS"
    echo "TQ_SMTP_NOAUTH=$HOST:$PORT_NOAUTH"
    echo "TQ_SMTP_USER=tester"
    echo "TQ_SMTP_PASSWORD=s3cret"
    echo "TQ_SMTP_MAILS=$DIR/mails.jsonl"
  } >> "$BASE/env"
}

stop() {
  stop_recorded smtp
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
