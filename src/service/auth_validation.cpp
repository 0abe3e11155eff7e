/*
 * Turns a configured HTTPS address into host, port and path, builds the AuthValidator callables
 * that check account tokens, and judges the service's JSON reply. make_validator parses the
 * address once and returns either a bypass or a closure that calls https_validate for each token.
 * https_validate sends one GET with the token as the Authorization header, can abandon it from the
 * progress callback, and hands status and body to accepts_auth_response, whose judge_reply accepts
 * only code 200 with a true data value or an active user.
 */
#include "service/auth_validation.h"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/http_client.h"
#include "service/json_screen.h"

namespace plintera::driver {

namespace {

constexpr std::size_t kMinUrlBytes = 9;
constexpr std::size_t kMaxUrlBytes = 2048;
constexpr int kMaxReplyDepth = 16;

[[noreturn]] void refuse_endpoint() {
  throw std::invalid_argument("Authentication endpoint must be an HTTPS host without embedded credentials");
}

// Port 0 is refused here, unlike in the origin check for loopback pages; "443" gives 443, while
// "", "+1" or "70000" refuse the endpoint.
std::uint16_t parse_port(std::string_view digits) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value == 0 ||
      value > 65535) {
    refuse_endpoint();
  }
  return static_cast<std::uint16_t>(value);
}

// Stops the transfer once it can no longer produce an accepted reply.
struct Abandon {};

// The reply's top-level keys and the keys of objects directly inside it must
// not repeat; deeper objects are not examined.
class ReplyKeyGuard {
 public:
  // At depth 1 an object start is an object held directly by the top-level value, and depth-2 keys
  // are its members; the set is emptied for each such object, so {"a":{"x":1},"b":{"x":2}} passes.
  // Depth-1 keys are the reply's own; of them only a second "code" or "data" fails, and objects
  // nested deeper go unchecked.
  bool on_event(int depth, nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (depth > kMaxReplyDepth) {
      failed_ = true;
      return false;
    }
    if (event == Event::object_start && depth == 1) {
      member_keys_.clear();
    } else if (event == Event::key && depth == 2) {
      if (!member_keys_.insert(parsed.get<std::string>()).second) failed_ = true;
    } else if (event == Event::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (key == "code" && ++code_count_ > 1) failed_ = true;
      if (key == "data" && ++data_count_ > 1) failed_ = true;
    }
    return true;
  }
  bool failed() const { return failed_; }

 private:
  std::set<std::string> member_keys_;
  int code_count_ = 0;
  int data_count_ = 0;
  bool failed_ = false;
};

// Accepts {"code":200,"data":true} without touching user_id, and
// {"code":200,"data":{"active":true,"userId":"u7"}} with user_id set to "u7"; a code of 200.0 is
// not an integer and is refused.
bool judge_reply(unsigned status, std::string_view body, std::string* user_id) {
  if (status < 200 || status > 299 || body.empty() || body.size() > kMaxAuthReplyBytes) return false;
  if (screen_json_brackets(body, kMaxReplyDepth) != JsonScreen::ok) return false;
  // The parser takes a NUL byte for the end of the text; JSON holds none
  // (inside strings it is escaped), so one means trailing text.
  if (body.find('\0') != std::string_view::npos) return false;

  ReplyKeyGuard guard;
  const nlohmann::json reply = nlohmann::json::parse(
      body,
      [&guard](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        return guard.on_event(depth, event, parsed);
      },
      /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (guard.failed() || reply.is_discarded() || !reply.is_object()) return false;

  const auto code = reply.find("code");
  const auto data = reply.find("data");
  if (code == reply.end() || data == reply.end()) return false;
  if (!code->is_number_integer() || *code != 200) return false;

  if (data->is_boolean()) return data->get<bool>();
  if (!data->is_object()) return false;
  const auto active = data->find("active");
  if (active == data->end() || !active->is_boolean() || !active->get<bool>()) return false;
  const auto user = data->find("userId");
  if (user == data->end() || !user->is_string() || user->get_ref<const std::string&>().empty()) return false;
  if (user_id != nullptr) *user_id = user->get<std::string>();
  return true;
}

}  // namespace

// Bytes 33 to 126 only, so spaces, controls and non-ASCII bytes are refused, as is '#'; the scheme
// prefix must be lowercase.
void validate_endpoint_text(const std::string& url) {
  bool valid = url.size() >= kMinUrlBytes && url.size() <= kMaxUrlBytes && url.rfind("https://", 0) == 0;
  for (std::size_t i = 0; valid && i < url.size(); ++i) {
    const auto b = static_cast<unsigned char>(url[i]);
    valid = b >= 33 && b <= 126 && b != '#';
  }
  if (!valid) {
    throw std::invalid_argument(
        "Remote authentication requires an HTTPS URL without fragments/control bytes");
  }
}

Endpoint parse_endpoint(const std::string& url) {
  validate_endpoint_text(url);
  const std::string_view rest = std::string_view(url).substr(8);
  const std::size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  // An '@' anywhere before the path is refused, with or without a password.
  if (authority.find('@') != std::string_view::npos) refuse_endpoint();

  Endpoint endpoint;
  std::string_view host = authority;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) refuse_endpoint();
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') refuse_endpoint();
      port_text = after.substr(1);
      has_port = true;
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    has_port = true;
  }
  if (host.empty()) refuse_endpoint();
  endpoint.host = std::string(host);
  endpoint.port = has_port ? parse_port(port_text) : 443;
  endpoint.path = (tail.empty() || tail.front() == '?') ? "/" + std::string(tail) : std::string(tail);
  return endpoint;
}

AuthValidator make_validator(std::string url, bool bypass, AuthHttpSettings settings) {
  // Parsed even when bypassing, so a bad address throws either way.
  Endpoint endpoint = parse_endpoint(url);
  if (bypass) {
    return [](const std::string&, std::string&, const AuthCheckRun&) { return true; };
  }
  platform::HttpClient(settings.ca_file).preload();
  // The closure owns moved copies of endpoint and settings; a kept run passes the settings'
  // reserve, any other run passes none and so falls under the descriptor rule in https_validate.
  return [endpoint = std::move(endpoint), settings = std::move(settings)](
             const std::string& token, std::string& user_id, const AuthCheckRun& run) {
    return https_validate(endpoint, token, user_id, settings, run.abandoned,
                          run.kept ? settings.reserve.get() : nullptr);
  };
}

// An empty check is refused when the validator is built; the returned one ignores the run and
// never writes user_id.
AuthValidator adapt_validator(std::function<bool(const std::string&)> check) {
  if (!check) throw std::invalid_argument("Missing authentication validator");
  return [check = std::move(check)](const std::string& token, std::string&, const AuthCheckRun&) {
    return check(token);
  };
}

bool https_validate(const Endpoint& endpoint, const std::string& token, std::string& user_id,
                    const AuthHttpSettings& settings, const AuthAbandoned& abandoned,
                    platform::SocketReserve* reserve) {
  user_id.clear();
  // A check without the reserve leaves the last descriptors to the server,
  // which takes the machine owner's pages with them, and to the kept checks:
  // it is not made while they are short, and is made again later.
  if (reserve == nullptr && platform::short_of_descriptors()) throw AuthCheckNotMade();
  try {
    platform::HttpRequest request;
    request.method = "GET";
    request.host = endpoint.host;
    request.port = endpoint.port;
    request.target = endpoint.path;
    request.secure = true;
    request.headers.push_back("Authorization: " + token);
    request.user_agent = std::string(kAuthUserAgent);
    request.environment_proxy = true;
    request.timeouts = {settings.resolve, settings.connect, settings.send, settings.receive};
    request.response_limit = kMaxAuthReplyBytes;
    request.reserve = reserve;

    const platform::HttpClient client(settings.ca_file);
    const auto deadline_of = [&settings](const platform::HttpProgress& p) {
      return p.started + settings.body_deadline;
    };
    const platform::HttpResponse response = client.perform(request, [&](const platform::HttpProgress& p) {
      // A non-2xx status is refused without reading its body; the body must
      // be complete by the deadline, with at least 1 ms left for each read.
      if (abandoned && abandoned()) throw Abandon{};
      if (p.status != 0 && (p.status < 200 || p.status > 299)) throw Abandon{};
      // For example, with 0.5 ms left before started + body_deadline, the next read is abandoned
      // rather than begun.
      if (p.stage == platform::HttpStage::receiving_body &&
          deadline_of(p) - p.now < std::chrono::milliseconds(1)) {
        throw Abandon{};
      }
    });
    // An Abandon that leaves perform lands in the catch-all below as a refusal.
    return accepts_auth_response(response.status, response.body, &user_id);
  } catch (const platform::HttpError& e) {
    user_id.clear();
    // A request that was never made is reported like a descriptor shortage, not as a refusal.
    if (e.not_made()) throw AuthCheckNotMade();
    return false;
  } catch (...) {
    user_id.clear();
    return false;
  }
}

// Clears user_id up front and again on any exception, such as a type error inside judge_reply;
// user_id may be null when only the verdict is needed.
bool accepts_auth_response(unsigned status, std::string_view body, std::string* user_id) {
  if (user_id != nullptr) user_id->clear();
  try {
    return judge_reply(status, body, user_id);
  } catch (...) {
    if (user_id != nullptr) user_id->clear();
    return false;
  }
}

}  // namespace plintera::driver
