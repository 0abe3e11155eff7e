/*
 * Opens a raw pseudo-terminal pair whose master end the test drives, and starts a child that leads
 * its own session with a given terminal as its controlling terminal. PtyPair keeps both
 * descriptors: the slave stays open only so the pty survives until the driver opens slave_path(),
 * and the master is non-blocking so reads can drain it without hanging. SessionOnTerminal talks to
 * its child over two pipes: the child reports through one whether it took the terminal, and exits
 * once the parent closes the other.
 */
#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace plintera::testing {

namespace {

// Errors are ignored: a descriptor whose settings cannot be read keeps its old settings.
void make_raw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return;
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
}

}  // namespace

PtyPair::PtyPair() {
  char name[256] = {};
  // openpty fills name with the slave's path, which becomes slave_path_.
  if (openpty(&master_fd_, &slave_fd_, name, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  make_raw(master_fd_);
  make_raw(slave_fd_);
  fcntl(master_fd_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_fd_, F_SETFD, FD_CLOEXEC);
  // Only the master is non-blocking; read_master relies on read failing with EAGAIN to stop
  // draining.
  fcntl(master_fd_, F_SETFL, fcntl(master_fd_, F_GETFL) | O_NONBLOCK);
  slave_path_ = name;
}

PtyPair::~PtyPair() {
  close_master();
  close_slave();
}

void PtyPair::write_master(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // A return of 0, EAGAIN or EINTR means the pty buffer is full or the call was interrupted;
    // waiting up to 100 ms for POLLOUT before retrying keeps the loop from spinning.
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("pty master write failed");
    pollfd p{master_fd_, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
}

std::string PtyPair::read_master(std::chrono::milliseconds wait) {
  std::string out;
  if (master_fd_ < 0) return out;
  pollfd p{master_fd_, POLLIN, 0};
  // A time-out or poll error returns empty; once data arrives, the loop drains everything already
  // buffered until read returns 0 or fails with EAGAIN.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string PtyPair::read_master_exactly(std::size_t count, std::chrono::milliseconds wait) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (out.size() < count) {
    // The remaining time is recomputed each round so the total stays within wait; a round may
    // bring more than count bytes, and all of them are kept.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    out += read_master(left);
  }
  return out;
}

void PtyPair::close_master() {
  if (master_fd_ >= 0) ::close(master_fd_);
  master_fd_ = -1;
}

void PtyPair::close_slave() {
  if (slave_fd_ >= 0) ::close(slave_fd_);
  slave_fd_ = -1;
}

SessionOnTerminal::SessionOnTerminal(const std::string& path) {
  int ready[2] = {-1, -1};
  int release[2] = {-1, -1};
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls: the parent may have other threads.
    ::close(ready[0]);
    ::close(release[1]);
    const int terminal = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    // setsid makes the child a session leader with no controlling terminal, which TIOCSCTTY needs;
    // O_NOCTTY keeps open from taking the terminal earlier.
    const char result = ::setsid() >= 0 && terminal >= 0 && ::ioctl(terminal, TIOCSCTTY, 0) == 0 ? '1' : '0';
    if (::write(ready[1], &result, 1) != 1) ::_exit(1);
    char byte = 0;
    // Blocks until the parent closes the write end (read then returns 0), retrying only on EINTR.
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  pid_ = pid;
  release_fd_ = release[1];
  char result = '0';
  // A failed fork (pid < 0) or a child that died before writing counts as unreported.
  const bool reported = pid > 0 && ::read(ready[0], &result, 1) == 1;
  ::close(ready[0]);
  if (!reported || result != '1') {
    end();
    throw std::runtime_error("the child could not take the terminal as its controlling terminal");
  }
}

SessionOnTerminal::~SessionOnTerminal() {
  end();
}

// Closing release_fd_ is what lets the child exit, so it must come before waitpid, which would
// otherwise block forever.
void SessionOnTerminal::end() {
  if (release_fd_ >= 0) {
    ::close(release_fd_);
    release_fd_ = -1;
  }
  if (pid_ > 0) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

}  // namespace plintera::testing
