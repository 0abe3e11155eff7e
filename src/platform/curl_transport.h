// One HTTP/1.1 exchange over libcurl, for the toolpath transport. Each call
// owns its handles, so any thread may call `curl_exchange` at any time.
//
// Guarantees: redirects never followed; no cookies, netrc or authentication
// negotiation; peer and host verification on; never a proxy (the environment's
// included); no "Expect: 100-continue"; the only headers are Host, User-Agent,
// Content-Length for a request with a body (or `force_length`), and the
// caller's lines (curl's own Accept and form Content-Type are removed);
// verbose output is never on, so header values never reach a log. The
// response body is capped while it arrives. The watch runs at least every
// 20 ms, so a caller can abort promptly by throwing from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plintera::platform {

struct CurlRequest {
  std::string method;  // GET, POST, PUT or DELETE
  std::string url;     // complete http:// or https:// URL
  std::vector<std::string> headers;  // complete "Name: value" lines
  std::string body;
  bool force_length = false;  // send "Content-Length: 0" for an empty body
  std::string user_agent;
  std::uint64_t response_limit = 0;
  std::chrono::milliseconds connect_timeout{0};  // resolve and connect, 0: none
  std::chrono::seconds stall_timeout{0};         // no byte moved for this long, 0: none
  std::string ca_file;  // empty: the system's trust store
};

struct CurlProgress {
  bool connected = false;          // the request is about to go out
  std::uint64_t body_sent = 0;
  bool headers_complete = false;   // the final response's headers have arrived
};

// Throws to abort the exchange; the exception leaves `curl_exchange` as it is.
using CurlWatch = std::function<void(const CurlProgress&)>;

// A transfer failure; `code()` is libcurl's error number. what(): "curl <n>".
class CurlError : public std::runtime_error {
 public:
  explicit CurlError(int code);
  int code() const { return code_; }
  static constexpr int kPeerVerificationFailed = 60;

 private:
  int code_;
};

// The response body crossed the limit; thrown when the crossing piece arrives.
class CurlResponseTooLarge : public std::runtime_error {
 public:
  CurlResponseTooLarge() : std::runtime_error("HTTP response exceeds size limit") {}
};

struct CurlResponse {
  int status = 0;
  std::string body;
};

CurlResponse curl_exchange(const CurlRequest& request, const CurlWatch& watch);

}  // namespace plintera::platform
