/*
 * Starts a Python script as a child with its standard output on a pipe and reads the first line as
 * the port; stop sends SIGTERM and reaps the child, both from a failed constructor and from the
 * destructor.
 */
#include "support/python_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

namespace plintera::testing {

PythonServer::PythonServer(const std::string& script, const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_text{"/usr/bin/python3", script};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv is built before fork so the child only has to call dup2, close, execv and _exit.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    // Exit status 127 when exec fails; the pipe then closes, read returns 0 and the constructor
    // throws.
    _exit(127);
  }
  close(out[1]);
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // The 10 s poll applies to each chunk read, not to the whole line.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
    char buffer[64];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  const auto end = line.find('\n');
  unsigned value = 0;
  // A first line of "8080" gives 8080; no newline, no leading digits, 0 or more than 65535 stops
  // the child and throws.
  if (end == std::string::npos || std::from_chars(line.data(), line.data() + end, value).ec != std::errc() ||
      value == 0 || value > 65535) {
    stop();
    throw std::runtime_error("Python test server did not start: " + script);
  }
  port_ = static_cast<std::uint16_t>(value);
}

PythonServer::~PythonServer() {
  stop();
}

void PythonServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

}  // namespace plintera::testing
