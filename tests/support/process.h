// Runs a program as a child process (fork and exec, no shell) and captures what it does.
#pragma once

#include <string>
#include <vector>

namespace qvslim {

struct RunOptions {
  std::string input;                 // bytes written to the child's standard input, then closed
  const char* input_file = nullptr;  // when set, standard input is this file and `input` is unused
  size_t piece = 0;                  // when > 0, the input is written in pieces of this many bytes
  int pause_us = 0;                  // pause after each piece
  int timeout_s = 300;               // the child is killed after this long (a hang, never a pass)
};

struct RunResult {
  int status = -1;  // exit status; 128 + signal number when the child was killed by a signal
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (a path, not searched for) with the arguments argv.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& opt = {});

// A new empty directory below the test temporary directory.
std::string make_temp_dir();
// Whole-file helpers; read_file gives "" for a file that cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);

}  // namespace qvslim
