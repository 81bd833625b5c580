#!/bin/sh
# Buildroot post-build script of the emulated unit: $1 is the target folder.
# A root shell on the console (the virt board's PL011), for whoever drives
# the unit from its console: no getty, no password.
set -eu
target=$1
mkdir -p "$target/mnt/nand1-2"
line='ttyAMA0::respawn:-/bin/sh'
grep -qxF "$line" "$target/etc/inittab" || echo "$line" >>"$target/etc/inittab"
# Buildroot's skeleton seeds the kernel's random pool with seedrng, which
# the BusyBox the image is built from (Debian's) does not have: every boot
# said "seedrng: not found" and seeded nothing.
rm -f "$target/etc/init.d/S01seedrng"
