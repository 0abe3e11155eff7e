#include <stdexcept>

#include "cli/program.h"

namespace plintera::driver {

int run_machine(const Options&) {
  throw std::runtime_error("Machine control is not in this build yet");
}

}  // namespace plintera::driver
