// What the stand-in script runner was asked to run.
#ifndef CARDLINK_TESTS_FUZZ_STUB_RUNNER_H
#define CARDLINK_TESTS_FUZZ_STUB_RUNNER_H

extern int stub_run_script_calls;
extern int stub_run_script_for_calls;
extern int stub_run_script_for_line_calls;

#endif
