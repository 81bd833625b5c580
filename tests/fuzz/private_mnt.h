// A mount namespace of the fuzz process's own, with a fresh tmpfs over /mnt.
#ifndef CARDLINK_TESTS_FUZZ_PRIVATE_MNT_H
#define CARDLINK_TESTS_FUZZ_PRIVATE_MNT_H

// Leaves an empty /mnt/nand1-2/kelmor/conf on the private tmpfs, or aborts:
// the real card table save must never reach the machine's /mnt.
void EnterPrivateMnt(const char* who);

#endif
