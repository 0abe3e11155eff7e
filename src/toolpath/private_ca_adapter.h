// The private-CA loopback HTTPS transport of the toolpath client, chosen when
// a CA file is configured (see toolpath/private_ca_http.h for its rules).
#pragma once

#include <string>

#include "toolpath/toolpath_service.h"

namespace plintera::driver {

// Builds the shared trust context once from the endpoint origin, the API key
// and the CA file (its exceptions pass through and no adapter is made). Every
// copy of the adapter shares that context; each call performs one exchange on
// a connection of its own, so calls may overlap on several threads.
ToolpathHttpAdapter make_private_ca_http_adapter(std::string url, std::string api_key, std::string ca_file);

}  // namespace plintera::driver
