// Command line, start-up and shutdown.
#pragma once

namespace qvslim {

// Writes the version line "qvslim (quorvex v1.0.2)" to standard error.
void version(const char* exe);
// Writes the version line and the usage text to standard error; returns status for main.
int usage(int status);
// True when the output name leads to the regular file that is the input (ifile, or with nullptr
// standard input redirected from a file), by name, symbolic link or hard link (the same device and
// inode): opening the output would destroy the input. qvshrink asks the same.
bool output_is_input(const char* ifile, const char* ofile);
// The whole program: parses the options, opens the files, allocates the buffers and runs the
// stream pass. Returns the exit status.
int cli_main(int argc, char** argv);

}  // namespace qvslim
