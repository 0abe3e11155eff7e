#include "toolpath/curl_toolpath_adapter.h"

#include <algorithm>
#include <stdexcept>

#include "platform/curl_transport.h"
#include "toolpath/pending_token.h"
#include "toolpath/toolpath_reply.h"

namespace plintera::driver::toolpath {

namespace {

using platform::TimePoint;
using std::chrono::milliseconds;

constexpr std::size_t kMaxRequestBody = 140080472;
constexpr const char* kCancelled = "Toolpath generation cancelled";

[[noreturn]] void timeout(std::string_view stage, std::uint64_t written, std::uint64_t total, milliseconds elapsed) {
  std::string text = "Toolpath HTTP timeout at stage=" + std::string(stage) + " (";
  if (total != 0) text += "written=" + std::to_string(written) + "/" + std::to_string(total) + " bytes, ";
  const long long tenths = elapsed.count() / 100;
  text += "elapsed=" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "s)";
  throw std::runtime_error(text);
}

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
  const std::string authorization = api_key.empty() ? request.user_token : "Bearer " + api_key;
  if (!authorization.empty()) {
    if (!token_syntax_ok(authorization)) throw std::invalid_argument("Invalid account authorization header");
    lines.push_back("Authorization: " + authorization);
  }
  if (!request.trace_id.empty()) {
    if (!valid_trace_id(request.trace_id)) throw std::invalid_argument("Invalid trace header");
    lines.push_back("X-Toolpath-Trace: " + request.trace_id);
  }
  return lines;
}

// Follows one exchange through its stages and throws when the caller
// cancels or a stage runs out of time.
class StageWatch {
 public:
  StageWatch(const platform::Clock& clock, const CurlStageLimits& limits, std::uint64_t total,
             const std::function<bool()>& cancelled)
      : clock_(clock), limits_(limits), total_(total), cancelled_(cancelled), t0_(clock.now()) {}

  void operator()(const platform::CurlProgress& p) {
    if (cancelled_()) throw std::runtime_error(kCancelled);
    const TimePoint now = clock_.now();
    if (!p.connected) {
      if (now >= t0_ + limits_.send) timeout("send", 0, total_, elapsed(now, t0_));
      return;
    }
    if (total_ != 0 && p.body_sent < total_ && !p.headers_complete) {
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
      const TimePoint write_end = last_write_ + limits_.write_stall;
      if (upload_end_ <= write_end) {
        if (now >= upload_end_) timeout("upload_deadline", written_, total_, elapsed(now, t1_));
      } else if (now >= write_end) {
        timeout("write_stall", written_, total_, elapsed(now, t1_));
      }
      return;
    }
    if (!responding_) {
      responding_ = true;
      t2_ = now;
      response_end_ = t2_ + (total_ != 0 ? limits_.response_after_upload : limits_.response);
    }
    if (now >= response_end_) {
      timeout(p.headers_complete ? "response_body" : "response_headers", total_, total_, elapsed(now, t2_));
    }
  }

 private:
  static milliseconds elapsed(TimePoint now, TimePoint since) {
    return std::chrono::duration_cast<milliseconds>(now - since);
  }

  const platform::Clock& clock_;
  const CurlStageLimits& limits_;
  const std::uint64_t total_;
  const std::function<bool()>& cancelled_;
  const TimePoint t0_;
  bool uploading_ = false;
  bool responding_ = false;
  TimePoint t1_{}, t2_{}, upload_end_{}, last_write_{}, response_end_{};
  std::uint64_t written_ = 0;
};

}  // namespace

long long upload_deadline_seconds(std::uint64_t bytes) {
  const auto blocks = static_cast<long long>((bytes + 65535) / 65536);
  return std::clamp(60 + blocks, 180LL, 1800LL);
}

ToolpathHttpAdapter make_curl_toolpath_adapter(Endpoint endpoint, std::string api_key, CurlAdapterOptions options) {
  return [endpoint = std::move(endpoint), api_key = std::move(api_key), options = std::move(options)](
             ToolpathHttpRequest request, const std::function<bool()>& cancelled) -> ToolpathHttpResponse {
    if (cancelled()) throw std::runtime_error(kCancelled);
    if (request.body.size() > kMaxRequestBody) throw std::runtime_error("Toolpath HTTP request is too large");
    platform::CurlRequest exchange;
    exchange.headers = header_lines(request, api_key);
    exchange.method = request.method;
    const std::string host = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
    exchange.url = std::string(endpoint.secure ? "https://" : "http://") + host + ":" +
                   std::to_string(endpoint.port) + endpoint.base_path + request.path;
    exchange.force_length = request.method == "POST";
    exchange.body = std::move(request.body);
    exchange.user_agent = "PlinteraNativeDriver/toolpath";
    exchange.response_limit = request.response_limit;
    exchange.connect_timeout = milliseconds(3000);
    exchange.stall_timeout = std::chrono::seconds(30);
    exchange.ca_file = options.ca_file;
    const platform::Clock& clock = options.clock != nullptr ? *options.clock : platform::steady_clock();
    StageWatch watch(clock, options.limits, exchange.body.size(), cancelled);
    try {
      platform::CurlResponse response = platform::curl_exchange(exchange, std::ref(watch));
      return ToolpathHttpResponse{response.status, std::move(response.body)};
    } catch (const platform::CurlResponseTooLarge&) {
      throw std::runtime_error("Toolpath HTTP response exceeds size limit");
    } catch (const platform::CurlError& e) {
      if (e.code() == platform::CurlError::kPeerVerificationFailed) {
        throw std::runtime_error("HTTPS certificate verification failed (curl 60)");
      }
      throw std::runtime_error("Toolpath HTTP request failed (curl " + std::to_string(e.code()) + ")");
    }
  };
}

}  // namespace plintera::driver::toolpath
