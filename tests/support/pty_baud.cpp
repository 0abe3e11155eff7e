// termios2 (any speed, BOTHER) comes from the kernel header; it cannot be
// mixed with <termios.h>, so this lives apart from pty_pair.cpp.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "support/pty_pair.h"

namespace plintera::testing {

std::uint32_t pty_slave_baud(int master_fd) {
  termios2 tio{};
  if (master_fd < 0 || ::ioctl(master_fd, TCGETS2, &tio) != 0) return 0;
  return tio.c_ispeed != 0 ? tio.c_ispeed : tio.c_ospeed;
}

bool set_pty_slave_baud(int master_fd, std::uint32_t baud) {
  termios2 tio{};
  if (master_fd < 0 || ::ioctl(master_fd, TCGETS2, &tio) != 0) return false;
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  return ::ioctl(master_fd, TCSETS2, &tio) == 0;
}

}  // namespace plintera::testing
