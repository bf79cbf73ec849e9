#!/bin/sh
# Two graphical sessions on seat0 for the daemon's session tests, inside the
# private mount namespace of the test that runs this (root, private /etc,
# /opt, /run, /tmp and D-Bus service folder):
#
#   session_harness.sh up DIR          users, system bus with dbusmock's
#                                      logind, /run/systemd files, a session
#                                      bus and a graphical leader per user,
#                                      a recording busctl, a package
#   session_harness.sh service DIR LAUNCHER
#                                      vask_daemon --service in the background
#   session_harness.sh activate DIR N  makes session sN the active one of seat0
#   session_harness.sh down DIR        undoes the bind mount of "up"
#
# What "up" and "service" start outlives this script and is ended by the
# test program, whose children it becomes. Facts for the test go to DIR/facts
# (NAME=value lines). Waits are on conditions, each bounded.
set -eu

cmd=$1
dir=$2
real_busctl=$dir/bin/busctl.real
system_socket=/run/dbus/system_bus_socket
system_address=unix:path=$system_socket
login1=/org/freedesktop/login1

fact() { echo "$1=$2" >>"$dir/facts"; }

# until CONDITION... : up to 20 s, in 50 ms steps.
wait_for() {
    i=0
    until "$@" >/dev/null 2>&1; do
        i=$((i + 1))
        if [ $i -ge 400 ]; then
            echo "session_harness: timed out waiting for: $*" >&2
            return 1
        fi
        sleep 0.05
    done
}

mock() { # object interface method signature args...
    obj=$1 iface=$2 method=$3
    shift 3
    "$real_busctl" --address="$system_address" call org.freedesktop.login1 "$obj" "$iface" "$method" "$@"
}

bus_config() { # type socket [servicedir]
    cat <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$1</type>
  <listen>unix:path=$2</listen>
  <auth>EXTERNAL</auth>
  ${3:+<servicedir>$3</servicedir>}
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
}

# logind's files, which sd-login reads: session N of user U, active or online.
session_files() { # n state
    uid=$(id -u vaskh$1)
    printf 'TYPE=x11\nSTATE=%s\nUID=%s\nSEAT=seat0\nACTIVE=%s\n' "$2" "$uid" \
        "$([ "$2" = active ] && echo 1 || echo 0)" >/run/systemd/sessions/s$1
    printf 'NAME=vaskh%s\nSTATE=%s\nSESSIONS=s%s\nONLINE_SESSIONS=s%s\n' "$1" "$2" "$1" "$1" \
        >/run/systemd/users/$uid
    [ "$2" = active ] || return 0
    printf 'SESSIONS=s1 s2\nACTIVE=s%s\n' "$1" >/run/systemd/seats/seat0
}

session_props() { # n state
    active=false
    [ "$2" = active ] && active=true
    mock $login1/session/s$1 org.freedesktop.DBus.Mock UpdateProperties 'sa{sv}' \
        org.freedesktop.login1.Session 2 State s "$2" Active b $active >/dev/null
}

up() {
    rm -rf "$dir"
    mkdir -p "$dir/bin" /run/dbus
    chmod 0755 "$dir"
    : >"$dir/facts"

    # busctl as the daemon finds it records who runs it and with what.
    cp /usr/bin/busctl "$real_busctl"
    : >"$dir/busctl.log"
    chmod 0666 "$dir/busctl.log"
    cat >"$dir/bin/busctl" <<EOF
#!/bin/sh
names=\$(tr '\\0' '\\n' </proc/\$\$/environ | cut -d= -f1 | sort | tr '\\n' ' ')
echo "uid=\$(id -u) gid=\$(id -g) groups=\$(id -G | tr ' ' ',') env=\$names" >>$dir/busctl.log
[ -f $dir/busctl.signal ] && kill -\$(cat $dir/busctl.signal) \$\$
exec $real_busctl "\$@"
EOF
    chmod 0755 "$dir/bin/busctl"
    mount --bind "$dir/bin/busctl" /usr/bin/busctl

    # The system bus where the daemon looks for it, and logind on it.
    bus_config system "$system_socket" >"$dir/system.conf"
    dbus-daemon --nofork --config-file="$dir/system.conf" </dev/null >"$dir/system.log" 2>&1 &
    wait_for test -S "$system_socket"
    DBUS_SYSTEM_BUS_ADDRESS=$system_address /usr/bin/python3 -m dbusmock --system \
        --template logind </dev/null >"$dir/logind.log" 2>&1 &
    wait_for "$real_busctl" --address="$system_address" status org.freedesktop.login1

    # Ids of their own below nobody's 65534, so that parallel runs (each in its own namespace)
    # rarely share them.
    base=$((62000 + ($$ % 1000) * 3))
    groupadd -g "$base" vaskh-extra
    for n in 1 2; do
        home=$dir/home$n
        useradd -M -d "$home" -s /bin/sh -u $((base + n)) -U -G vaskh-extra vaskh$n
        uid=$(id -u vaskh$n)
        gid=$(id -g vaskh$n)
        mkdir -p "$home" "$dir/run/$uid"
        chown vaskh$n:vaskh$n "$home" "$dir/run/$uid"
        chmod 0700 "$dir/run/$uid"
        fact uid$n "$uid"
        fact gid$n "$gid"
        fact groups$n "$(id -G vaskh$n | tr ' ' ',')"
        runtime=$dir/run/$uid
        user_bus=unix:path=$runtime/bus
        fact bus$n "$user_bus"
        as_user="setpriv --reuid=$uid --regid=$gid --init-groups"

        # The user's session bus, which starts agents from the service folder.
        bus_config session "$runtime/bus" /usr/share/dbus-1/services >"$dir/session$n.conf"
        $as_user env -i HOME="$home" XDG_RUNTIME_DIR="$runtime" PATH=/usr/bin:/bin \
            dbus-daemon --nofork --config-file="$dir/session$n.conf" </dev/null >"$dir/session$n.log" 2>&1 &
        wait_for test -S "$runtime/bus"

        # The graphical leader: the child of the session leader that holds
        # the session's display settings. User 1's XAUTHORITY names a file of
        # root's, whose owner the daemon must never become.
        xauth=$home/.Xauthority
        if [ $n = 1 ]; then
            xauth=$dir/root-xauthority
            : >"$xauth"
        fi
        $as_user env -i HOME="$home" PATH=/usr/bin:/bin sh -c "env -i HOME='$home' \
DISPLAY=:4$n XAUTHORITY='$xauth' XDG_RUNTIME_DIR='$runtime' \
DBUS_SESSION_BUS_ADDRESS='$user_bus' XDG_SESSION_ID=s$n XDG_VTNR=$n XDG_SESSION_TYPE=x11 \
LEADER_ONLY_SECRET=1 PATH=/usr/bin:/bin sleep 100000 & wait" </dev/null >/dev/null 2>&1 &
        leader=$!
        wait_for sh -c "ps --no-headers -o pid --ppid $leader | grep -q ."
        fact leader$n "$leader"
        gui=$(ps --no-headers -o pid --ppid "$leader" | tr -d ' ')
        fact gui$n "$gui"

        active=false
        [ $n = 1 ] && active=true
        mock $login1 org.freedesktop.DBus.Mock AddSession ssusb s$n seat0 "$uid" vaskh$n $active \
            >/dev/null
        mock $login1/session/s$n org.freedesktop.DBus.Mock UpdateProperties 'sa{sv}' \
            org.freedesktop.login1.Session 3 Type s x11 Leader u "$leader" Display s ":4$n" \
            >/dev/null
    done
    session_files 2 online
    session_files 1 active
    activate_props 1 2

    # A package whose command records its pid and waits.
    mkdir -p /opt/vask_daemon/packages/pkg
    cat >/opt/vask_daemon/packages/pkg/cmd.sh <<EOF
#!/bin/sh
echo \$\$ >>$dir/cmd.pids
exec sleep 100000
EOF
    chmod 0755 /opt/vask_daemon/packages/pkg/cmd.sh
    : >"$dir/cmd.pids"
    chmod 0666 "$dir/cmd.pids"
    cat >/opt/vask_daemon/packages/pkg/vask_daemon.json <<EOF
{"commands": {"cmd": {"binary": "cmd.sh",
  "options_allow": ["continuous", "session", "session_switch"]}}}
EOF
}

# Session n becomes active on seat0, other goes to the background: sessions
# first, the seat last, so that the seat's signal finds them settled.
activate_props() { # n other
    session_props "$2" online
    session_props "$1" active
    # The mock's UpdateProperties takes no structures; Set changes one and signals it.
    mock $login1/seat/seat0 org.freedesktop.DBus.Properties Set ssv org.freedesktop.login1.Seat \
        ActiveSession '(so)' s$1 $login1/session/s$1 >/dev/null
}

case $cmd in
up)
    up
    ;;
service)
    (cd / && exec env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin "$3" --service) \
        </dev/null >"$dir/service.stdout" 2>&1 &
    ;;
activate)
    other=1
    [ "$3" = 1 ] && other=2
    session_files "$other" online
    session_files "$3" active
    activate_props "$3" "$other"
    ;;
down)
    # The processes started here are the test program's children by now (it
    # is their subreaper), and it ends them itself: a pid kept in a file may
    # belong to another process by the time anyone reads it.
    umount /usr/bin/busctl 2>/dev/null || true
    ;;
*)
    echo "usage: $0 up|service|activate|down DIR ..." >&2
    exit 2
    ;;
esac
