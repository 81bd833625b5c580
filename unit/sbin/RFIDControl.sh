#!/bin/sh
# RFIDControl.sh CHECK|ENABLE|DISABLE
#
# Switches the card reader on or off for the unit, kept in conf/rfid_state.
#   CHECK    prints "ENABLE" or "DISABLE"; a missing file, or anything in it
#            but DISABLE, counts as ENABLE (a unit never ships locked out).
#   ENABLE   stores and prints ENABLE.
#   DISABLE  stores and prints DISABLE.
# Anything else: usage on stderr, exit 2. cardlinkd reads only the first line.

usage() {
	echo "usage: RFIDControl.sh CHECK|ENABLE|DISABLE" >&2
	exit 2
}

[ $# -eq 1 ] || usage
case $1 in
CHECK | ENABLE | DISABLE) ;;
*) usage ;;
esac

dir=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd) || exit 1
conf=$dir/conf
state_file=$conf/rfid_state

if [ "$1" = CHECK ]; then
	state=
	if [ -f "$state_file" ]; then
		IFS= read -r state <"$state_file" || :
	fi
	if [ "$state" = DISABLE ]; then
		echo "DISABLE"
	else
		echo "ENABLE"
	fi
	exit 0
fi

# Written beside the real file and renamed over it, so a reader (or a power
# cut) never sees a half-written state.
mkdir -p -- "$conf" || exit 1
tmp=$conf/.rfid_state.$$
if printf '%s\n' "$1" >"$tmp" && mv -f -- "$tmp" "$state_file"; then
	echo "$1"
else
	rm -f -- "$tmp"
	echo "RFIDControl.sh: cannot write $state_file" >&2
	exit 1
fi
