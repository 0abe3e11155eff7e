/*
 * Turns each toolpath request into one libcurl exchange through platform::HttpClient and maps the
 * outcome to a status and body, or to a fixed error message. make_curl_toolpath_adapter captures
 * the endpoint, key, stage limits and one client in the returned callable. Each call checks
 * cancellation and body size, builds headers with header_lines and fills the exchange. It then
 * runs the exchange with a StageWatch as the progress callback. StageWatch keeps state across
 * callbacks and throws through the client on cancellation or a missed stage deadline, with timeout
 * producing the text.
 */
#include "toolpath/curl_toolpath_adapter.h"

#include <algorithm>
#include <stdexcept>

#include "platform/http_client.h"
#include "service/auth_token.h"
#include "toolpath/toolpath_reply.h"

namespace plintera::driver::toolpath {

namespace {

using platform::TimePoint;
using std::chrono::milliseconds;

// Request bodies above this byte count are refused before any header is built or any connection is
// opened.
constexpr std::size_t kMaxRequestBody = 140080472;
constexpr const char* kCancelled = "Toolpath generation cancelled";
constexpr const char* kUserAgent = "PlinteraNativeDriver/toolpath";

// Socket-level limits: 3 s to resolve and 3 s to connect. Once the
// connection is up, the stage deadlines of StageWatch bound every wait (the
// request by "send", "write_stall" and "upload_deadline", the reply by the
// response deadline of 30 s, 60 s after an upload), so no silence limit of
// the client may end a wait before them with a less precise text.
const platform::HttpTimeouts kSocketLimits{milliseconds(3000), milliseconds(3000), milliseconds(0),
                                           milliseconds(0)};

// Always throws; written/total appear only when there is a body. Example: "write_stall", 65536 of
// 1048576 bytes, 1234 ms gives "(written=65536/1048576 bytes, elapsed=1.2s)".
[[noreturn]] void timeout(std::string_view stage, std::uint64_t written, std::uint64_t total,
                          milliseconds elapsed) {
  std::string text = "Toolpath HTTP timeout at stage=" + std::string(stage) + " (";
  if (total != 0) text += "written=" + std::to_string(written) + "/" + std::to_string(total) + " bytes, ";
  // Truncates to tenths: 1299 ms shows as 1.2s and 99 ms as 0.0s.
  const long long tenths = elapsed.count() / 100;
  text += "elapsed=" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "s)";
  throw std::runtime_error(text);
}

// Every check throws before the adapter builds the exchange, so a bad content type, token or trace
// id never reaches the client.
std::vector<std::string> header_lines(const ToolpathHttpRequest& request, const std::string& api_key) {
  std::vector<std::string> lines{"Accept: application/json, text/plain"};
  if (!request.content_type.empty() && request.content_type != "application/octet-stream") {
    throw std::invalid_argument("Invalid toolpath content type");
  }
  if (request.client_lease) lines.emplace_back("X-Toolpath-Client-Lease: 1");
  if (!request.body.empty()) {
    lines.emplace_back(request.content_type.empty() ? "Content-Type: application/json; charset=utf-8"
                                                    : "Content-Type: application/octet-stream");
  }
  // A configured API key overrides the caller's token: key "k" gives "Bearer k", and the user
  // token is sent as is only when no key is set.
  const std::string authorization = api_key.empty() ? request.user_token : "Bearer " + api_key;
  if (!authorization.empty()) {
    if (!valid_auth_token(authorization)) throw std::invalid_argument("Invalid account authorization header");
    lines.push_back("Authorization: " + authorization);
  }
  if (!request.trace_id.empty()) {
    if (!valid_trace_id(request.trace_id)) throw std::invalid_argument("Invalid trace header");
    lines.push_back("X-Toolpath-Trace: " + request.trace_id);
  }
  return lines;
}

// Follows one exchange through its stages and throws when the caller
// cancels or a stage runs out of time. Times come from the progress, which
// the client reads from the adapter's clock.
class StageWatch {
 public:
  // Keeps references to the limits and the cancel predicate, so both must outlive the watch; in
  // the adapter they are the lambda's capture and the call's argument.
  StageWatch(const CurlStageLimits& limits, std::uint64_t total, const std::function<bool()>& cancelled)
      : limits_(limits), total_(total), cancelled_(cancelled) {}

  void operator()(const platform::HttpProgress& p) {
    if (cancelled_()) throw std::runtime_error(kCancelled);
    const TimePoint now = p.now;
    const bool connected =
        p.stage != platform::HttpStage::resolving && p.stage != platform::HttpStage::connecting;
    const bool headers_complete = p.stage == platform::HttpStage::receiving_body;
    if (!connected) {
      if (now >= p.started + limits_.send) timeout("send", 0, total_, elapsed(now, p.started));
      return;
    }
    // Upload phase: body bytes remain and no response body has started; t1_ is the first upload
    // callback, not the connection time.
    if (total_ != 0 && p.body_sent < total_ && !headers_complete) {
      if (!uploading_) {
        uploading_ = true;
        t1_ = now;
        upload_end_ = t1_ + std::chrono::seconds(upload_deadline_seconds(total_));
        last_write_ = now;
      }
      if (p.body_sent != written_) {
        written_ = p.body_sent;
        last_write_ = now;
      }
      // Whichever comes first, the whole-upload deadline or the stall deadline, decides the stage
      // name. Example: 30 s stall, 1 MiB body (180 s): a write at 170 s sets the stall end to 200
      // s, so "upload_deadline" fires at 180 s.
      const TimePoint write_end = last_write_ + limits_.write_stall;
      if (upload_end_ <= write_end) {
        if (now >= upload_end_) timeout("upload_deadline", written_, total_, elapsed(now, t1_));
      } else if (now >= write_end) {
        timeout("write_stall", written_, total_, elapsed(now, t1_));
      }
      return;
    }
    // The response clock starts at the first callback after the upload, or the first after
    // connecting when there is no body, and is then fixed.
    if (!responding_) {
      responding_ = true;
      t2_ = now;
      response_end_ = t2_ + (total_ != 0 ? limits_.response_after_upload : limits_.response);
    }
    if (now >= response_end_) {
      timeout(headers_complete ? "response_body" : "response_headers", total_, total_, elapsed(now, t2_));
    }
  }

 private:
  static milliseconds elapsed(TimePoint now, TimePoint since) {
    return std::chrono::duration_cast<milliseconds>(now - since);
  }

  const CurlStageLimits& limits_;
  const std::uint64_t total_;
  const std::function<bool()>& cancelled_;
  bool uploading_ = false;
  bool responding_ = false;
  TimePoint t1_{}, t2_{}, upload_end_{}, last_write_{}, response_end_{};
  std::uint64_t written_ = 0;
};

}  // namespace

// Example: 10 MiB is 160 blocks, so 60 + 160 = 220 s; an empty body gives 60, raised to 180; 200
// MiB gives 3260, capped at 1800.
long long upload_deadline_seconds(std::uint64_t bytes) {
  const auto blocks = static_cast<long long>((bytes + 65535) / 65536);
  return std::clamp(60 + blocks, 180LL, 1800LL);
}

ToolpathHttpAdapter make_curl_toolpath_adapter(Endpoint endpoint, std::string api_key,
                                               CurlAdapterOptions options) {
  // A null clock falls back to the steady clock; the client reports progress times from this
  // clock, and StageWatch compares them.
  const platform::Clock& clock = options.clock != nullptr ? *options.clock : platform::steady_clock();
  platform::HttpClient client(options.ca_file, clock);
  return [endpoint = std::move(endpoint), api_key = std::move(api_key), limits = options.limits,
          client = std::move(client)](ToolpathHttpRequest request,
                                      const std::function<bool()>& cancelled) -> ToolpathHttpResponse {
    if (cancelled()) throw std::runtime_error(kCancelled);
    if (request.body.size() > kMaxRequestBody) throw std::runtime_error("Toolpath HTTP request is too large");
    platform::HttpRequest exchange;
    exchange.headers = header_lines(request, api_key);
    exchange.method = request.method;
    // A host containing ':' is taken as an IPv6 literal and bracketed, so "::1" becomes "[::1]".
    exchange.host = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
    exchange.port = endpoint.port;
    exchange.secure = endpoint.secure;
    exchange.target = endpoint.base_path + request.path;
    exchange.body = std::move(request.body);  // a POST without a body still says "Content-Length: 0"
    exchange.user_agent = kUserAgent;
    exchange.environment_proxy = false;  // never a proxy, not even the environment's
    exchange.timeouts = kSocketLimits;
    exchange.response_limit = request.response_limit;
    // The total is the body size after the move, so a bodiless request skips the upload phase and
    // gets the plain response limit.
    StageWatch watch(limits, exchange.body.size(), cancelled);
    try {
      platform::HttpResponse response = client.perform(exchange, std::ref(watch));
      return ToolpathHttpResponse{static_cast<int>(response.status), std::move(response.body)};
    } catch (const platform::HttpResponseTooLarge&) {
      throw std::runtime_error("Toolpath HTTP response exceeds size limit");
    } catch (const platform::HttpError& e) {
      // The certificate text is the client's own: "HTTPS certificate verification failed (curl 60)".
      if (e.certificate_failure()) throw std::runtime_error(e.what());
      // Other client failures keep only the numeric curl code in the message.
      throw std::runtime_error("Toolpath HTTP request failed (curl " + std::to_string(e.code()) + ")");
    }
  };
}

}  // namespace plintera::driver::toolpath
