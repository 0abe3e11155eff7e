/*
 * Implements the upload transport: parse_endpoint checks the URL once, curl_adapter turns each
 * call into one multipart POST through platform::HttpClient, and retrying_adapter repeats that
 * attempt after a RetryableUploadError, pausing longer each time; production_adapter chains the
 * three. During an attempt, AttemptWatch is the progress callback that enforces cancellation, the
 * attempt deadline, an early status check and per-stage stall limits. The reply goes through
 * download_url_from_reply, which screens bracket depth before parsing. An ArtifactError ends the
 * upload, while a RetryableUploadError may be repeated by the retry loop. The cancel predicate is
 * polled before every read piece, attempt and sleep slice.
 */
#include "screen_link/gcode_upload.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "service/json_screen.h"

namespace plintera::driver::gcode_upload {

namespace {

using platform::TimePoint;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t kMaxUrl = 8192;
constexpr std::size_t kReadPiece = 65536;
// Byte cap on the reply body given to the HTTP client; going past it becomes a non-retryable
// ArtifactError in curl_adapter.
constexpr std::size_t kMaxReply = 262144;
constexpr int kMaxReplyDepth = 24;
// Total calls, the first one included, so at most two pauses (1 s and 2 s) occur.
constexpr int kAttempts = 3;
constexpr milliseconds kSlice{20};
// Measured from the moment the watch is built, which is after the body has been assembled.
constexpr seconds kAttemptDeadline{180};
constexpr int kCurlTimedOut = 28;  // CURLE_OPERATION_TIMEDOUT, as the socket limits report it
constexpr const char* kUserAgent = "PlinteraNativeDriver/gcode";

// Socket-level limits of one attempt, by stage.
constexpr milliseconds kResolveLimit{60000};
constexpr milliseconds kConnectLimit{60000};
constexpr milliseconds kSendLimit{10000};
constexpr milliseconds kReceiveLimit{60000};

[[noreturn]] void refuse_url(const char* message) {
  throw std::invalid_argument(message);
}

// Bytes allowed in a host without brackets: letters, digits, '-' and '.', so names and IPv4
// literals pass but '_', '%' or non-ASCII bytes do not.
bool host_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Lowers ASCII letters only; every other byte passes through unchanged, whatever the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Certificate failures get their own text; every other transport error is reported by its numeric
// code alone, so no request data enters the message.
[[noreturn]] void network_failure(const platform::HttpError& e) {
  if (e.certificate_failure()) throw RetryableUploadError("OSS HTTPS certificate verification failed");
  throw RetryableUploadError("OSS upload HTTP request failed (curl " + std::to_string(e.code()) + ")");
}

// Follows one attempt while libcurl runs it: the caller's cancellation, the
// attempt deadline, the status once the headers are in, and the socket
// limits of the stage the transfer is in (each measured from the stage's
// last progress). Called at least every 20 ms.
class AttemptWatch {
 public:
  AttemptWatch(TimePoint deadline, const std::function<bool()>& cancelled)
      : deadline_(deadline), cancelled_(cancelled) {}

  // Order matters: cancellation is checked before the deadline, and the deadline before the status
  // and stall checks. A cancelled attempt is therefore reported as cancelled (an ArtifactError,
  // not retried) even when it is also late.
  void operator()(const platform::HttpProgress& p) {
    check_cancel(cancelled_);
    if (p.now >= deadline_) throw RetryableUploadError("OSS upload HTTP request exceeded its deadline");
    // Fails as soon as the headers show a non-2xx status, without waiting for the body; a 413, for
    // example, aborts here as retryable.
    if (p.stage == platform::HttpStage::receiving_body) check_status(p.status);
    // Any change of stage or byte counts is progress and restarts the stall clock. On the first
    // callback the clock starts at p.started, so the time before that callback counts toward the
    // stall limit.
    if (!seen_ || p.stage != stage_ || p.body_sent != sent_ || p.received != received_) {
      last_progress_ = seen_ ? p.now : p.started;
      seen_ = true;
      stage_ = p.stage;
      sent_ = p.body_sent;
      received_ = p.received;
    }
    // A stall past the stage's limit, such as 10 s without new body bytes while sending, is
    // reported like a libcurl timeout: "OSS upload HTTP request failed (curl 28)", retryable.
    if (p.now - last_progress_ > limit(p.stage)) network_failure(platform::HttpError(kCurlTimedOut));
  }

  static void check_status(unsigned status) {
    if (status < 200 || status > 299) {
      throw RetryableUploadError("OSS upload returned HTTP " + std::to_string(status));
    }
  }

 private:
  static milliseconds limit(platform::HttpStage stage) {
    switch (stage) {
      case platform::HttpStage::resolving:
        return kResolveLimit;
      case platform::HttpStage::connecting:
        return kConnectLimit;
      case platform::HttpStage::sending:
        return kSendLimit;
      default:
        return kReceiveLimit;
    }
  }

  const TimePoint deadline_;
  // Held by reference, so the watch must not outlive the predicate; it lives only within one
  // adapter call.
  const std::function<bool()>& cancelled_;
  bool seen_ = false;
  platform::HttpStage stage_ = platform::HttpStage::resolving;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  TimePoint last_progress_{};
};

// The multipart body: the file part with the file's bytes, then the "type"
// part with the value "3". The file is read straight into the body's
// buffer, which is reserved up front, so the body costs one copy of the file.
std::string multipart_body(const std::filesystem::path& path, const std::string& boundary,
                           const std::function<bool()>& cancelled) {
  // Only the last path component is sent, escaped so that it cannot close the quoted value or end
  // the header line.
  const std::string name = escaped_file_name(path.filename().string());
  std::string body;
  std::error_code ignored;
  // The size is only a reservation hint: on an error, or at 1 TiB and above, nothing is reserved,
  // and read_file_into does its own checks. The extra 4096 bytes leave room for the part headers.
  const std::uintmax_t hint = std::filesystem::file_size(path, ignored);
  if (!ignored && hint < (std::uintmax_t{1} << 40)) body.reserve(static_cast<std::size_t>(hint) + 4096);
  read_file_into(path, cancelled, body);
  const std::string head =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
      "\"\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  // The head is built after reading because its Content-Length is the number of bytes actually
  // read.
  body.insert(0, head);
  body += "\r\n--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"type\"\r\nContent-Length: 1\r\n\r\n3\r\n--" + boundary +
          "--\r\n";
  return body;
}

// Accepts a number, or a string that holds one with blanks trimmed, whose value lies in [200,
// 201). For example, 200, "200" and " 200.0 " pass, while 201, "200ok", "" and true fail.
bool accepted_code(const nlohmann::json& code) {
  double value = 0;
  if (code.is_number()) {
    value = code.get<double>();
  } else if (code.is_string()) {
    const std::string text = trimmed(code.get<std::string>());
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return false;
  } else {
    return false;
  }
  return std::isfinite(value) && value >= 200 && value < 201;
}

// The comparison is exact after lowering: "Success" passes, " success" does not.
bool success_message(const nlohmann::json& reply) {
  const auto message = reply.find("message");
  return message != reply.end() && message->is_string() && lower(message->get<std::string>()) == "success";
}

}  // namespace

Endpoint parse_endpoint(std::string_view url, bool require_https) {
  // This byte screen refuses spaces, control bytes, non-ASCII bytes, backslash and '#', so a
  // fragment never reaches the path.
  if (url.empty() || url.size() > kMaxUrl || !std::all_of(url.begin(), url.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x21 && b <= 0x7E && c != '\\' && c != '#';
      })) {
    refuse_url("OSS URL is malformed");
  }
  Endpoint endpoint;
  const std::size_t colon = url.find(':');
  const std::string scheme = lower(url.substr(0, colon));
  std::string_view rest;
  if (colon != std::string_view::npos && scheme == "https" && url.substr(colon, 3) == "://") {
    rest = url.substr(8);
  } else if (!require_https && colon != std::string_view::npos && scheme == "http" &&
             url.substr(colon, 3) == "://") {
    endpoint.secure = false;
    endpoint.port = 80;
    rest = url.substr(7);
  } else {
    refuse_url("OSS URLs require HTTPS (HTTP upload allowed only on loopback)");
  }

  // The authority ends at the first '/' or '?'. An '@' anywhere in it is refused, so user
  // information is never accepted.
  const std::size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    refuse_url("OSS URL authority is invalid");
  }
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  // For a bracketed host, only "[::1]" with an optional port passes. The brackets are dropped from
  // endpoint.host, and curl_adapter puts them back.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) refuse_url("OSS URL IPv6 host is malformed");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') refuse_url("OSS URL authority is invalid");
      has_port = true;
      port = after.substr(1);
      if (port.empty()) refuse_url("OSS URL port is empty");
    }
    if (host != "::1") refuse_url("OSS URL IPv6 host is unsupported");
  } else {
    // With a second colon, everything after the first colon becomes the port text, which then
    // fails the digit check.
    const std::size_t port_colon = authority.find(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      has_port = true;
      port = authority.substr(port_colon + 1);
      if (port.empty()) refuse_url("OSS URL port is empty");
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_byte)) {
      refuse_url("OSS URL host is malformed");
    }
  }
  endpoint.host = lower(host);
  if (has_port) {
    // Up to five digits, then a range check: "0" and "65536" are refused, and "00080" gives 80.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      refuse_url("OSS URL port is malformed");
    }
    unsigned value = 0;
    std::from_chars(port.data(), port.data() + port.size(), value);
    if (value < 1 || value > 65535) refuse_url("OSS URL port is out of range");
    endpoint.port = static_cast<std::uint16_t>(value);
  }
  if (!endpoint.secure && endpoint.host != "127.0.0.1" && endpoint.host != "localhost" &&
      endpoint.host != "::1") {
    refuse_url("Unencrypted OSS uploads are restricted to loopback");
  }
  // Without a path the target is "/". A query right after the authority gets a leading "/", so the
  // target always starts with one.
  if (authority_end == std::string_view::npos) {
    endpoint.path = "/";
  } else {
    endpoint.path = std::string(rest.substr(authority_end));
    if (endpoint.path.front() == '?') endpoint.path.insert(0, "/");
  }
  return endpoint;
}

void check_cancel(const std::function<bool()>& cancelled) {
  if (cancelled()) throw ArtifactError("G-code artifact upload cancelled");
}

void read_file_into(const std::filesystem::path& path, const std::function<bool()>& cancelled,
                    std::string& out) {
  std::error_code status_error;
  std::error_code size_error;
  const auto status = std::filesystem::status(path, status_error);
  const std::uintmax_t size = std::filesystem::file_size(path, size_error);
  // Status and size are read before opening; this size fixes how many bytes the loop expects.
  if (status_error || size_error || size == 0 || !std::filesystem::is_regular_file(status)) {
    throw ArtifactError("Invalid G-code artifact file (expected a nonempty regular file)");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ArtifactError("G-code artifact file cannot be opened");
  std::uintmax_t left = size;
  while (left > 0) {
    check_cancel(cancelled);
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uintmax_t>(left, kReadPiece));
    const std::size_t at = out.size();
    // Each piece of up to 64 KiB grows `out` first and is read in place. A short read means the
    // file shrank after its size was taken.
    out.resize(at + piece);
    in.read(out.data() + at, static_cast<std::streamsize>(piece));
    if (static_cast<std::size_t>(in.gcount()) != piece) {
      throw ArtifactError("G-code artifact file changed while being read");
    }
    left -= piece;
  }
  // A further byte past the expected size means the file grew.
  char extra = 0;
  if (in.read(&extra, 1) && in.gcount() == 1)
    throw ArtifactError("G-code artifact file changed while being read");
}

std::string read_file(const std::filesystem::path& path, const std::function<bool()>& cancelled) {
  std::string bytes;
  read_file_into(path, cancelled, bytes);
  return bytes;
}

std::string uuid() {
  // Each thread has its own device, so calls on different threads never share one; only the low
  // byte of each draw is used.
  static thread_local std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(device() & 0xFF);
  // Setting the version nibble to 4 and the top two bits of byte 8 to binary 10 marks the value as
  // an RFC 4122 version 4 UUID.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

std::string trimmed(std::string text) {
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  // For an empty or all-blank string, first reaches end and last reaches begin, so the comparison
  // fails and the result is empty.
  return first < last ? std::string(first, last) : std::string();
}

std::string escaped_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '\n') {
      out += "%0A";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '"') {
      out += "%22";
    } else {
      out += c;
    }
  }
  return out;
}

std::string download_url_from_reply(std::string_view reply) {
  if (reply.empty()) throw RetryableUploadError("OSS upload response JSON is empty");
  // Screening bracket nesting first keeps the recursive parser within 24 levels. Too deep is
  // final, while unbalanced or cut-off text is treated as a bad reply that may be retried.
  switch (screen_json_brackets(reply, kMaxReplyDepth)) {
    case JsonScreen::too_deep:
      throw ArtifactError("OSS upload response JSON exceeds its nesting limit");
    case JsonScreen::unbalanced:
    case JsonScreen::open_at_end:
      throw RetryableUploadError("OSS upload response JSON is malformed");
    case JsonScreen::ok:
      break;
  }
  // The pre-scan bounds the depth the parser can reach.
  const nlohmann::json parsed = nlohmann::json::parse(reply.begin(), reply.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    throw RetryableUploadError("OSS upload response JSON is malformed");
  }
  const auto code = parsed.find("code");
  // Either an accepted code or a "success" message is enough; when both are missing or wrong, the
  // rejection is final.
  if (!(code != parsed.end() && accepted_code(*code)) && !success_message(parsed)) {
    throw ArtifactError("OSS upload backend rejected the artifact");
  }
  const auto data = parsed.find("data");
  // A string `data` is the URL itself. In an object the keys are tried in this fixed order and the
  // first one present decides; a present but non-string value throws rather than falling through
  // to the next key.
  if (data != parsed.end() && data->is_string()) return data->get<std::string>();
  if (data != parsed.end() && data->is_object()) {
    for (const char* key : {"url", "fileUrl", "path", "ossUrl"}) {
      const auto member = data->find(key);
      if (member == data->end()) continue;
      if (!member->is_string()) throw ArtifactError("OSS upload download URL is invalid");
      return member->get<std::string>();
    }
  }
  throw ArtifactError("OSS upload did not return a download URL");
}

GcodeUploadAdapter curl_adapter(Endpoint endpoint, UploadOptions options) {
  // The lambda captures this clock by reference, which is why the clock must outlive the adapter.
  const platform::Clock& clock = options.clock != nullptr ? *options.clock : platform::steady_clock();
  platform::HttpClient client(options.ca_file, clock);
  return [endpoint = std::move(endpoint), client = std::move(client), &clock](
             const GcodeArtifactFile& file, const std::string& token,
             const std::function<bool()>& cancelled) -> std::string {
    check_cancel(cancelled);
    const std::string boundary = uuid();
    platform::HttpRequest exchange;
    // The body is built before the watch exists, so reading a large file does not use up the 180
    // s.
    exchange.body = multipart_body(file.path, boundary, cancelled);
    exchange.method = "POST";
    exchange.host = endpoint.host == "::1" ? "[::1]" : endpoint.host;
    exchange.port = endpoint.port;
    exchange.target = endpoint.path;
    exchange.secure = endpoint.secure;
    exchange.user_agent = kUserAgent;
    // The environment's proxy may carry remote uploads; the client never
    // uses one for loopback hosts.
    exchange.environment_proxy = true;
    exchange.response_limit = kMaxReply;
    // A token that already starts with "Bearer " is sent as it is; otherwise the prefix is added,
    // so "abc" becomes "Bearer abc".
    const std::string authorization = token.rfind("Bearer ", 0) == 0 ? token : "Bearer " + token;
    exchange.headers = {"Accept: application/json", "Content-Type: multipart/form-data; boundary=" + boundary,
                        "Authorization: " + authorization};
    AttemptWatch watch(clock.now() + kAttemptDeadline, cancelled);
    platform::HttpResponse response;
    try {
      response = client.perform(exchange, std::ref(watch));
    } catch (const platform::HttpResponseTooLarge&) {
      throw ArtifactError("OSS upload response exceeds its size limit");
    } catch (const platform::HttpError& e) {
      network_failure(e);
    }
    // The status is checked again here because the watch checks it only when a receiving_body
    // callback ran.
    AttemptWatch::check_status(response.status);
    // A cancel that arrives after the response is still honoured before the reply is parsed.
    check_cancel(cancelled);
    return download_url_from_reply(response.body);
  };
}

GcodeUploadAdapter retrying_adapter(GcodeUploadAdapter attempt, UploadOptions options) {
  const platform::Clock& clock = options.clock != nullptr ? *options.clock : platform::steady_clock();
  auto sleep =
      options.sleep
          ? std::move(options.sleep)
          : std::function<void(milliseconds)>([](milliseconds d) { std::this_thread::sleep_for(d); });
  return [attempt = std::move(attempt), &clock, sleep = std::move(sleep)](
             const GcodeArtifactFile& file, const std::string& token,
             const std::function<bool()>& cancelled) -> std::string {
    // The pause grows by 1 s for each failed attempt: 1 s after the first and 2 s after the
    // second. The third failure rethrows before any pause.
    milliseconds pause{1000};
    for (int n = 1;; ++n) {
      check_cancel(cancelled);
      try {
        return attempt(file, token, cancelled);
      } catch (const RetryableUploadError&) {
        if (n == kAttempts) throw;
      }
      const TimePoint end = clock.now() + pause;
      // The pause is measured on the clock rather than by adding up sleeps, so a manual clock in
      // tests decides when it ends. Each slice is at most 20 ms and is rounded up, so a remainder
      // under 1 ms still sleeps 1 ms.
      for (TimePoint now = clock.now(); now < end; now = clock.now()) {
        check_cancel(cancelled);
        sleep(std::min(kSlice, std::chrono::ceil<milliseconds>(end - now)));
      }
      pause += milliseconds(1000);
    }
  };
}

GcodeUploadAdapter production_adapter(const std::string& url, UploadOptions options) {
  // URL refusals are thrown here, when the adapter is built, not at upload time.
  Endpoint endpoint = parse_endpoint(url, false);
  GcodeUploadAdapter attempt = curl_adapter(std::move(endpoint), options);
  return retrying_adapter(std::move(attempt), std::move(options));
}

}  // namespace plintera::driver::gcode_upload
