// Asynchronous checks of browser clients' account tokens. The main loop
// calls submit, poll and cancel; none of them ever blocks (the lock is only
// tried, cancel takes none). One worker thread validates the queued tokens
// one at a time, oldest submission first, outside the lock. Tokens are never
// written to any log or stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/auth_validation.h"

namespace plintera::driver {

struct RemoteAuthResult {
  std::uint64_t client_id = 0;
  bool accepted = false;
  // The account service's "userId"; or, when it accepted without one, the
  // token's identity text (accepted_token_identity); or empty.
  std::string user_id;
};

// True exactly for "true", "TRUE" and "True" (DRIVER_AUTH_BYPASS).
bool auth_bypass_enabled(std::string_view value);

class RemoteAuthService {
 public:
  // One check for every Origin class; clients without an Origin are allowed.
  // Throws std::invalid_argument "Missing authentication validator".
  explicit RemoteAuthService(std::function<bool(const std::string&)> validator);

  // The default validator for `url`, plus the validators of the web
  // application's and the service host's endpoints. `settings` is a test seam.
  // Throws the URL messages of make_validator before any thread exists.
  RemoteAuthService(std::string url, bool bypass, bool allow_originless, AuthHttpSettings settings = {});

  // Separate checks for Origin classes 2 and 3; everything else uses the
  // default. Throws "Missing authentication validator" (empty default) or
  // "Missing environment validator" (an empty class check).
  RemoteAuthService(std::function<bool(const std::string&)> default_check,
                    std::function<bool(const std::string&)> web_application_check,
                    std::function<bool(const std::string&)> service_host_check);

  // Stops the worker and joins it; a running check finishes first (bounded
  // by the transport's time-outs) and its result is dropped.
  ~RemoteAuthService();

  RemoteAuthService(const RemoteAuthService&) = delete;
  RemoteAuthService& operator=(const RemoteAuthService&) = delete;

  // Queues a check; false when refused (Origin, token syntax, busy lock,
  // stopping, client already in the table, all 16 slots in use).
  bool submit(std::uint64_t client, std::string token, std::string origin);

  // Finished checks in slot order; empty when none or the lock is busy.
  std::vector<RemoteAuthResult> poll();

  // The client's pending check is never reported. Lock-free.
  void cancel(std::uint64_t client);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::driver
