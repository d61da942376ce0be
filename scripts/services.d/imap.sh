#!/bin/bash
# Dovecot for the IMAP source and mark-seen tests, with the test CA's server
# certificate. One user with a maildir that tests fill themselves.
#   - 127.0.0.1:993    TLS from the start (the source's default port)
#   - 127.0.0.2:11143  STARTTLS required before LOGIN (the client is another
#                      address, so the server does not count it as local)
#   - 127.0.0.2:11144  a second server without TLS that announces
#                      LOGINDISABLED
#
# Settings written to $BASE/env:
#   TQ_IMAP_TLS, TQ_IMAP_STARTTLS, TQ_IMAP_LOGINDISABLED   host:port of each
#   TQ_IMAP_USER / TQ_IMAP_PASSWORD                       the account
#   TQ_IMAP_MAILDIR    the account's maildir (owned by nobody:nogroup); its
#                      folder "Flow" (.Flow) is kept for the end-to-end test
set -euo pipefail
: "${BASE:?}"
DIR=$BASE/imap
PORT_TLS=${TQ_IMAP_PORT_TLS:-993}
PORT_STARTTLS=${TQ_IMAP_PORT_STARTTLS:-11143}
PORT_NOTLS=${TQ_IMAP_PORT_NOTLS:-11144}
USER_NAME=testuser
PASSWORD=secret123

source "$(dirname "$0")/wait_until.bash"
port_open() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# write_conf NAME LISTENERS SSL: one dovecot instance's configuration.
write_conf() {
  local name=$1 listeners=$2 ssl=$3
  mkdir -p "$DIR/$name/run" "$DIR/$name/state" "$DIR/$name/mail"
  cat > "$DIR/$name/dovecot.conf" <<CONF
protocols = imap
listen = 127.0.0.1, 127.0.0.2
base_dir = $DIR/$name/run
state_dir = $DIR/$name/state
instance_name = tq-dovecot-$name
log_path = $BASE/log/dovecot-$name.log
$ssl
disable_plaintext_auth = yes
auth_mechanisms = plain login
mail_location = maildir:$DIR/$name/mail/%u
first_valid_uid = 1
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $DIR/users
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$DIR/$name/mail/%u
}
service imap-login {
$listeners
}
CONF
  doveconf -c "$DIR/$name/dovecot.conf" -n > /dev/null
}

start() {
  local cert key
  cert=$(grep '^TQ_TEST_SERVER_CERT=' "$BASE/env" | tail -1 | cut -d= -f2-)
  key=$(grep '^TQ_TEST_SERVER_KEY=' "$BASE/env" | tail -1 | cut -d= -f2-)
  mkdir -p "$DIR" "$BASE/pids" "$BASE/log"
  echo "$USER_NAME:{PLAIN}$PASSWORD" > "$DIR/users"
  write_conf main "  inet_listener imap {
    address = 127.0.0.2
    port = $PORT_STARTTLS
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $PORT_TLS
    ssl = yes
  }" "ssl = required
ssl_cert = <$cert
ssl_key = <$key
ssl_dh = </usr/share/dovecot/dh.pem"
  write_conf notls "  inet_listener imap {
    address = 127.0.0.2
    port = $PORT_NOTLS
  }
  inet_listener imaps {
    port = 0
  }" "ssl = no"
  local m=$DIR/main/mail/$USER_NAME
  mkdir -p "$m"/{cur,new,tmp} "$m/.Flow"/{cur,new,tmp}
  chown -R nobody:nogroup "$DIR/main/mail" "$DIR/notls/mail"
  for name in main notls; do
    dovecot -F -c "$DIR/$name/dovecot.conf" > "$BASE/log/dovecot-$name.out" 2>&1 &
    echo $! > "$BASE/pids/dovecot-$name"
  done
  wait_until "$(cat "$BASE/pids/dovecot-main")" dovecot port_open 127.0.0.1 "$PORT_TLS"
  wait_until "$(cat "$BASE/pids/dovecot-main")" dovecot port_open 127.0.0.2 "$PORT_STARTTLS"
  wait_until "$(cat "$BASE/pids/dovecot-notls")" dovecot port_open 127.0.0.2 "$PORT_NOTLS"
  {
    echo "TQ_IMAP_TLS=127.0.0.1:$PORT_TLS"
    echo "TQ_IMAP_STARTTLS=127.0.0.2:$PORT_STARTTLS"
    echo "TQ_IMAP_LOGINDISABLED=127.0.0.2:$PORT_NOTLS"
    echo "TQ_IMAP_USER=$USER_NAME"
    echo "TQ_IMAP_PASSWORD=$PASSWORD"
    echo "TQ_IMAP_MAILDIR=$m"
  } >> "$BASE/env"
}

stop() {
  local name
  for name in main notls; do stop_recorded "dovecot-$name"; done
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
