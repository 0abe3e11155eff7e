// The private-CA transport of the toolpath client: strict HTTP/1.1 over TLS
// 1.2 to a toolpath service on this computer (localhost, 127.0.0.1 or ::1)
// whose certificate must chain to the configured CA file and to nothing else.
// One connection per request ("Connection: close"); responses must be framed
// by Content-Length. The request writer and the response reader are exposed
// for tests and the fuzz target; callers use PrivateCaTransport.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace plintera::platform {
class PrivateCaTrustStore;
}

namespace plintera::driver {

// The checked origin of a private-CA endpoint.
struct PrivateCaOrigin {
  std::string host;       // "localhost", "127.0.0.1" or "::1" (no brackets)
  std::string authority;  // Host header value, always with the port: "[::1]:9443"
  std::uint16_t port = 443;
  bool ipv6 = false;
};

// Splits an "https://" origin (optionally ending in "/"). Throws
// std::invalid_argument "Invalid private-CA endpoint" (over 2,048 bytes or a
// byte outside 0x21-0x7E), "Private CA requires an HTTPS origin" (another
// scheme, credentials, query, fragment, port 0 or an unsplittable authority),
// "Private CA transport is limited to localhost/127.0.0.1/::1" (compared
// case-sensitively) and "Toolpath endpoint must be an origin without a base path".
PrivateCaOrigin parse_private_ca_origin(std::string_view url);

// The fields of one toolpath HTTP request that this transport reads; the
// views must stay valid for the exchange.
struct PrivateCaRequest {
  std::string_view method;
  std::string_view path;
  std::string_view body;
  std::uint64_t response_limit = 0;
  std::string_view user_token;
  std::string_view trace_id;
  std::string_view content_type;  // "" (JSON) or "application/octet-stream"
  bool client_lease = false;
};

struct PrivateCaReply {
  int status = 0;
  std::string body;
};

// Checks made before connecting. Throws std::invalid_argument "Unsupported
// HTTP method", "Invalid toolpath relative URL", "Toolpath HTTP size limit
// exceeded".
void check_private_ca_target(const PrivateCaRequest& request);

// The request head (checked after connecting, before any byte is sent):
// request line, Host, Connection, Accept, Content-Type, Content-Length, then
// Authorization, X-Toolpath-Trace and X-Toolpath-Client-Lease when they apply.
// Throws std::invalid_argument "Invalid toolpath content type", "Invalid
// account authorization header", "Invalid trace header".
std::string private_ca_request_head(const PrivateCaRequest& request, std::string_view authority,
                                    std::string_view api_key);

// Reads one response from decrypted bytes fed in arrival order: a header
// block of at most 32,768 bytes (49,152 gathered), a status line
// "HTTP/1.x NNN", unique header names in any case, no transfer or content
// coding, and exactly Content-Length (at most `response_limit`) body bytes.
// Every refusal is a std::runtime_error with its fixed message. One thread.
class PrivateCaResponseReader {
 public:
  explicit PrivateCaResponseReader(std::uint64_t response_limit) : response_limit_(response_limit) {}

  // Takes the next bytes; returns true once the body is complete, after
  // which nothing more may be given.
  bool add(std::string_view bytes);

  int status() const { return status_; }
  // Lower-cased names to trimmed values.
  const std::map<std::string, std::string>& headers() const { return headers_; }
  std::string& body() { return body_; }

 private:
  void parse_head(std::size_t head_size);

  std::uint64_t response_limit_;
  std::string head_;  // bytes gathered until the blank line is found
  bool head_done_ = false;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
  std::uint64_t body_length_ = 0;
  std::string body_;
};

// The trust context and the exchange. Built once (at the toolpath client's
// start-up), then only read: exchanges may run on several threads at once.
class PrivateCaTransport {
 public:
  // Checks the origin (parse_private_ca_origin), the API key (at most 8,192
  // bytes of 0x21-0x7E, may be empty: else std::invalid_argument "Invalid
  // toolpath API key") and loads the CA file (platform::PrivateCaTrustStore,
  // its exceptions unchanged).
  PrivateCaTransport(const std::string& url, std::string api_key, const std::string& ca_file);
  ~PrivateCaTransport();
  PrivateCaTransport(const PrivateCaTransport&) = delete;
  PrivateCaTransport& operator=(const PrivateCaTransport&) = delete;

  const PrivateCaOrigin& origin() const { return origin_; }

  // One request on a fresh connection that lives at most 180 s with a body,
  // 30 s without; returns every status unchanged with the whole body. Throws
  // std::invalid_argument for refused requests and std::runtime_error for
  // transport, TLS and protocol failures, cancellation and time-outs.
  PrivateCaReply exchange(const PrivateCaRequest& request, const std::function<bool()>& cancelled,
                          const platform::Clock& clock = platform::steady_clock()) const;

 private:
  PrivateCaOrigin origin_;
  std::string api_key_;
  std::unique_ptr<platform::PrivateCaTrustStore> store_;
};

}  // namespace plintera::driver
