#include "toolpath/private_ca_adapter.h"

#include <stdexcept>

namespace plintera::driver {

ToolpathHttpAdapter make_private_ca_http_adapter(std::string, std::string, std::string) {
  throw std::invalid_argument("Private-CA toolpath transport is not available");
}

}  // namespace plintera::driver
