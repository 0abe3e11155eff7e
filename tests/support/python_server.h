// Runs a Python test server under /usr/bin/python3. The script must print
// its listening port on the first line of standard output. The server is
// stopped (SIGTERM, then reaped) when the object is destroyed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plintera::testing {

class PythonServer {
 public:
  // Throws std::runtime_error when the script does not report a port in 10 s.
  PythonServer(const std::string& script, const std::vector<std::string>& args);
  ~PythonServer();
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void stop();

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace plintera::testing
