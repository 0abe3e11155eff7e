// The toolpath transport over the platform's HttpClient (libcurl): one complete
// request per call, stage deadlines that scale with the upload, the caller's
// cancellation polled every 20 ms, and a bounded reply. The adapter holds
// only the endpoint and the key; calls may overlap on any threads.
#pragma once

#include <chrono>
#include <string>

#include "platform/clock.h"
#include "toolpath/toolpath_endpoint.h"
#include "toolpath/toolpath_service.h"

namespace plintera::driver::toolpath {

// Stage deadlines of one exchange; tests shorten them.
struct CurlStageLimits {
  std::chrono::milliseconds send{30000};         // until the request goes out
  std::chrono::milliseconds write_stall{30000};  // per 64 KiB piece of the body
  std::chrono::milliseconds response{30000};     // headers and whole body, no upload
  std::chrono::milliseconds response_after_upload{60000};
};

struct CurlAdapterOptions {
  CurlStageLimits limits;
  std::string ca_file;                     // test seam: trust only this PEM file instead of the system store
  const platform::Clock* clock = nullptr;  // null: the steady clock
};

// Messages: "Toolpath generation cancelled"; "Toolpath HTTP timeout at
// stage=..."; "Toolpath HTTP request failed (curl <n>)"; "HTTPS certificate
// verification failed (curl 60)"; "Toolpath HTTP request is too large";
// "Toolpath HTTP response exceeds size limit" (std::runtime_error); and
// "Invalid toolpath content type", "Invalid account authorization header",
// "Invalid trace header" (std::invalid_argument, nothing sent).
ToolpathHttpAdapter make_curl_toolpath_adapter(Endpoint endpoint, std::string api_key,
                                               CurlAdapterOptions options = {});

// Whole seconds S of an upload of `bytes`: 60 plus one per started 64 KiB,
// within 180 and 1800.
long long upload_deadline_seconds(std::uint64_t bytes);

}  // namespace plintera::driver::toolpath
