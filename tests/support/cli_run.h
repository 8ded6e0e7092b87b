// Runs the vellumix binary (named by $VELLUMIX_BIN) as a user would: with
// stdin from /dev/null and the output in files, or on a pseudo-terminal
// that answers its questions.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct CliRun {
  int status;            // exit code, or 128 + signal
  std::string out, err;  // on a terminal both streams arrive in out
};

std::string Binary();
std::string Slurp(const std::string& path);

// Starts vellumix with args, stdin from /dev/null (or the file input),
// output to files; with a file size limit, writes past it fail as on a full
// disk.
pid_t Start(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            rlim_t fileSizeLimit = RLIM_INFINITY, const std::string& input = "/dev/null");
CliRun Finish(pid_t pid, const std::string& out, const std::string& err);

// Runs vellumix on a new pseudo-terminal in the current folder, typing
// input there (line by line, each once the program shows a "[y/N] "
// question or a "password: " prompt), and returns what the terminal
// showed. The terminal does not echo, unless echo is set. atQuestion, when
// given, is called with the program's process id at each question, before
// it is answered, while the program waits for the answer.
// columns, when not 0, is the terminal's width (as a resized window sets it).
CliRun RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& input, bool echo = false,
                     const std::function<void(pid_t)>& atQuestion = nullptr, unsigned short columns = 0);
