// The URL constructor: checks the endpoint and the key, then picks the transport.
#include <stdexcept>

#include "toolpath/curl_toolpath_adapter.h"
#include "toolpath/private_ca_adapter.h"
#include "toolpath/toolpath_endpoint.h"
#include "toolpath/toolpath_service.h"
#include "toolpath/toolpath_service_impl.h"

namespace plintera::driver {

namespace {

// Runs as the delegating constructor's argument, so an invalid URL or key throws before any thread
// starts.
ToolpathHttpAdapter choose_transport(const std::string& url, const std::string& api_key,
                                     const std::string& ca_file) {
  toolpath::Endpoint endpoint = toolpath::parse_endpoint(url);
  toolpath::check_api_key(api_key);
  if (!ca_file.empty()) {
    // A private CA is accepted only with an HTTPS endpoint.
    if (!endpoint.secure) throw std::invalid_argument("A private CA requires an HTTPS toolpath endpoint");
    return make_private_ca_http_adapter(url, api_key, ca_file);
  }
  return toolpath::make_curl_toolpath_adapter(std::move(endpoint), api_key);
}

}  // namespace

// Delegates with reserve_protocol true and default options, so the steady clock and std::thread
// are used.
ToolpathService::ToolpathService(std::string url, std::string api_key, std::string ca_file)
    : ToolpathService(choose_transport(url, api_key, ca_file), true) {}

}  // namespace plintera::driver
