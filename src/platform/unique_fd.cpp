/*
 * Closes the owned descriptor in one of two ways: close_now reports close's errno, while reset
 * ignores it and takes the new descriptor.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace plintera::platform {

int UniqueFd::close_now() {
  const int fd = std::exchange(fd_, -1);
  // EINTR counts as success, and the descriptor is not closed a second time.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return errno;
  }
  return 0;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace plintera::platform
