// The calls the unit tests link wrapped (tests/CMakeLists.txt, where the
// linker can): failures a unit's flash may give a save, made on demand, and
// counts of what a save did. Defined in card_table_test.cpp.
#ifndef CARDLINK_TESTS_UNIT_WRAPPED_CALLS_H
#define CARDLINK_TESTS_UNIT_WRAPPED_CALLS_H

#include <string>

#ifdef CARDLINK_WRAPPED_RENAME
extern std::string fail_rename_from;  // a rename of this path fails (EIO)
extern int fail_link_with;            // every link fails with this
extern int fail_folder_fsync_with;    // every fsync of a folder fails with this
extern int file_fsyncs, folder_fsyncs;
// Called at the start of every rename: sees the folder as a SIGKILL there
// would leave it.
extern void (*before_rename)(const char* from, const char* to);
extern void (*before_link)(const char* from, const char* to);
// Called at the start of every fsync of a regular file: sees the folder as
// a power cut before that sync would leave it.
extern void (*before_file_fsync)(int fd);
#endif

#endif
