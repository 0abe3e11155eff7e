/*
 * Implements an HTTPS client limited to a loopback toolpath service trusted through a private CA.
 * PrivateCaTransport checks the origin with parse_private_ca_origin, checks the API key and loads
 * the trust store once. Each exchange checks the method, path and sizes and opens a fresh TLS
 * connection. It sends the head from private_ca_request_head, then the body, and feeds every read
 * to a PrivateCaResponseReader until that reader reports a complete Content-Length body. exchange
 * is const and works only on its own connection and reader.
 */
#include "toolpath/private_ca_http.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "platform/tls_client.h"

namespace plintera::driver {
namespace {

constexpr std::size_t kMaxUrl = 2'048;
constexpr std::size_t kMaxApiKey = 8'192;
constexpr std::size_t kMaxPath = 2'048;
constexpr std::size_t kMaxRequestBody = 140'080'472;
// Response limits must stay below 2^63 (check_private_ca_target).
constexpr std::uint64_t kResponseLimitBound = std::uint64_t{1} << 63;
constexpr std::size_t kMaxAuthorization = 8'192;
// Caps the header block itself; kMaxGathered leaves room for body bytes that arrive in the same
// reads as the head.
constexpr std::size_t kMaxHeadBlock = 32'768;
constexpr std::size_t kMaxGathered = 49'152;
// Ten digits always fit in std::uint64_t, so the later from_chars cannot overflow.
constexpr std::size_t kMaxContentLengthDigits = 10;

// Rejects space, control bytes and every byte with the high bit set.
bool printable_without_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E;
  });
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_case(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), lower);
  return result;
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

[[noreturn]] void not_an_origin() {
  throw std::invalid_argument("Private CA requires an HTTPS origin");
}

}  // namespace

PrivateCaOrigin parse_private_ca_origin(std::string_view url) {
  if (url.size() > kMaxUrl || !printable_without_space(url)) {
    throw std::invalid_argument("Invalid private-CA endpoint");
  }
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || lower_case(url.substr(0, kScheme.size())) != kScheme) {
    not_an_origin();
  }
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view after_authority = rest.substr(authority_end);
  const std::size_t extra_start = std::min(after_authority.find_first_of("?#"), after_authority.size());
  const std::string_view path = after_authority.substr(0, extra_start);
  // A user name or password, a query or a fragment: not an origin.
  if (authority.find('@') != std::string_view::npos || extra_start != after_authority.size()) {
    not_an_origin();
  }

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // A bracketed host keeps its brackets until the loopback check; anything after ']' other than
  // ":port" is refused.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      not_an_origin();
    }
    host = authority.substr(0, close + 1);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') {
        not_an_origin();
      }
      has_port = true;
      port_text = tail.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
  }
  std::uint16_t port = 443;
  if (has_port) {
    unsigned value = 0;
    // At most five digits, then range-checked: "65536" and "0" fail, while "09443" is accepted as
    // 9443.
    if (port_text.empty() || port_text.size() > 5 || !all_digits(port_text) ||
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value).ec != std::errc() ||
        value == 0 || value > 65'535) {
      not_an_origin();
    }
    port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) {
    not_an_origin();
  }

  PrivateCaOrigin origin;
  // Only "[::1]" loses its brackets; other bracketed hosts fail the loopback check, which compares
  // bytes exactly, so "LOCALHOST" fails too.
  origin.host = host == "[::1]" ? std::string("::1") : std::string(host);
  if (origin.host != "localhost" && origin.host != "127.0.0.1" && origin.host != "::1") {
    throw std::invalid_argument("Private CA transport is limited to localhost/127.0.0.1/::1");
  }
  if (!path.empty() && path != "/") {
    throw std::invalid_argument("Toolpath endpoint must be an origin without a base path");
  }
  origin.port = port;
  origin.ipv6 = origin.host == "::1";
  origin.authority = (origin.ipv6 ? std::string("[::1]") : origin.host) + ":" + std::to_string(port);
  return origin;
}

void check_private_ca_target(const PrivateCaRequest& request) {
  const std::string_view method = request.method;
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
    throw std::invalid_argument("Unsupported HTTP method");
  }
  const std::string_view path = request.path;
  // "/" alone passes, "//x" is refused, and a '#' or backslash anywhere refuses the path.
  if (path.empty() || path.front() != '/' || (path.size() > 1 && path.starts_with("//")) ||
      path.find_first_of("#\\") != std::string_view::npos || path.size() > kMaxPath ||
      !printable_without_space(path)) {
    throw std::invalid_argument("Invalid toolpath relative URL");
  }
  if (request.response_limit >= kResponseLimitBound || request.body.size() > kMaxRequestBody) {
    throw std::invalid_argument("Toolpath HTTP size limit exceeded");
  }
}

std::string private_ca_request_head(const PrivateCaRequest& request, std::string_view authority,
                                    std::string_view api_key) {
  std::string_view content_type = "application/json";
  if (!request.content_type.empty()) {
    if (request.content_type != "application/octet-stream") {
      throw std::invalid_argument("Invalid toolpath content type");
    }
    content_type = request.content_type;
  }
  // A non-empty API key replaces the user token. This check allows spaces, unlike the
  // constructor's key check; an empty result sends no Authorization line.
  const std::string authorization =
      api_key.empty() ? std::string(request.user_token) : "Bearer " + std::string(api_key);
  if (authorization.size() > kMaxAuthorization ||
      !std::all_of(authorization.begin(), authorization.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte <= 0x7E;
      })) {
    throw std::invalid_argument("Invalid account authorization header");
  }
  // A trace id, when given, must be exactly 32 lowercase hex digits.
  if (!request.trace_id.empty() &&
      (request.trace_id.size() != 32 ||
       !std::all_of(request.trace_id.begin(), request.trace_id.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))) {
    throw std::invalid_argument("Invalid trace header");
  }

  // All validation is done before the head is built, so a refusal sends nothing.
  std::string head;
  head.reserve(256 + authorization.size());
  head.append(request.method).append(" ").append(request.path).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(authority).append("\r\n");
  head.append("Connection: close\r\n");
  head.append("Accept: application/json, text/plain\r\n");
  head.append("Content-Type: ").append(content_type).append("\r\n");
  // Always present, so a request without a body states "Content-Length: 0".
  head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  if (!authorization.empty()) {
    head.append("Authorization: ").append(authorization).append("\r\n");
  }
  if (!request.trace_id.empty()) {
    head.append("X-Toolpath-Trace: ").append(request.trace_id).append("\r\n");
  }
  // The service sees the same lease mark from both transports.
  if (request.client_lease) {
    head.append("X-Toolpath-Client-Lease: 1\r\n");
  }
  head.append("\r\n");
  return head;
}

bool PrivateCaResponseReader::add(std::string_view bytes) {
  if (head_done_) {
    // body_ never exceeds body_length_, so the subtraction cannot wrap; once complete, any further
    // non-empty bytes throw here.
    if (bytes.size() > body_length_ - body_.size()) {
      throw std::runtime_error("HTTP response exceeds Content-Length");
    }
    body_.append(bytes);
    return body_.size() == body_length_;
  }
  // The blank line may straddle the previous bytes: search from just before them.
  const std::size_t search_from = head_.size() < 3 ? 0 : head_.size() - 3;
  head_.append(bytes);
  // Checked before searching, so a peer that never sends a blank line cannot grow head_ past
  // kMaxGathered.
  if (head_.size() > kMaxGathered) {
    throw std::runtime_error("HTTP headers exceed limit");
  }
  const std::size_t head_size = head_.find("\r\n\r\n", search_from);
  if (head_size == std::string::npos) {
    return false;
  }
  if (head_size > kMaxHeadBlock) {
    throw std::runtime_error("HTTP headers exceed limit");
  }
  parse_head(head_size);
  head_done_ = true;
  // Bytes after the blank line in the same reads start the body and count against Content-Length.
  const std::string_view first_body = std::string_view(head_).substr(head_size + 4);
  if (first_body.size() > body_length_) {
    throw std::runtime_error("HTTP response exceeds Content-Length");
  }
  body_.assign(first_body);
  // The headers now live in headers_, so the gathered bytes are released.
  head_.clear();
  head_.shrink_to_fit();
  return body_.size() == body_length_;
}

void PrivateCaResponseReader::parse_head(std::size_t head_size) {
  // The block up to and including the last header line's CR LF.
  const std::string_view block = std::string_view(head_).substr(0, head_size + 2);
  const std::size_t status_end = block.find("\r\n");
  const std::string_view status_line = block.substr(0, status_end);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Example: "HTTP/1.1 404 Not Found" has a space at index 8 and "404" at 9 to 11, giving 404; a
  // first digit outside 1-5 is refused and the reason phrase is ignored.
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ' ||
      status_line[9] < '1' || status_line[9] > '5' || !digit(status_line[10]) || !digit(status_line[11])) {
    throw std::runtime_error("Invalid HTTP status line");
  }
  status_ = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');

  std::size_t position = status_end + 2;
  while (position < head_size) {
    const std::size_t line_end = block.find("\r\n", position);
    const std::size_t colon = block.find(':', position);
    // Refuses a line without a colon, a colon that belongs to a later line, and an empty name.
    if (line_end == std::string_view::npos || colon == std::string_view::npos || colon > line_end ||
        colon == position) {
      throw std::runtime_error("Invalid HTTP response header");
    }
    std::string name = lower_case(block.substr(position, colon - position));
    const std::string_view value = trim_blanks(block.substr(colon + 1, line_end - colon - 1));
    // Names are compared after lower-casing, so "Content-Length" and "content-length" count as
    // duplicates.
    if (!headers_.emplace(std::move(name), std::string(value)).second) {
      throw std::runtime_error("Duplicate HTTP response header");
    }
    position = line_end + 2;
  }

  const auto encoding = headers_.find("content-encoding");
  const auto length = headers_.find("content-length");
  // Only Content-Length framing is accepted: any Transfer-Encoding, a missing Content-Length, or a
  // coding other than "identity" in any case is refused.
  if (headers_.contains("transfer-encoding") || length == headers_.end() ||
      (encoding != headers_.end() && lower_case(encoding->second) != "identity")) {
    throw std::runtime_error("Local toolpath service must return an uncompressed Content-Length response");
  }
  const std::string& text = length->second;
  if (text.empty() || text.size() > kMaxContentLengthDigits || !all_digits(text)) {
    throw std::runtime_error("Invalid HTTP Content-Length");
  }
  std::from_chars(text.data(), text.data() + text.size(), body_length_);
  // Checked while parsing the head, so an oversized response fails before any body byte is kept.
  if (body_length_ > response_limit_) {
    throw std::runtime_error("Toolpath HTTP response exceeds limit");
  }
}

PrivateCaTransport::PrivateCaTransport(const std::string& url, std::string api_key,
                                       const std::string& ca_file)
    : origin_(parse_private_ca_origin(url)), api_key_(std::move(api_key)) {
  if (api_key_.size() > kMaxApiKey || !printable_without_space(api_key_)) {
    throw std::invalid_argument("Invalid toolpath API key");
  }
  store_ = std::make_unique<platform::PrivateCaTrustStore>(ca_file);
}

PrivateCaTransport::~PrivateCaTransport() = default;

PrivateCaReply PrivateCaTransport::exchange(const PrivateCaRequest& request,
                                            const std::function<bool()>& cancelled,
                                            const platform::Clock& clock) const {
  // Request checks run before connecting; head checks run only once private_ca_request_head is
  // called after the connection opens.
  check_private_ca_target(request);
  // Caps the whole connection's life: 30 s without a body, 180 s with one.
  const auto lifetime = request.body.empty() ? std::chrono::seconds(30) : std::chrono::seconds(180);
  platform::TlsClientConnection connection(*store_, origin_.host, origin_.port, cancelled, lifetime, clock);
  connection.send_plain(private_ca_request_head(request, origin_.authority, api_key_));
  connection.send_plain(request.body);
  PrivateCaResponseReader reader(request.response_limit);
  // Reads repeat until the reader has the whole Content-Length body; any reader or connection
  // exception ends the exchange.
  while (!reader.add(connection.read_plain())) {
  }
  // Complete: drop the connection at once; bytes after the body are never read.
  connection.release();
  // The status is returned as read, including 4xx and 5xx, with the complete body.
  return {reader.status(), std::move(reader.body())};
}

}  // namespace plintera::driver
