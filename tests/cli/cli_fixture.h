// Test helpers of the command line: the message of a refused call, and the
// built program run as a child process with its output captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace plintera::driver::testing {

// The message of the exception `call` throws ("" when none); checks the type
// when one is given.
template <typename Exception = void>
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    if constexpr (!std::is_void_v<Exception>) {
      if (dynamic_cast<const Exception*>(&e) == nullptr)
        ADD_FAILURE() << "unexpected exception type: " << e.what();
    }
    return e.what();
  }
  return "";
}

// A fresh private folder per test, removed afterwards.
class ScratchFolder : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const { return temp_.entries(); }
  static std::string read(const std::filesystem::path& file) {
    return plintera::testing::TempFolder::read(file);
  }
  static void write(const std::filesystem::path& file, const std::string& bytes) {
    plintera::testing::TempFolder::write(file, bytes);
  }

  plintera::testing::TempFolder temp_;
  const std::filesystem::path& folder_ = temp_.path();
};

// The program as a child process. Standard output and error are pipes, or,
// with `terminal`, standard input and output are one pseudo-terminal (error
// stays a pipe). The child has the test's own environment without any
// setting the driver reads, plus the NAME=value entries of `environment`.
class DriverProcess {
 public:
  struct Result {
    int exit_code = -1;
    std::string out;
    std::string err;
  };

  explicit DriverProcess(const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {}, bool terminal = false);
  ~DriverProcess();  // kills a child that is still running
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  // Collects output until standard output holds `text` at or after offset
  // `from`, or `wait` passed.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds wait, std::size_t from = 0);
  void send_signal(int signal);
  // Bytes to the terminal (terminal mode only).
  void type(const std::string& bytes);
  // Collects the rest of the output and the exit code.
  Result finish(std::chrono::milliseconds wait = std::chrono::seconds(20));

  const std::string& out() const { return result_.out; }
  // The terminal's local-mode flags (c_lflag), readable also after the end.
  unsigned terminal_local_flags() const;

 private:
  void pump(std::chrono::milliseconds wait);

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int terminal_fd_ = -1;  // a second master descriptor, kept to the end
  bool terminal_ = false;
  Result result_;
};

// Runs the program to its end.
DriverProcess::Result run_driver(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment = {});

// Plants `count` diagnostics session folders "serial-session-<1000+i>-9" in
// `logs`, each a minute newer than the one before, and a foreign folder
// "mine" that the retention must leave alone.
void plant_diagnostics_sessions(const std::filesystem::path& logs, int count);
// The diagnostics session folders in `logs`.
std::size_t diagnostics_sessions(const std::filesystem::path& logs);

}  // namespace plintera::driver::testing
