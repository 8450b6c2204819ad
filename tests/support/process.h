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
  bool output_closed = false;        // standard output is a pipe whose reader has gone
  std::string cwd = "";              // the child's working directory, when set
};

struct RunResult {
  int status = -1;  // exit status; 128 + signal number when the child was killed by a signal
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (a path, not searched for) with the arguments argv.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& opt = {});

// A child that a test stops at a known point: started with extra environment variables, its
// standard input open until release(), its standard error read as it comes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // env: "NAME=value" entries added to this process's environment.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  // Reads standard error until it holds `text` (true), or the child closes it (false); a child
  // that does neither in timeout_s is a hang, killed.
  bool wait_for(const std::string& text, int timeout_s = 300);
  void signal(int sig);
  void release();    // closes the child's standard input
  RunResult wait();  // reads the rest of its output and waits for it to end
  ~Child();

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  RunResult res_;
};

// A new empty directory below the test temporary directory.
std::string make_temp_dir();
// Whole-file helpers; read_file gives "" for a file that cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);

}  // namespace qvslim
