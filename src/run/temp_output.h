// The temporary output of a run (a file, or in folder mode a folder, made beside the output's
// name): removed when a signal ends the run, and given the output's name at the end without
// replacing anything that took that name meanwhile.
#pragma once

#include <string>

namespace qvslim {

// From now until forget_on_signal(), SIGINT, SIGTERM and SIGHUP remove `path` (a file, or a
// folder with the folders and files in it) and then end the run with that signal. One path at a
// time; the handler uses system calls only.
void remove_on_signal(const std::string& path);
void forget_on_signal();

// Renames `from` (a file or a folder) to `to` only where nothing has the name `to`; 0, or the
// errno of the failure (EEXIST when something has it).
int rename_new(const std::string& from, const std::string& to);
// The same without renameat2(), as rename_new() does it on filesystems that lack RENAME_NOREPLACE.
int rename_new_without_renameat2(const std::string& from, const std::string& to);

// Test hook: with QVSHRINK_TEST_HOLD set in the environment, says "[qvshrink] holding before the
// rename" on standard error and waits until standard input ends, so that a test can signal the run
// or race another run against it at a known point, however fast the machine. Else nothing.
void test_hold_before_rename();

}  // namespace qvslim
