/*
 * Wraps one shared PrivateCaTransport in a ToolpathHttpAdapter that copies each request's fields
 * into a PrivateCaRequest and the reply into a ToolpathHttpResponse.
 */
#include "toolpath/private_ca_adapter.h"

#include <memory>

#include "toolpath/private_ca_http.h"

namespace plintera::driver {

ToolpathHttpAdapter make_private_ca_http_adapter(std::string url, std::string api_key, std::string ca_file) {
  auto transport = std::make_shared<const PrivateCaTransport>(url, std::move(api_key), ca_file);
  return [transport](ToolpathHttpRequest request, const std::function<bool()>& cancelled) {
    // The views point into `request`, which lives until exchange returns.
    PrivateCaReply reply = transport->exchange(
        {request.method, request.path, request.body, request.response_limit, request.user_token,
         request.trace_id, request.content_type, request.client_lease},
        cancelled);
    return ToolpathHttpResponse{reply.status, std::move(reply.body)};
  };
}

}  // namespace plintera::driver
