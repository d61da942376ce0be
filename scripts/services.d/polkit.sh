#!/bin/bash
# polkit for the control surface tests: a dbus-daemon standing in for the
# system bus with polkitd on it, and a second bus stand-in without polkit.
# polkitd reads actions and rules only from its fixed system folders, so our
# action definition and a test rules file (granting the action to the user
# "nobody", asking "bin" to authenticate) are installed there and removed again on stop.
#
# Settings written to $BASE/env:
#   TQ_SYSTEM_BUS            address of the bus with polkitd
#   TQ_SYSTEM_BUS_NO_POLKIT  address of a bus where nobody answers for polkit
set -euo pipefail
: "${BASE:?}"
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DIR=$BASE/polkit
ACTION=vokmerel.trellquin.update-privileged-config
ACTION_FILE=/usr/share/polkit-1/actions/$ACTION.policy
RULES_FILE=/etc/polkit-1/rules.d/50-trellquind-test.rules

source "$(dirname "$0")/wait_until.bash"

bus_config() { # bus_config SOCKET: a system-type bus with the stock deny-by-default policy
  cat <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$1</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><deny own="*"/><deny send_type="method_call"/>
 <allow send_type="signal"/><allow send_requested_reply="true" send_type="method_return"/><allow send_requested_reply="true" send_type="error"/>
 <allow receive_type="method_call"/><allow receive_type="method_return"/><allow receive_type="error"/><allow receive_type="signal"/>
 <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
 <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
 <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/></policy>
<includedir>/usr/share/dbus-1/system.d</includedir><includedir>/etc/dbus-1/system.d</includedir></busconfig>
CONF
}

polkit_owned() {
  dbus-send --bus="unix:path=$DIR/system.sock" --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner string:org.freedesktop.PolicyKit1
}

start() {
  mkdir -p "$DIR" "$BASE/pids" "$BASE/log"
  rm -f "$DIR/system.sock" "$DIR/bare.sock"
  bus_config "$DIR/system.sock" > "$DIR/system.conf"
  bus_config "$DIR/bare.sock" > "$DIR/bare.conf"

  install -m 0644 "$ROOT/packaging/polkit/$ACTION.policy" "$ACTION_FILE"
  mkdir -p "$(dirname "$RULES_FILE")"
  cat > "$RULES_FILE" <<'RULES'
// Test rules for trellquind: "nobody" may change the run-as list, "bin"
// would have to authenticate as an administrator first, everyone else gets
// the action's defaults.
polkit.addRule(function(action, subject) {
    if (action.id != "vokmerel.trellquin.update-privileged-config") return polkit.Result.NOT_HANDLED;
    if (subject.user == "nobody") return polkit.Result.YES;
    if (subject.user == "bin") return polkit.Result.AUTH_ADMIN;
    return polkit.Result.NOT_HANDLED;
});
RULES
  chmod 0644 "$RULES_FILE"

  dbus-daemon --config-file="$DIR/system.conf" --nofork --nopidfile > "$BASE/log/polkit-bus.log" 2>&1 &
  echo $! > "$BASE/pids/polkit-bus"
  dbus-daemon --config-file="$DIR/bare.conf" --nofork --nopidfile > "$BASE/log/polkit-bare-bus.log" 2>&1 &
  echo $! > "$BASE/pids/polkit-bare-bus"
  wait_until "$(cat "$BASE/pids/polkit-bus")" "system bus stand-in" test -S "$DIR/system.sock"
  wait_until "$(cat "$BASE/pids/polkit-bare-bus")" "bare bus stand-in" test -S "$DIR/bare.sock"

  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$DIR/system.sock" /usr/lib/polkit-1/polkitd --no-debug \
    > "$BASE/log/polkitd.log" 2>&1 &
  echo $! > "$BASE/pids/polkitd"
  wait_until "$(cat "$BASE/pids/polkitd")" polkitd polkit_owned

  {
    echo "TQ_SYSTEM_BUS=unix:path=$DIR/system.sock"
    echo "TQ_SYSTEM_BUS_NO_POLKIT=unix:path=$DIR/bare.sock"
  } >> "$BASE/env"
}

stop() {
  for name in polkitd polkit-bus polkit-bare-bus; do
    f=$BASE/pids/$name
    [ -e "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    rm -f "$f"
  done
  rm -f "$ACTION_FILE" "$RULES_FILE" "$DIR/system.sock" "$DIR/bare.sock"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
