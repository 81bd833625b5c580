#!/bin/sh
# rfid_short.sh CARDNUMBER
#
# Run by cardlinkd after each swipe. Appends "YYYY-MM-DD HH:MM:SS CARDNUMBER"
# (local time) to conf/swipes.log. Prints nothing on stdout. At 64 KiB the
# log becomes conf/swipes.log.1, replacing the older copy: conf/ holds the
# card list too, and a full partition would stop its saves.

dir=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd) || exit 1
conf=$dir/conf

# One line per swipe, whatever the argument holds.
card=$(printf '%s' "${1-}" | tr '\r\n' '  ')
now=$(date +'%Y-%m-%d %H:%M:%S')

mkdir -p -- "$conf" || exit 1
log=$conf/swipes.log
size=$(wc -c <"$log" 2>/dev/null) || size=0
if [ $((size)) -ge 65536 ]; then
	mv -f -- "$log" "$log.1"
fi
printf '%s %s\n' "$now" "$card" >>"$log"
