#include "platform/console.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace plintera::platform {

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the interrupt flag is set from a signal handler");
// The eventfd that becomes readable with the flag; -1 until the first
// InterruptHandler made it. It lives until the process ends.
std::atomic<int> g_wakeup{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the wake-up descriptor is read from a signal handler");

// Async-signal-safe: one write to an eventfd.
void signal_wakeup() noexcept {
  const int descriptor = g_wakeup.load(std::memory_order_relaxed);
  if (descriptor < 0) return;
  const std::uint64_t one = 1;
  const int saved = errno;
  [[maybe_unused]] const ssize_t written = ::write(descriptor, &one, sizeof one);
  errno = saved;
}

// Empties the eventfd, so that it is readable again only after a new interrupt.
void drain_wakeup() noexcept {
  const int descriptor = g_wakeup.load(std::memory_order_relaxed);
  if (descriptor < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t read = ::read(descriptor, &count, sizeof count);
}

extern "C" void on_interrupt_signal(int) {
  g_interrupted.store(true, std::memory_order_relaxed);
  signal_wakeup();
}

constexpr const char* kInputUnavailable = "Console input is unavailable";

}  // namespace

bool valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
      value = (value << 6) | (next & 0x3Fu);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool interrupted() noexcept {
  return g_interrupted.load(std::memory_order_relaxed);
}

void set_interrupted() noexcept {
  g_interrupted.store(true, std::memory_order_relaxed);
  signal_wakeup();
}

int interrupt_wakeup_descriptor() noexcept {
  return g_wakeup.load(std::memory_order_relaxed);
}

// SIGINT is Ctrl-C; SIGQUIT is the terminal's quit key (Ctrl-\), the
// counterpart of Ctrl-Break; SIGTERM is a polite stop from outside.
constexpr int kInterruptSignals[] = {SIGINT, SIGQUIT, SIGTERM};
constexpr std::size_t kSignalCount = sizeof kInterruptSignals / sizeof kInterruptSignals[0];

struct InterruptHandler::Saved {
  struct sigaction previous[kSignalCount] {};
  struct sigaction suspend {};
};

InterruptHandler::InterruptHandler() : saved_(std::make_unique<Saved>()) {
  if (g_wakeup.load(std::memory_order_relaxed) < 0) {
    // Without it a blocked wait notices an interrupt only when the signal
    // happens to land on the waiting thread; the flag alone still works.
    g_wakeup.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), std::memory_order_relaxed);
  }
  g_interrupted.store(false, std::memory_order_relaxed);
  drain_wakeup();
  struct sigaction action {};
  action.sa_handler = on_interrupt_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call returns EINTR and the loop sees the flag.
  action.sa_flags = 0;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (::sigaction(kInterruptSignals[i], &action, &saved_->previous[i]) != 0) {
      while (i-- > 0) ::sigaction(kInterruptSignals[i], &saved_->previous[i], nullptr);
      throw std::runtime_error("Unable to install Ctrl-C handler");
    }
  }
  // The terminal's suspend key (Ctrl-Z) would stop the process while it
  // streams to the machine, leaving the machine starved mid-cut with its
  // spindle on; during a machine session it does nothing.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGTSTP, &ignore, &saved_->suspend);
}

InterruptHandler::~InterruptHandler() {
  ::sigaction(SIGTSTP, &saved_->suspend, nullptr);
  for (std::size_t i = kSignalCount; i-- > 0;)
    ::sigaction(kInterruptSignals[i], &saved_->previous[i], nullptr);
}

bool stdin_is_terminal() noexcept {
  return ::isatty(STDIN_FILENO) == 1;
}

struct TerminalKeyInput::Saved {
  termios settings{};
};

TerminalKeyInput::TerminalKeyInput() : saved_(std::make_unique<Saved>()) {
  if (::tcgetattr(STDIN_FILENO, &saved_->settings) != 0) throw std::runtime_error(kInputUnavailable);
  termios keys = saved_->settings;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keys.c_lflag |= ISIG;
  // VMIN 0 and VTIME 0: a read returns at once with what is pending. The
  // descriptor itself stays blocking, since standard output may share it.
  keys.c_cc[VMIN] = 0;
  keys.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) throw std::runtime_error(kInputUnavailable);
}

TerminalKeyInput::~TerminalKeyInput() {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->settings);
}

std::size_t TerminalKeyInput::read(unsigned char* buffer, std::size_t size) {
  if (size == 0) return 0;
  pollfd input{STDIN_FILENO, POLLIN, 0};
  const int ready = ::poll(&input, 1, 0);
  if (ready < 0) {
    if (errno == EINTR) return 0;
    throw std::runtime_error(kInputUnavailable);
  }
  if (ready == 0) return 0;
  if ((input.revents & POLLIN) == 0) throw std::runtime_error(kInputUnavailable);  // hang-up or error
  const ssize_t count = ::read(STDIN_FILENO, buffer, size);
  if (count < 0) {
    if (errno == EINTR || errno == EAGAIN) return 0;
    throw std::runtime_error(kInputUnavailable);
  }
  if (count == 0) throw std::runtime_error(kInputUnavailable);  // readable yet empty: input ended
  return static_cast<std::size_t>(count);
}

}  // namespace plintera::platform
