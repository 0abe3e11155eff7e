// The screening of a browser client before and around its token check: the
// token syntax, the Origin classes, the identity read from a JWT-shaped
// token, and the rule that decides whether the account service's reply
// accepts the token (and which user id it names). The first byte picks the
// check; the rest is its input. Each answer is compared with what the rule
// allows, and nothing may throw but the documented refusals.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service/auth_token.h"
#include "service/auth_validation.h"

namespace {

namespace driver = plintera::driver;

[[noreturn]] void violated(const char* what) {
  std::fputs(what, stderr);
  std::fputs("\n", stderr);
  std::abort();
}

void token_syntax(std::string_view token) {
  bool printable = !token.empty() && token.size() <= 8192;
  bool blank = true;
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    printable = printable && byte >= 32 && byte <= 126;
    blank = blank && byte == ' ';
  }
  if (driver::valid_auth_token(token) != (printable && !blank)) violated("token syntax");
}

void origin_class(std::string_view origin) {
  const int kind = driver::classify_auth_origin(origin);
  if (kind < driver::kOriginRefused || kind > driver::kOriginServiceHost) violated("origin class range");
  if ((kind == driver::kOriginNone) != origin.empty()) violated("only an absent Origin is class 1");
  if (kind >= driver::kOriginWebApplication && origin.rfind("http", 0) != 0)
    violated("non-web origin accepted");
}

void token_identity(std::string_view token) {
  const std::string identity = driver::accepted_token_identity(token);
  if (identity.empty()) return;
  const auto value = nlohmann::json::parse(identity, nullptr, false);
  if (!value.is_array() || value.size() != 3) violated("identity is not [iss, sub, aud]");
  try {
    (void)driver::jwt_object(token.substr(0, token.find('.')));
  } catch (const std::invalid_argument&) {
  }
}

void account_reply(std::uint16_t status, std::string_view body) {
  std::string user_id = "stale";
  const bool accepted = driver::accepts_auth_response(status, body, &user_id);
  if (!accepted) {
    if (!user_id.empty()) violated("a refused reply names a user");
    return;
  }
  if (status < 200 || status > 299) violated("accepted a non-2xx reply");
  if (body.empty() || body.size() > driver::kMaxAuthReplyBytes) violated("accepted a reply of that size");
  const auto reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object() || !reply.contains("code") || reply["code"] != 200)
    violated("accepted without code 200");
  const auto& data = reply["data"];
  if (data == true) {
    if (!user_id.empty()) violated("data true names a user");
  } else if (!data.is_object() || data.value("active", false) != true || !data["userId"].is_string() ||
             data["userId"].get<std::string>() != user_id || user_id.empty()) {
    violated("accepted reply without an active user");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  switch (data[0] % 5) {
    case 0:
      token_syntax(rest);
      break;
    case 1:
      origin_class(rest);
      break;
    case 2:
      token_identity(rest);
      break;
    case 3:
      try {
        (void)driver::decode_jwt_part(rest);
      } catch (const std::invalid_argument&) {
      }
      break;
    default:
      account_reply(static_cast<std::uint16_t>((data[1] << 8) | data[2]), rest);
      break;
  }
  return 0;
}
