/*
 * Starts the driver binary as a child process and collects what it writes without blocking. The
 * constructor forks and execs the child. It leaves the parent with one read descriptor for
 * standard output, which is the pseudo-terminal master in terminal mode, and one for standard
 * error. pump polls both, appends any bytes to the shared result and closes each descriptor when
 * its stream ends. wait_for_output and finish call pump in a loop against a deadline; finish also
 * reaps the child and records its exit code. The destructor kills and reaps a child that finish
 * has not reaped.
 */
#include "cli/cli_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/scoped_environment.h"
#include "support/source_tree.h"

namespace plintera::driver::testing {

DriverProcess::DriverProcess(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment, bool terminal)
    : terminal_(terminal) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int master = -1;
  int slave = -1;
  // The error pipe is made in both modes because standard error stays a pipe even with a terminal.
  // O_CLOEXEC keeps the parent's ends out of the executed program, and dup2 onto descriptor 2
  // gives the child a copy without that flag.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (terminal) {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args = {plintera::testing::binary_path("plintera-driver")};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env = plintera::testing::driver_environment(environment);
  // argv and envp point into the strings of args and env, so those vectors must stay alive until
  // execve. They are built before fork so that the child does not need to allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (terminal) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
    } else {
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
      ::dup2(out_pipe[1], 1);
    }
    ::dup2(err_pipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  err_fd_ = err_pipe[0];
  if (terminal) {
    ::close(slave);
    // The duplicate master lets terminal_local_flags read the terminal settings even after pump
    // has closed out_fd_ at the end of output. type writes through out_fd_, so typing only works
    // while output is still open.
    terminal_fd_ = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
    out_fd_ = master;
  } else {
    ::close(out_pipe[1]);
    out_fd_ = out_pipe[0];
  }
}

DriverProcess::~DriverProcess() {
  // finish sets pid_ to -1 once it has reaped the child, so this kill only reaches a child that is
  // still running or not yet reaped.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  if (terminal_fd_ >= 0) ::close(terminal_fd_);
}

unsigned DriverProcess::terminal_local_flags() const {
  termios settings{};
  if (terminal_fd_ < 0 || ::tcgetattr(terminal_fd_, &settings) != 0) return 0;
  return settings.c_lflag;
}

void DriverProcess::pump(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // A timeout or a poll error returns with nothing read. wait becomes the poll timeout in whole
  // milliseconds.
  if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    int& fd = i == 0 ? out_fd_ : err_fd_;
    if (fd < 0 || fds[i].revents == 0) continue;
    // At most one read of 4096 bytes per ready descriptor per call, so callers loop until the
    // stream is drained.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(fd);  // closed pipe, or a pty whose last slave closed (EIO)
      fd = -1;
    }
  }
}

bool DriverProcess::wait_for_output(const std::string& text, std::chrono::milliseconds wait,
                                    std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (result_.out.find(text, from) == std::string::npos) {
    const auto now = std::chrono::steady_clock::now();
    // Gives up early once both streams have closed, since no more output can arrive.
    if (now >= deadline || (out_fd_ < 0 && err_fd_ < 0)) return false;
    // duration_cast truncates, so with 0.4 ms left the timeout would be 0. The extra millisecond
    // keeps poll waiting instead of spinning.
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
         std::chrono::milliseconds(1));
  }
  return true;
}

void DriverProcess::send_signal(int signal) {
  ::kill(pid_, signal);
}

void DriverProcess::type(const std::string& bytes) {
  if (::write(out_fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ADD_FAILURE() << "typing failed";
  }
}

DriverProcess::Result DriverProcess::finish(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pump(std::chrono::milliseconds(20));
    // WNOHANG lets pumping continue while the child runs, so the child never stalls on a full pipe
    // while the parent waits for it.
    if (!exited && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited = true;
      pid_ = -1;
    }
    // Pipes end at EOF; a terminal reports EIO once the child is gone.
    if (exited && out_fd_ < 0 && err_fd_ < 0) break;
  }
  if (!exited) {
    ADD_FAILURE() << "the program did not end in time; output so far:\n" << result_.out << result_.err;
    return result_;
  }
  // A child ended by a signal reports 128 plus the signal number, so SIGKILL gives 137. A failed
  // execve exits with 127.
  result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result_;
}

void plant_diagnostics_sessions(const std::filesystem::path& logs, int count) {
  const auto now = std::filesystem::file_time_type::clock::now();
  for (int i = 0; i < count; ++i) {
    // With count 3, folders 1000, 1001 and 1002 get times 3, 2 and 1 minutes before now, so a
    // higher number is newer.
    const auto session = logs / ("serial-session-" + std::to_string(1000 + i) + "-9");
    std::filesystem::create_directories(session);
    std::filesystem::last_write_time(session, now - std::chrono::minutes(count - i));
  }
  std::filesystem::create_directories(logs / "mine");
}

std::size_t diagnostics_sessions(const std::filesystem::path& logs) {
  std::size_t sessions = 0;
  for (const auto& entry : std::filesystem::directory_iterator(logs))
    if (entry.path().filename().string().starts_with("serial-session-")) ++sessions;
  return sessions;
}

DriverProcess::Result run_driver(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment) {
  DriverProcess process(arguments, environment);
  return process.finish();
}

}  // namespace plintera::driver::testing
