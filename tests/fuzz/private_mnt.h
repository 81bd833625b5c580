// A mount namespace of the process's own, with a fresh tmpfs over /mnt: for
// the fuzz targets and the unit cases that make real saves.
#ifndef CARDLINK_TESTS_FUZZ_PRIVATE_MNT_H
#define CARDLINK_TESTS_FUZZ_PRIVATE_MNT_H

// Leaves an empty /mnt/nand1-2/kelmor/conf on the private tmpfs, or aborts:
// the real card table save must never reach the machine's /mnt.
void EnterPrivateMnt(const char* who);
// The same, or false (errno set, what failed in *what) where no private
// namespace can be had; the process must then leave /mnt alone.
bool TryEnterPrivateMnt(const char** what);

#endif
