#!/bin/bash
# MariaDB for the SQL connector tests: a private mariadbd with its own data
# folder under $BASE, listening on loopback TCP only, with a test database and
# a user that owns it.
#
# Settings written to $BASE/env:
#   TQ_MYSQL_ADDRESS   host:port of the server
#   TQ_MYSQL_USER      user with every right on the test database
#   TQ_MYSQL_PASSWORD  that user's password
#   TQ_MYSQL_DATABASE  the test database
set -euo pipefail
: "${BASE:?}"
DIR=$BASE/mariadb
PORT=${TQ_MYSQL_PORT:-13306}
DB=tq_test
USER_NAME=tq
PASSWORD=tq-test-pw

source "$(dirname "$0")/wait_until.bash"

start() {
  mkdir -p "$DIR" "$BASE/pids" "$BASE/log"
  rm -rf "$DIR/data"
  chown mysql:mysql "$DIR"
  mariadb-install-db --no-defaults --user=mysql --datadir="$DIR/data" --skip-test-db \
    > "$BASE/log/mariadb-install.log" 2>&1
  mariadbd --no-defaults --user=mysql --datadir="$DIR/data" --socket="$DIR/mysqld.sock" \
    --port="$PORT" --bind-address=127.0.0.1 --pid-file="$DIR/mysqld.pid" --skip-name-resolve \
    --innodb-buffer-pool-size=64M > "$BASE/log/mariadb.log" 2>&1 &
  echo $! > "$BASE/pids/mariadb"
  wait_until "$(cat "$BASE/pids/mariadb")" mariadbd \
    mariadb-admin --no-defaults -S "$DIR/mysqld.sock" -u root ping
  mariadb --no-defaults -S "$DIR/mysqld.sock" -u root -e \
    "CREATE DATABASE $DB CHARACTER SET utf8mb4; CREATE USER '$USER_NAME'@'%' IDENTIFIED BY '$PASSWORD';
     GRANT ALL ON $DB.* TO '$USER_NAME'@'%';"
  {
    echo "TQ_MYSQL_ADDRESS=127.0.0.1:$PORT"
    echo "TQ_MYSQL_USER=$USER_NAME"
    echo "TQ_MYSQL_PASSWORD=$PASSWORD"
    echo "TQ_MYSQL_DATABASE=$DB"
  } >> "$BASE/env"
}

stop() {
  stop_recorded mariadb
  rm -f "$DIR/mysqld.sock"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
