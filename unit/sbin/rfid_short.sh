#!/bin/sh
# rfid_short.sh CARDNUMBER
#
# Run by cardlinkd after each swipe. Appends "YYYY-MM-DD HH:MM:SS CARDNUMBER"
# (local time) to conf/swipes.log. Prints nothing on stdout.

dir=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd) || exit 1
conf=$dir/conf

# One line per swipe, whatever the argument holds.
card=$(printf '%s' "${1-}" | tr '\r\n' '  ')
now=$(date +'%Y-%m-%d %H:%M:%S')

mkdir -p -- "$conf" || exit 1
printf '%s %s\n' "$now" "$card" >>"$conf/swipes.log"
