// Account-token syntax, browser Origin classes and the screening of tokens
// that look like JSON Web Tokens. Stateless, bounded by their inputs, and
// safe to call from any thread. No signature is ever verified here: the
// JWT functions only read identity claims of a token the account service
// has already accepted.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace plintera::driver {

// Host of the web application and of the account and upload service. Their
// "https://" origins are Origin classes 2 and 3, and each carries an account
// validation endpoint under kAuthValidationPath.
inline constexpr std::string_view kWebApplicationHost = "app.plintera.com";
inline constexpr std::string_view kServiceHost = "accounts.plintera.com";
inline constexpr std::string_view kAuthValidationPath = "/api/auth/user/validate";

// Origin classes returned by classify_auth_origin.
inline constexpr int kOriginRefused = 0;
inline constexpr int kOriginNone = 1;
inline constexpr int kOriginWebApplication = 2;
inline constexpr int kOriginServiceHost = 3;  // also loopback pages

// 1 to 8192 bytes, each printable ASCII (32..126), not all spaces.
bool valid_auth_token(std::string_view token);

// 0 refused, 1 empty, 2 the web application's origin, 3 the service host's
// origin or an http(s) origin on localhost / 127.0.0.1 with an optional port.
// Exact, case-sensitive comparisons.
int classify_auth_origin(std::string_view origin);

// Canonical unpadded base64url: exactly one accepted text per byte string.
// Throws std::invalid_argument "Invalid JWT encoding" or "Noncanonical JWT encoding".
std::string decode_jwt_part(std::string_view part);

// The decoded part as a JSON object, nested at most 16 deep, with no key
// repeated inside any one object. Throws std::invalid_argument "Deep JWT JSON",
// "Invalid JWT JSON", "Ambiguous JWT JSON" or a decode_jwt_part message.
nlohmann::json jwt_object(std::string_view part);

// The compact JSON text '[iss, sub, aud]' of a JWT-shaped token (optionally
// behind "Bearer " or "bearer "), or "" when the token has no acceptable
// identity. Never throws.
std::string accepted_token_identity(std::string_view token);

}  // namespace plintera::driver
