/*
 * Wraps POSIX and Linux calls for process-wide facts: ignoring SIGPIPE, process, thread and
 * effective user ids narrowed to 32 bits, and the running executable's folder read from
 * /proc/self/exe.
 */
#include "platform/process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace plintera::platform {

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

std::uint32_t process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t thread_id() {
  // The kernel thread id from the gettid syscall differs per thread, unlike getpid.
  return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

std::uint32_t effective_user_id() {
  return static_cast<std::uint32_t>(::geteuid());
}

std::filesystem::path executable_folder() {
  std::error_code ec;
  // The error_code overload lets a failure surface as std::runtime_error rather than
  // filesystem_error.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    throw std::runtime_error("Cannot locate the executable's folder");
  }
  return exe.parent_path();
}

}  // namespace plintera::platform
