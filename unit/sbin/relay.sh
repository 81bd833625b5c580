#!/bin/sh
# relay.sh
#
# Pulses the door relay, run by cardlinkd when a card is let in. Takes no
# arguments and prints nothing on stdout.
#   conf/relay_gpio     first line: the path of the relay's GPIO value file.
#                       With it, 1 is written there, then 0 after the pulse.
#                       Without it, a line "YYYY-MM-DD HH:MM:SS relay pulse"
#                       goes to conf/relay.log instead.
#   conf/relay_seconds  first line: the pulse length in whole seconds
#                       (default 3, also when it is not a plain number).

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
	printf '%s relay pulse\n' "$(date +'%Y-%m-%d %H:%M:%S')" >>"$conf/relay.log"
	exit 0
fi

# The door must not stay unlocked when the pulse is cut short.
sleeper=
release() {
	[ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null
	echo 0 >"$gpio"
}
trap 'release; exit 1' HUP INT TERM

echo 1 >"$gpio" || exit 1
# Waited for in the background, so a signal ends the pulse at once.
sleep "$seconds" &
sleeper=$!
wait "$sleeper"
sleeper=
trap - HUP INT TERM
echo 0 >"$gpio"
