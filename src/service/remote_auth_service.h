// Asynchronous checks of browser clients' account tokens. The main loop
// calls submit, poll and cancel; none of them ever blocks (the lock is only
// tried, cancel takes none). Worker threads validate the queued tokens,
// several at once, each taking the oldest submission waiting, outside the
// lock: a slow or refused check of one client never makes another's wait
// behind it. Tokens are never written to any log or stream.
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

// Checks that run at once by default. One of them is kept for the checks of
// the machine owner's known token (see submit). A worker beside them is
// kept for tokens that name the machine owner's account.
inline constexpr std::size_t kAuthChecksAtOnce = 8;

// Which workers a check may take.
enum class AuthCheckPlace : std::uint8_t {
  // All workers but the kept ones.
  shared,
  // The worker kept for sign-ins that may be the machine owner's own from
  // its desktop, one such check at a time, in the order they came. The
  // caller places here only tokens from connections of the local user the
  // driver runs as (which no other local user can open) that may be of the
  // owner's account, and these checks never take the owner's known token's
  // worker nor a shared one, so they delay only each other.
  account,
  // The machine owner's known token (and, while the machine has no owner,
  // the sign-ins of the local user the driver runs as): any worker, the one
  // kept for it included.
  owner,
};

// True exactly for "true", "TRUE" and "True" (DRIVER_AUTH_BYPASS).
bool auth_bypass_enabled(std::string_view value);

class RemoteAuthService {
 public:
  // One check for every Origin class; clients without an Origin are allowed.
  // `checks_at_once` workers (at least 2) run the shared checks and the
  // owner's, and one more the account checks (see submit). Throws
  // std::invalid_argument "Missing authentication validator".
  explicit RemoteAuthService(std::function<bool(const std::string&)> validator,
                             std::size_t checks_at_once = kAuthChecksAtOnce);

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

  // Stops the workers and joins them; running checks finish first (bounded
  // by the transport's time-outs) and their results are dropped.
  ~RemoteAuthService();

  RemoteAuthService(const RemoteAuthService&) = delete;
  RemoteAuthService& operator=(const RemoteAuthService&) = delete;

  // Queues a check; false when refused (Origin, token syntax, busy lock,
  // stopping, client already in the table, all 16 slots in use). Shared
  // checks run on `checks_at_once` - 1 workers at most (on one when there is
  // only one), counting those still running for a client that has gone. An
  // `owner` check (the machine owner's token) always finds a worker free or
  // busy with another owner check, and an `account` check one free or busy
  // with an account or owner check, however many shared ones wait, so the
  // answer comes within one check time of those before it in its place.
  bool submit(std::uint64_t client, std::string token, std::string origin,
              AuthCheckPlace place = AuthCheckPlace::shared);
  bool submit(std::uint64_t client, std::string token, std::string origin, bool kept) {
    return submit(client, std::move(token), std::move(origin),
                  kept ? AuthCheckPlace::owner : AuthCheckPlace::shared);
  }

  // A check its validator could not make (AuthCheckNotMade: nothing reached
  // the account service) is no refusal: it keeps its worker and is made
  // again every 20 ms until it is made or cancelled.
  //
  // Finished checks in slot order; empty when none or the lock is busy.
  std::vector<RemoteAuthResult> poll();

  // The client's pending check is never reported, and an account request it
  // has running is abandoned within 20 ms, so its worker takes the next
  // check at once. Lock-free.
  void cancel(std::uint64_t client);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::driver
