// The private-CA loopback HTTPS transport of the toolpath client, chosen when
// a CA file is configured. Built separately; until then every construction
// with a CA file is refused.
#pragma once

#include <string>

#include "toolpath/toolpath_service.h"

namespace plintera::driver {

ToolpathHttpAdapter make_private_ca_http_adapter(std::string url, std::string api_key, std::string ca_file);

}  // namespace plintera::driver
