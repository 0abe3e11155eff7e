/*
 * Screens account tokens and browser Origin values, and reads the identity claims of tokens shaped
 * like JSON Web Tokens without checking any signature. accepted_token_identity hands a token to
 * identity_of, which splits it at its two dots, decodes each part with decode_jwt_part and turns
 * header and payload into objects with jwt_object. jwt_object has screen_json_brackets judge
 * nesting first, then parses with a DuplicateKeyGuard callback that refuses repeated keys. Any
 * exception on that path becomes an empty identity.
 */
#include "service/auth_token.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "service/json_screen.h"

namespace plintera::driver {

namespace {

constexpr std::size_t kMaxTokenBytes = 8192;
constexpr int kMaxJwtDepth = 16;
constexpr std::size_t kMaxClaimBytes = 2048;
constexpr std::size_t kMaxAudiences = 64;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string https_origin(std::string_view host) {
  return "https://" + std::string(host);
}

// True for 0 through 65535, port 0 included: "5173" passes, "" and "70000" fail, and a value past
// 32 bits fails through from_chars' range error.
bool valid_loopback_port(std::string_view digits) {
  if (digits.empty()) return false;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars accepts no sign and no blank here; anything left over is refused.
  return error == std::errc() && end == digits.data() + digits.size() && value <= 65535;
}

// Index in the base64url alphabet, or -1 for any other byte, so '=' padding and the '+' and '/' of
// standard base64 are refused.
int base64url_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Keys seen in the object open at each depth; a repeated key, or an object
// deeper than the bracket pre-scan allows, makes the text ambiguous.
class DuplicateKeyGuard {
 public:
  // An object start arrives at the depth outside the new object, so it empties the set at depth +
  // 1, where that object's keys are recorded; a start that would need a slot past the array is
  // refused. Returning false makes the parser drop the value, and ambiguous_ still makes
  // jwt_object throw.
  bool on_event(int depth, nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (depth < 0 || depth > kMaxTrackedDepth) {
      ambiguous_ = true;
      return false;
    }
    if (event == Event::object_start) {
      if (depth >= kMaxTrackedDepth) {
        ambiguous_ = true;
        return false;
      }
      keys_[static_cast<std::size_t>(depth) + 1].clear();
    } else if (event == Event::key) {
      if (!keys_[static_cast<std::size_t>(depth)].insert(parsed.get<std::string>()).second) {
        ambiguous_ = true;
      }
    }
    return true;
  }
  bool ambiguous() const { return ambiguous_; }

 private:
  static constexpr int kMaxTrackedDepth = 17;
  std::array<std::set<std::string>, kMaxTrackedDepth + 1> keys_;
  bool ambiguous_ = false;
};

// Bytes of 128 and above pass, so UTF-8 claims are kept; only bytes below 32 and DEL are refused.
bool valid_claim(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxClaimBytes) return false;
  for (unsigned char c : text) {
    if (c < 32 || c == 127) return false;
  }
  return true;
}

// Built once on first call; "none" is absent, so an unsigned token has no identity.
const std::set<std::string_view>& allowed_algorithms() {
  static const std::set<std::string_view> names{"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
                                                "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA"};
  return names;
}

std::string identity_of(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return {};
  if (starts_with(token, "Bearer ") || starts_with(token, "bearer ")) token.remove_prefix(7);
  if (token.empty()) return {};

  // Exactly two dots are required: "h.p.s" gives i = 1 and j = 3. An empty header or payload part
  // passes here but throws in decode_jwt_part.
  const std::size_t i = token.find('.');
  if (i == std::string_view::npos || i + 1 >= token.size()) return {};
  const std::size_t j = token.find('.', i + 1);
  if (j == std::string_view::npos || token.find('.', j + 1) != std::string_view::npos) return {};

  const nlohmann::json header = jwt_object(token.substr(0, i));
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() ||
      allowed_algorithms().count(alg->get_ref<const std::string&>()) == 0) {
    return {};
  }
  if (header.contains("crit") || header.contains("b64")) return {};

  (void)decode_jwt_part(token.substr(j + 1));

  // The signature part was decoded above only so that bad base64url throws; its bytes are never
  // checked. The payload lies between the dots, j - i - 1 bytes long.
  const nlohmann::json payload = jwt_object(token.substr(i + 1, j - i - 1));
  const auto sub = payload.find("sub");
  if (sub == payload.end() || !valid_claim(*sub)) return {};

  nlohmann::json iss = nullptr;
  if (const auto it = payload.find("iss"); it != payload.end()) {
    if (!valid_claim(*it)) return {};
    iss = *it;
  }

  nlohmann::json aud = nullptr;
  if (const auto it = payload.find("aud"); it != payload.end()) {
    // A set sorts and merges the audiences, so "a", ["a"] and ["a","a"] all yield ["a"].
    std::set<std::string> audiences;
    if (it->is_string()) {
      if (!valid_claim(*it)) return {};
      audiences.insert(it->get<std::string>());
    } else if (it->is_array() && !it->empty() && it->size() <= kMaxAudiences) {
      for (const auto& element : *it) {
        if (!valid_claim(element)) return {};
        audiences.insert(element.get<std::string>());
      }
    } else {
      return {};
    }
    aud = nlohmann::json::array();
    for (const auto& audience : audiences) aud.push_back(audience);
  }

  const nlohmann::json identity = nlohmann::json::array({iss, *sub, aud});
  // Compact text such as [null,"u1",["x"]] for sub "u1", no iss and aud "x"; the strict handler
  // throws on invalid UTF-8, which accepted_token_identity turns into "".
  return identity.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

bool valid_auth_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  bool only_spaces = true;
  for (unsigned char c : token) {
    if (c < 32 || c > 126) return false;
    if (c != ' ') only_spaces = false;
  }
  return !only_spaces;
}

int classify_auth_origin(std::string_view origin) {
  if (origin.empty()) return kOriginNone;
  if (origin == https_origin(kWebApplicationHost)) return kOriginWebApplication;
  if (origin == https_origin(kServiceHost)) return kOriginServiceHost;

  std::string_view rest;
  if (starts_with(origin, "http://")) {
    rest = origin.substr(7);
  } else if (starts_with(origin, "https://")) {
    rest = origin.substr(8);
  } else {
    return kOriginRefused;
  }
  if (rest.empty()) return kOriginRefused;

  const std::size_t colon = rest.find(':');
  const std::string_view host = rest.substr(0, colon);
  if (host != "localhost" && host != "127.0.0.1") return kOriginRefused;
  if (colon == std::string_view::npos) return kOriginServiceHost;
  return valid_loopback_port(rest.substr(colon + 1)) ? kOriginServiceHost : kOriginRefused;
}

std::string decode_jwt_part(std::string_view part) {
  if (part.empty() || part.size() % 4 == 1) throw std::invalid_argument("Invalid JWT encoding");
  std::string out;
  out.reserve(part.size() * 3 / 4);
  std::uint32_t bits = 0;
  int pending = 0;
  for (unsigned char c : part) {
    const int value = base64url_value(c);
    if (value < 0) throw std::invalid_argument("Invalid JWT encoding");
    // Only the low 12 bits matter, since pending never passes 12, so bits shifted out of the 32
    // are harmless. "QQ" yields 'A' with 4 zero bits left over, while "QR" leaves a 1 and is
    // refused below.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
  }
  // The 2 or 4 leftover bits carry no data; only zeros keep the encoding unique.
  if ((bits & ((1U << pending) - 1U)) != 0) throw std::invalid_argument("Noncanonical JWT encoding");
  return out;
}

nlohmann::json jwt_object(std::string_view part) {
  const std::string text = decode_jwt_part(part);
  switch (screen_json_brackets(text, kMaxJwtDepth)) {
    case JsonScreen::too_deep:
      throw std::invalid_argument("Deep JWT JSON");
    case JsonScreen::unbalanced:
      throw std::invalid_argument("Invalid JWT JSON");
    case JsonScreen::ok:
    case JsonScreen::open_at_end:
      break;  // the parser judges unterminated text
  }
  DuplicateKeyGuard guard;
  nlohmann::json result = nlohmann::json::parse(
      text,
      [&guard](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        return guard.on_event(depth, event, parsed);
      },
      /*allow_exceptions=*/false, /*ignore_comments=*/false);
  // The parser takes a NUL byte for the end of the text; JSON holds none
  // (inside strings it is escaped), so one means trailing text.
  if (guard.ambiguous() || result.is_discarded() || !result.is_object() ||
      text.find('\0') != std::string::npos) {
    throw std::invalid_argument("Ambiguous JWT JSON");
  }
  return result;
}

std::string accepted_token_identity(std::string_view token) {
  try {
    return identity_of(token);
  } catch (...) {
    return {};
  }
}

}  // namespace plintera::driver
