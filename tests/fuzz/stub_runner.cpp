// Stand-in for scripts/runner.cpp: a fuzz target must never start a unit
// script. It counts what would have run, so targets can check when.
#include "tests/fuzz/stub_runner.h"

#include <cstring>

#include "scripts/runner.h"

int stub_run_script_calls = 0;
int stub_run_script_for_calls = 0;
int stub_run_script_for_line_calls = 0;

int RunScript(const char* command, int timeout_ms) {
  (void)command;
  (void)timeout_ms;
  stub_run_script_calls++;
  return 1;
}

ScriptEnd RunScriptFor(const char* command, int timeout_ms, int* error) {
  (void)command;
  (void)timeout_ms;
  (void)error;
  stub_run_script_for_calls++;
  return kScriptEnded;
}

ScriptEnd RunScriptForLine(const char* command, unsigned delay_us, char* answer, size_t size,
                           int timeout_ms, int* error) {
  (void)command;
  (void)delay_us;
  (void)timeout_ms;
  (void)error;
  stub_run_script_for_line_calls++;
  if (size > 0) memset(answer, 0, size);
  return kScriptEnded;
}
