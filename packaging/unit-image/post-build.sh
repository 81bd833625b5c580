#!/bin/sh
# Buildroot post-build script of the emulated unit: $1 is the target folder.
# A root shell on the console (the virt board's PL011), for whoever drives
# the unit from its console: no getty, no password.
set -eu
target=$1
mkdir -p "$target/mnt/nand1-2"
line='ttyAMA0::respawn:-/bin/sh'
grep -qxF "$line" "$target/etc/inittab" || echo "$line" >>"$target/etc/inittab"
