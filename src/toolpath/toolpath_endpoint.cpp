/*
 * Validates a toolpath service URL and reduces it to a TLS flag, a lower-cased host, a port and a
 * trimmed base path, throwing std::invalid_argument with a fixed message at the first rule broken.
 * The steps run in order: a screen of the whole string, then the scheme and its default port, then
 * the split of the authority into host and optional port, then the loopback rule for plain HTTP,
 * then the path screen. The API key check reuses the same printable-byte test.
 */
#include "toolpath/toolpath_endpoint.h"

#include <algorithm>
#include <stdexcept>

namespace plintera::driver::toolpath {

namespace {

[[noreturn]] void refuse(const char* message) {
  throw std::invalid_argument(message);
}

// Accepts printable ASCII without space, 0x21..0x7E, so spaces, control bytes and every byte of
// 0x80 or above are refused.
bool graphic(char c) {
  return c >= 0x21 && c <= 0x7E;
}
bool letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// At most five digits keeps the value below 100000, so the unsigned sum cannot overflow; leading
// zeros pass, so "00080" gives 80.
std::uint16_t parse_port(std::string_view text) {
  if (text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    refuse("Toolpath endpoint port is invalid");
  }
  unsigned value = 0;
  for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  // Empty text reaches here as 0, and "65536" exceeds the range; both are refused.
  if (value < 1 || value > 65535) refuse("Toolpath endpoint port is out of range");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Endpoint parse_endpoint(std::string_view url) {
  // Refusing '@' excludes user credentials, and refusing '?' and '#' excludes a query or fragment,
  // before any splitting happens.
  if (url.empty() || url.size() > 2048 || !std::all_of(url.begin(), url.end(), graphic) ||
      url.find_first_of("?#@\\") != std::string_view::npos) {
    refuse("Toolpath endpoint must be an HTTP(S) URL without credentials, query or fragment");
  }
  Endpoint endpoint;
  std::string_view rest;
  if (url.starts_with("https://")) {
    endpoint.secure = true;
    endpoint.port = 443;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    endpoint.port = 80;
    rest = url.substr(7);
  } else {
    refuse("Toolpath endpoint requires HTTPS (HTTP allowed only for local loopback)");
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (authority.empty()) refuse("Toolpath endpoint host is empty");

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // For "[]", the empty host fails the "::1" test below.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) refuse("Toolpath endpoint has malformed IPv6 host");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') refuse("Toolpath endpoint authority is invalid");
      port_text = after.substr(1);
      has_port = true;
      if (port_text.empty()) refuse("Toolpath endpoint port is empty");
    }
    // Only the IPv6 loopback is accepted in brackets, so it also satisfies the plain-HTTP rule
    // below.
    if (host != "::1") refuse("Only loopback IPv6 toolpath hosts are supported");
  } else {
    // The split is at the first colon, so "h:1:2" leaves "1:2" as the port, and parse_port refuses
    // it.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
      if (port_text.empty()) refuse("Toolpath endpoint port is empty");
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(),
                                     [](char c) { return letter_or_digit(c) || c == '-' || c == '.'; })) {
      refuse("Toolpath endpoint host is invalid");
    }
  }
  endpoint.host.assign(host);
  // ASCII lower-casing lets "LOCALHOST" match the loopback names compared below.
  std::transform(endpoint.host.begin(), endpoint.host.end(), endpoint.host.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  // Without an explicit port, the scheme default of 443 or 80 stays.
  if (has_port) endpoint.port = parse_port(port_text);
  if (!endpoint.secure && endpoint.host != "localhost" && endpoint.host != "127.0.0.1" &&
      endpoint.host != "::1") {
    refuse("Unencrypted toolpath HTTP is restricted to localhost/127.0.0.1/[::1]");
  }
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    // Rejecting ".." and "//" anywhere, plus the character set, keeps the base path to plain
    // segments.
    if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos ||
        !std::all_of(path.begin(), path.end(), [](char c) {
          return letter_or_digit(c) || c == '-' || c == '.' || c == '/' || c == '_';
        })) {
      refuse("Toolpath endpoint base path is invalid");
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are dropped, so "/api/v2/" becomes "/api/v2" and a bare "/" becomes empty.
    endpoint.base_path.assign(path);
  }
  return endpoint;
}

// An empty key passes, because all_of holds on an empty range.
void check_api_key(std::string_view key) {
  if (key.size() > 8192 || !std::all_of(key.begin(), key.end(), graphic)) {
    refuse("Toolpath API key contains invalid bytes or exceeds limit");
  }
}

}  // namespace plintera::driver::toolpath
