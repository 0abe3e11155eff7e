// The account validation request and its reply rule. A validator answers
// whether the account service accepts a token and, when the service names
// the user, returns the user id. Validators built here hold only immutable
// data and may be called from any thread; each call makes its own request.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plintera::platform {
class SocketReserve;
}  // namespace plintera::platform

namespace plintera::driver {

// Thrown by a validator whose check could not be made at all: this process
// had no descriptor (or memory) for the request, so the account service
// never saw the token. It is no refusal; the check may be made again.
class AuthCheckNotMade : public std::runtime_error {
 public:
  AuthCheckNotMade() : std::runtime_error("Account check not made") {}
};

// Asked while a check runs, at least every 20 ms: true once nobody waits for
// its answer any more (the connection closed), which ends the check at once
// as a refusal, so its worker is free for the next check.
using AuthAbandoned = std::function<bool()>;

// How the worker runs one check.
struct AuthCheckRun {
  AuthAbandoned abandoned;  // empty: never abandoned
  // The check of the machine owner's token, or of a sign-in of the driver's
  // own user that may be the owner's: it may not wait for a descriptor
  // behind other users' connections, and connects over a socket of the
  // reserve (AuthHttpSettings::reserve) when the process has none free, to
  // the address the reserve keeps for the service when the process has
  // none for looking its name up.
  bool kept = false;
};
using AuthValidator =
    std::function<bool(const std::string& token, std::string& user_id, const AuthCheckRun& run)>;

// One validation endpoint, split from an "https://" URL.
struct Endpoint {
  std::string host;  // as written in the URL (IPv6 literals keep their brackets)
  std::string path;  // "/" when the URL has none, then the "?query" when present
  std::uint16_t port = 443;
};

// Transport settings of the account check. The defaults are the product's;
// tests shorten them and trust a local CA through `ca_file`.
struct AuthHttpSettings {
  std::filesystem::path ca_file;  // empty: the system trust store
  std::chrono::milliseconds resolve{5000};
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds send{5000};
  std::chrono::milliseconds receive{5000};
  std::chrono::milliseconds body_deadline{20000};  // from the start of the request
  // The sockets kept checks connect over when the process has no descriptor
  // free, and the service's addresses they connect to when it has none for
  // the lookup; null: none (a kept check then waits for a descriptor as
  // others do).
  std::shared_ptr<platform::SocketReserve> reserve;
};

inline constexpr std::string_view kAuthUserAgent = "PlinteraNativeDriver/remote-auth";
inline constexpr std::size_t kMaxAuthReplyBytes = 65536;

// 9 to 2048 bytes, "https://" first, no "#", every byte 33..126. Throws
// std::invalid_argument "Remote authentication requires an HTTPS URL without
// fragments/control bytes".
void validate_endpoint_text(const std::string& url);

// validate_endpoint_text, then the split. Throws std::invalid_argument
// "Authentication endpoint must be an HTTPS host without embedded credentials"
// for an empty host, a bad or zero port, or any user information.
Endpoint parse_endpoint(const std::string& url);

// Checks the URL in both modes. With `bypass` the validator accepts every
// token and leaves the user id empty; otherwise it calls https_validate,
// with the settings' reserve for kept checks, and the trust store is read
// into memory now.
AuthValidator make_validator(std::string url, bool bypass, AuthHttpSettings settings = {});

// A validator returning `check(token)`, leaving the user id unchanged; it
// cannot be abandoned once it runs.
// Throws std::invalid_argument "Missing authentication validator" when empty.
AuthValidator adapt_validator(std::function<bool(const std::string&)> check);

// One HTTPS GET of the endpoint with "Authorization: <token>". True when the
// reply accepts the token (user_id set as accepts_auth_response sets it);
// false on every failure and once `abandoned` (when given) says true.
// Throws AuthCheckNotMade when the request could not leave this process
// (no descriptor for its connection or for looking the host up, and none of
// `reserve`, nor an address it keeps, when given), or,
// without `reserve`, is not sent while the process is short of descriptors
// (platform::short_of_descriptors), leaving the last ones to the server and
// the kept checks; nothing else. Never logs or prints the token.
bool https_validate(const Endpoint& endpoint, const std::string& token, std::string& user_id,
                    const AuthHttpSettings& settings = {}, const AuthAbandoned& abandoned = {},
                    platform::SocketReserve* reserve = nullptr);

// The reply rule: 2xx, a 1..65536-byte JSON object at most 16 deep whose
// "code" is the integer 200 and whose "data" is true, or an object with
// "active" true and a non-empty string "userId" (copied to *user_id).
// Clears *user_id first (when not null). Never throws.
bool accepts_auth_response(unsigned status, std::string_view body, std::string* user_id);

}  // namespace plintera::driver
