#!/bin/sh
# relay.sh
#
# Pulses the door relay, run by cardlinkd in the background for the
# controller's relay command (0x21 with byte 4 = 0x84). Takes no arguments
# and prints nothing on stdout.
#   conf/relay_gpio     first line: the path of the relay's GPIO value file.
#                       With it, 1 is written there, then 0 after the pulse.
#                       Without it, a line "YYYY-MM-DD HH:MM:SS relay pulse"
#                       goes to conf/relay.log instead; at 64 KiB it becomes
#                       conf/relay.log.1, replacing the older copy.
#   conf/relay_seconds  first line: the pulse length in whole seconds
#                       (default 3, also when it is not a plain number).
# A pulse that starts while another runs keeps the door open until its own
# end: a pulse that ends while a later one runs leaves the 0 to that one
# (conf/relay.last names the latest).

dir=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd) || exit 1
conf=$dir/conf

gpio=
if [ -f "$conf/relay_gpio" ]; then
	IFS= read -r gpio <"$conf/relay_gpio" || :
fi

seconds=3
if [ -f "$conf/relay_seconds" ]; then
	value=
	IFS= read -r value <"$conf/relay_seconds" || :
	case $value in
	'' | *[!0-9]*) ;;
	*) seconds=$value ;;
	esac
fi

if [ -z "$gpio" ] || [ ! -e "$gpio" ]; then
	mkdir -p -- "$conf" || exit 1
	log=$conf/relay.log
	size=$(wc -c <"$log" 2>/dev/null) || size=0
	if [ $((size)) -ge 65536 ]; then
		mv -f -- "$log" "$log.1"
	fi
	printf '%s relay pulse\n' "$(date +'%Y-%m-%d %H:%M:%S')" >>"$log"
	exit 0
fi

last=$conf/relay.last
lock=$conf/relay.lock
held=

# Runs "$@" holding the relay's lock, so that a pulse's start and another's
# end do not interleave: flock where the unit has it, else a folder. Where
# conf/ takes neither, it runs unlocked, as a lone pulse would.
locked() {
	if command -v flock >/dev/null 2>&1 && true 2>/dev/null >>"$lock"; then
		{
			flock 9 || :
			"$@"
		} 9>>"$lock"
		return
	fi
	tries=0
	while ! mkdir "$lock.d" 2>/dev/null; do
		[ -d "$lock.d" ] || {
			"$@"
			return
		}
		# Held for an instant only: after seconds its holder died in it.
		tries=$((tries + 1))
		[ "$tries" -lt 3 ] || rmdir "$lock.d" 2>/dev/null
		sleep 1
	done
	held=1
	"$@"
	status=$?
	rmdir "$lock.d" 2>/dev/null
	held=
	return "$status"
}

took=
open_door() {
	if printf '%s\n' "$$" 2>/dev/null >"$last"; then
		took=1
	fi
	echo 1 >"$gpio"
}

# Relocks the door unless a later pulse still runs: its own end will.
close_door() {
	if [ -n "$took" ]; then
		newest=
		IFS= read -r newest 2>/dev/null <"$last" || :
		case $newest in
		'' | *[!0-9]* | "$$") ;;
		*) kill -0 "$newest" 2>/dev/null && return 0 ;;
		esac
	fi
	echo 0 >"$gpio"
}

# The door must not stay unlocked when the pulse is cut short.
sleeper=
release() {
	[ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null
	[ -n "$held" ] && rmdir "$lock.d" 2>/dev/null
	echo 0 >"$gpio"
}
trap 'release; exit 1' HUP INT TERM

locked open_door || exit 1
# Waited for in the background, so a signal ends the pulse at once.
sleep "$seconds" &
sleeper=$!
wait "$sleeper"
sleeper=
locked close_door
