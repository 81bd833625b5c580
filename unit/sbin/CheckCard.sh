#!/bin/sh
# CheckCard.sh CARDNUMBER
#
# Asked by cardlinkd on every swipe. Prints "OK" when CARDNUMBER is a whole
# line of conf/rfid_auth (one card number per line), "Error: unknown card"
# otherwise, also when that file is missing. The daemon reads only the first
# line of the output.

card=${1-}
auth=
if dir=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd); then
	auth=$dir/conf/rfid_auth
fi

# An empty argument would match a blank line, and one with a newline in it
# would be taken by grep as several numbers.
nl='
'
case $card in
'' | *"$nl"*) card= ;;
esac

if [ -n "$card" ] && [ -n "$auth" ] && [ -f "$auth" ] &&
	grep -Fxq -e "$card" -- "$auth" 2>/dev/null; then
	echo "OK"
else
	echo "Error: unknown card"
fi
