#include "platform/http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace plintera::platform {

namespace {

constexpr long kSliceMs = 20;
constexpr int kTimedOut = CURLE_OPERATION_TIMEDOUT;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view header_name(std::string_view line) {
  return line.substr(0, line.find(':'));
}

bool has_header(const std::vector<std::string>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [name](const std::string& line) {
    return equals_ignoring_case(header_name(line), name);
  });
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

bool valid_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 33 && b <= 126 && c != '#';
  });
}

bool valid_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b == '\r' || b == '\n' || b == 0) return false;
    if (i < colon && (b <= 32 || b >= 127)) return false;
  }
  return true;
}

bool loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.substr(0, 4) == "127.";
}

// A host given by name, which the system looks up (not an address literal).
bool host_name(std::string_view host) {
  return host.front() != '[' && !std::all_of(host.begin(), host.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
         });
}

// Whether the HTTP library may take a proxy from the environment: it reads
// these variables (by scheme, some in either case); any of them set counts.
bool proxy_in_environment() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

// How long an address looked up for a host may stand in for a lookup that
// cannot be made for lack of descriptors. The system's lookup gives no
// lifetime of its own; resolvers that serve an answer past its time while
// they cannot refresh it keep it about as long.
constexpr auto kKeptAddressLife = std::chrono::hours(24);

void check_request(const HttpRequest& request) {
  const std::string_view method = request.method;
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
    throw std::invalid_argument("Unsupported HTTP method");
  }
  if (!valid_host(request.host) || request.port == 0) throw std::invalid_argument("Invalid HTTP host");
  if (!valid_target(request.target)) throw std::invalid_argument("Invalid HTTP request target");
  if (method == "GET" && !request.body.empty()) throw std::invalid_argument("HTTP GET cannot carry a body");
  for (const auto& line : request.headers) {
    if (!valid_header_line(line)) throw std::invalid_argument("Invalid HTTP header line");
  }
  if (!valid_header_line("User-Agent: " + request.user_agent)) {
    throw std::invalid_argument("Invalid HTTP header line");
  }
}

// Everything the callbacks record. They run inside curl_multi_perform on the
// calling thread, so no locking is needed.
struct Transfer {
  const Clock* clock = nullptr;
  std::size_t limit = 0;
  HttpProgress progress;
  bool resolved = false;
  bool connected = false;
  bool request_sent = false;
  bool headers_complete = false;
  bool too_large = false;
  // The connection's socket could not be made: the process was out of
  // descriptors or memory, and the request had no kept socket to use.
  bool no_socket = false;
  // A socket was asked for: the host's address was known by then.
  bool socket_asked = false;
  SocketReserve* reserve = nullptr;
  // Where the reserve keeps the address the connection reaches (after the
  // system's lookup, with no proxy between); null: nowhere.
  const HttpRequest* keep_address_of = nullptr;
  unsigned pending_status = 0;
  bool at_block_start = true;  // the next header line is a status line
  TimePoint resolved_at{};
  TimePoint last_send{};
  TimePoint last_receive{};
  std::string body;

  void mark_request_sent(TimePoint now) {
    if (!request_sent && connected && progress.body_sent >= progress.body_total) {
      request_sent = true;
      last_receive = now;
    }
  }
};

int on_socket(void* data, curl_socket_t, curlsocktype) {
  auto* t = static_cast<Transfer*>(data);
  if (!t->resolved) {
    t->resolved = true;
    t->resolved_at = t->clock->now();
  }
  return CURL_SOCKOPT_OK;
}

curl_socket_t on_open_socket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(data);
  t->socket_asked = true;
  const int descriptor = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (descriptor < 0) {
    const int error = errno;
    t->no_socket = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
    // A request that may not wait for a descriptor connects over a kept one.
    if (t->no_socket && t->reserve != nullptr && address->socktype == SOCK_STREAM) {
      const int kept = t->reserve->take(address->family);
      if (kept >= 0) {
        t->no_socket = false;
        return kept;
      }
    }
    return CURL_SOCKET_BAD;
  }
  return descriptor;
}

// A kept socket goes back to its reserve; every other one is closed.
int on_close_socket(void* data, curl_socket_t descriptor) {
  auto* t = static_cast<Transfer*>(data);
  if (t->reserve != nullptr && t->reserve->give_back(descriptor)) return 0;
  return ::close(descriptor);
}

// The trust store files read so far, each held in memory with the stamp it
// had when read. A request reads its store from here: it needs no
// descriptor to verify its server unless the file changed on disk.
std::mutex trust_stores_mutex;
std::map<std::filesystem::path, std::pair<FileStamp, std::shared_ptr<const std::string>>> trust_stores;
constexpr std::size_t kTrustStoreLimit = 16 * 1024 * 1024;

// The file the HTTP library verifies servers against when given none.
const std::filesystem::path& default_trust_store() {
  static const std::filesystem::path path = [] {
    std::filesystem::path found;
    if (CURL* easy = curl_easy_init(); easy != nullptr) {
      char* name = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &name) == CURLE_OK && name != nullptr) found = name;
      curl_easy_cleanup(easy);
    }
    return found;
  }();
  return path;
}

// The contents of the trust store `file`, read again only when its stamp
// changed; what was read last when it cannot be read now (no descriptor);
// null when it was never read.
std::shared_ptr<const std::string> trust_store(const std::filesystem::path& file) {
  if (file.empty()) return nullptr;
  const std::optional<FileStamp> stamp = file_stamp(file);
  const std::lock_guard<std::mutex> lock(trust_stores_mutex);
  auto& [held_stamp, held] = trust_stores[file];
  if (held != nullptr && stamp && *stamp == held_stamp) return held;
  try {
    auto contents = std::make_shared<const std::string>(read_file(file, kTrustStoreLimit));
    if (stamp) held_stamp = *stamp;
    held = std::move(contents);
  } catch (const std::exception&) {
    // Kept as it was: a store that cannot be read now is verified against
    // its last contents, or, never read, by the library from the file.
  }
  return held;
}

// Called once the connection is ready for the request, TLS verified.
int on_connected(void* data, char* peer_address, char*, int, int) {
  auto* t = static_cast<Transfer*>(data);
  t->connected = true;
  t->last_send = t->clock->now();
  if (t->keep_address_of != nullptr && peer_address != nullptr && *peer_address != '\0') {
    t->reserve->keep_address(t->keep_address_of->host, t->keep_address_of->port, peer_address, t->last_send);
  }
  t->mark_request_sent(t->last_send);
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(data);
  const auto sent = static_cast<std::uint64_t>(std::max<curl_off_t>(ulnow, 0));
  if (sent != t->progress.body_sent) {
    t->progress.body_sent = sent;
    t->last_send = t->clock->now();
    t->mark_request_sent(t->last_send);
  }
  return 0;
}

std::size_t on_header(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* t = static_cast<Transfer*>(data);
  const std::string_view line(buffer, size * count);
  t->last_receive = t->clock->now();
  if (t->headers_complete) return size * count;  // trailers after a chunked body
  const bool status_line = t->at_block_start;
  const bool block_end = line == "\r\n" || line == "\n";
  t->at_block_start = block_end;
  if (status_line) {
    // "HTTP/1.1 200 OK" opens each header block; interim 1xx blocks are
    // skipped. Only a block's first line is a status line: a later line that
    // merely begins with "HTTP/" is an (odd) header field.
    const std::size_t space = line.find(' ');
    unsigned status = 0;
    if (line.substr(0, 5) == "HTTP/" && space != std::string_view::npos && line.size() >= space + 4) {
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = line[i];
        status =
            std::isdigit(static_cast<unsigned char>(c)) ? status * 10 + static_cast<unsigned>(c - '0') : 0;
      }
    }
    t->pending_status = status;
  } else if (block_end) {
    if (t->pending_status >= 200) {
      t->headers_complete = true;
      t->progress.status = t->pending_status;
    }
  }
  return size * count;
}

std::size_t on_body(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* t = static_cast<Transfer*>(data);
  const std::size_t bytes = size * count;
  t->last_receive = t->clock->now();
  if (bytes > t->limit - t->body.size()) {
    t->too_large = true;
    return 0;  // makes curl stop with a write error at once
  }
  t->body.append(buffer, bytes);
  t->progress.received = t->body.size();
  return bytes;
}

// Owns the handles of one request; closes them on every path.
class Handles {
 public:
  Handles() : easy_(curl_easy_init()), multi_(curl_multi_init()) {
    if (easy_ == nullptr || multi_ == nullptr) {
      release();
      throw HttpError(CURLE_FAILED_INIT);
    }
  }
  ~Handles() { release(); }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }

  template <typename T>
  void set(CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(easy_, option, value);
    if (code != CURLE_OK) throw HttpError(code);
  }
  void add_header(const std::string& line) {
    curl_slist* next = curl_slist_append(headers_, line.c_str());
    if (next == nullptr) throw HttpError(CURLE_OUT_OF_MEMORY);
    headers_ = next;
  }
  curl_slist* headers() const { return headers_; }
  // Connects to `address` for the request's host and port, with no lookup.
  void connect_to(const HttpRequest& request, const std::string& address) {
    const bool ipv6 = address.find(':') != std::string::npos;
    const std::string entry =
        request.host + ":" + std::to_string(request.port) + ":" + (ipv6 ? "[" + address + "]" : address);
    resolve_ = curl_slist_append(nullptr, entry.c_str());
    if (resolve_ == nullptr) throw HttpError(CURLE_OUT_OF_MEMORY);
    set(CURLOPT_RESOLVE, resolve_);
  }
  void start() {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw HttpError(CURLE_FAILED_INIT);
    added_ = true;
  }

 private:
  void release() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    if (resolve_ != nullptr) curl_slist_free_all(resolve_);
    added_ = false;
    easy_ = nullptr;
    multi_ = nullptr;
    headers_ = nullptr;
    resolve_ = nullptr;
  }

  CURL* easy_;
  CURLM* multi_;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  bool added_ = false;
};

bool exceeded(TimePoint since, std::chrono::milliseconds limit, TimePoint now) {
  return limit.count() > 0 && now - since > limit;
}

// Applies the socket-level limits of the stage the transfer is in.
void check_timeouts(const Transfer& t, const HttpTimeouts& limits, TimePoint now) {
  bool late = false;
  if (!t.resolved) {
    late = exceeded(t.progress.started, limits.resolve, now);
  } else if (!t.connected) {
    late = exceeded(t.resolved_at, limits.connect, now);
  } else if (!t.request_sent) {
    late = exceeded(t.last_send, limits.send, now);
  } else {
    late = exceeded(t.last_receive, limits.receive, now);
  }
  if (late) throw HttpError(kTimedOut);
}

HttpStage stage_of(const Transfer& t) {
  if (!t.resolved) return HttpStage::resolving;
  if (!t.connected) return HttpStage::connecting;
  if (!t.request_sent) return HttpStage::sending;
  if (!t.headers_complete) return HttpStage::awaiting_headers;
  return HttpStage::receiving_body;
}

}  // namespace

void init_http() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpError(CURLE_FAILED_INIT);
  });
}

HttpError::HttpError(int code, bool not_made)
    : std::runtime_error((not_made ? "HTTP request not made (curl "
                          : code == CURLE_PEER_FAILED_VERIFICATION
                              ? "HTTPS certificate verification failed (curl "
                              : "HTTP request failed (curl ") +
                         std::to_string(code) + ")"),
      code_(code),
      not_made_(not_made) {}

bool HttpError::certificate_failure() const {
  return code_ == CURLE_PEER_FAILED_VERIFICATION;
}

HttpResponseTooLarge::HttpResponseTooLarge() : std::runtime_error("HTTP response exceeds size limit") {}

bool short_of_descriptors() {
  constexpr int kProbes = 8;
  int probes[kProbes];
  int opened = 0;
  bool short_of = false;
  while (opened < kProbes) {
    const int probe = ::eventfd(0, EFD_CLOEXEC);
    if (probe < 0) {
      short_of = errno == EMFILE || errno == ENFILE || errno == ENOMEM;
      break;
    }
    probes[opened++] = probe;
  }
  for (int i = 0; i < opened; ++i) ::close(probes[i]);
  return short_of;
}

HttpClient::HttpClient(std::filesystem::path ca_file, const Clock& clock)
    : ca_file_(std::move(ca_file)), clock_(&clock) {}

void HttpClient::preload() const {
  init_http();
  trust_store(ca_file_.empty() ? default_trust_store() : ca_file_);
}

struct SocketReserve::Impl {
  mutable std::mutex mutex;
  std::map<int, std::vector<int>> idle;  // family -> kept sockets not handed out
  std::set<int> lent;
  // (host, port) -> the address last reached and when it was looked up.
  std::map<std::pair<std::string, std::uint16_t>, std::pair<std::string, TimePoint>> addresses;
};

SocketReserve::SocketReserve(std::size_t per_family) : impl_(std::make_unique<Impl>()) {
  for (const int family : {AF_INET, AF_INET6}) {
    for (std::size_t i = 0; i < per_family; ++i) {
      const int descriptor = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (descriptor < 0) break;
      impl_->idle[family].push_back(descriptor);
    }
  }
}

SocketReserve::~SocketReserve() {
  for (const auto& [family, sockets] : impl_->idle) {
    for (const int descriptor : sockets) ::close(descriptor);
  }
  for (const int descriptor : impl_->lent) ::close(descriptor);
}

int SocketReserve::take(int family) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<int>& sockets = impl_->idle[family];
  if (sockets.empty()) return -1;
  const int descriptor = sockets.back();
  sockets.pop_back();
  impl_->lent.insert(descriptor);
  return descriptor;
}

bool SocketReserve::give_back(int descriptor) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->lent.erase(descriptor) == 0) return false;
  // Connecting to an unspecified address ends the connection and leaves an
  // unconnected socket that can connect again: the descriptor stays the
  // reserve's, never free for anyone else to take.
  int family = 0;
  socklen_t size = sizeof family;
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &family, &size) == 0 &&
      ::connect(descriptor, &unspecified, sizeof unspecified) == 0) {
    impl_->idle[family].push_back(descriptor);
  } else {
    ::close(descriptor);
    const int fresh = family != 0 ? ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP) : -1;
    if (fresh >= 0) impl_->idle[family].push_back(fresh);
  }
  return true;
}

std::size_t SocketReserve::available() const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  std::size_t count = 0;
  for (const auto& [family, sockets] : impl_->idle) count += sockets.size();
  return count;
}

void SocketReserve::keep_address(const std::string& host, std::uint16_t port, const std::string& address,
                                 TimePoint at) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->addresses[{host, port}] = {address, at};
}

std::optional<std::string> SocketReserve::kept_address(const std::string& host, std::uint16_t port,
                                                       TimePoint now) const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto kept = impl_->addresses.find({host, port});
  if (kept == impl_->addresses.end() || now - kept->second.second > kKeptAddressLife) return std::nullopt;
  return kept->second.first;
}

void SocketReserve::forget_address(const std::string& host, std::uint16_t port, const std::string& address) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto kept = impl_->addresses.find({host, port});
  if (kept != impl_->addresses.end() && kept->second.first == address) impl_->addresses.erase(kept);
}

namespace {

// One transfer; `address`, when given, is where the host is reached, with
// no lookup.
HttpResponse transfer(const HttpRequest& request, const HttpWatch& watch,
                      const std::filesystem::path& ca_file, Transfer& t, const std::string* address) {
  Handles h;
  // Held until the handles are gone: the library reads it in place.
  const std::shared_ptr<const std::string> trusted =
      request.secure ? trust_store(ca_file.empty() ? default_trust_store() : ca_file) : nullptr;
  const std::string url = std::string(request.secure ? "https://" : "http://") + request.host + ":" +
                          std::to_string(request.port) + request.target;
  h.set(CURLOPT_URL, url.c_str());
  h.set(CURLOPT_PATH_AS_IS, 1L);  // the target goes out byte for byte
  h.set(CURLOPT_PROTOCOLS_STR, request.secure ? "https" : "http");
  h.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  h.set(CURLOPT_NOSIGNAL, 1L);
  h.set(CURLOPT_VERBOSE, 0L);  // verbose output would print Authorization lines
  h.set(CURLOPT_FOLLOWLOCATION, 0L);
  h.set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  h.set(CURLOPT_SSL_VERIFYPEER, 1L);
  h.set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) h.set(CURLOPT_CAINFO, ca_file.c_str());
  if (trusted != nullptr) {
    curl_blob blob{const_cast<char*>(trusted->data()), trusted->size(), CURL_BLOB_NOCOPY};
    h.set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!request.environment_proxy || loopback_host(request.host)) {
    h.set(CURLOPT_PROXY, "");  // an empty proxy also overrides the environment's
  }
  if (address != nullptr) h.connect_to(request, *address);
  if (!request.user_agent.empty()) h.set(CURLOPT_USERAGENT, request.user_agent.c_str());

  if (request.method == "GET") {
    h.set(CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") h.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      h.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      h.set(CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  for (const auto& line : request.headers) h.add_header(line);
  h.add_header("Expect:");
  if (!has_header(request.headers, "Accept")) h.add_header("Accept:");
  if (!has_header(request.headers, "Content-Type")) h.add_header("Content-Type:");
  h.set(CURLOPT_HTTPHEADER, h.headers());

  h.set(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  h.set(CURLOPT_OPENSOCKETDATA, &t);
  h.set(CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
  h.set(CURLOPT_CLOSESOCKETDATA, &t);
  h.set(CURLOPT_SOCKOPTFUNCTION, &on_socket);
  h.set(CURLOPT_SOCKOPTDATA, &t);
  h.set(CURLOPT_PREREQFUNCTION, &on_connected);
  h.set(CURLOPT_PREREQDATA, &t);
  h.set(CURLOPT_NOPROGRESS, 0L);
  h.set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  h.set(CURLOPT_XFERINFODATA, &t);
  h.set(CURLOPT_HEADERFUNCTION, &on_header);
  h.set(CURLOPT_HEADERDATA, &t);
  h.set(CURLOPT_WRITEFUNCTION, &on_body);
  h.set(CURLOPT_WRITEDATA, &t);

  h.start();
  int running = 1;
  while (true) {
    if (curl_multi_perform(h.multi(), &running) != CURLM_OK) throw HttpError(CURLE_FAILED_INIT);
    if (running == 0) break;
    const TimePoint now = t.clock->now();
    t.progress.now = now;
    t.progress.stage = stage_of(t);
    check_timeouts(t, request.timeouts, now);
    if (watch) watch(t.progress);
    if (curl_multi_poll(h.multi(), nullptr, 0, kSliceMs, nullptr) != CURLM_OK) {
      throw HttpError(CURLE_FAILED_INIT);
    }
  }

  CURLcode result = CURLE_FAILED_INIT;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(h.multi(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h.easy()) result = message->data.result;
  }
  if (t.too_large) throw HttpResponseTooLarge();
  if (result != CURLE_OK) throw HttpError(result);

  HttpResponse response;
  // curl's own reading of the final status line is the one that counts.
  long code = 0;
  curl_easy_getinfo(h.easy(), CURLINFO_RESPONSE_CODE, &code);
  response.status = code > 0 ? static_cast<unsigned>(code) : t.progress.status;
  response.body = std::move(t.body);
  return response;
}

}  // namespace

HttpResponse HttpClient::perform(const HttpRequest& request, const HttpWatch& watch) const {
  check_request(request);
  init_http();

  const TimePoint started = clock_->now();
  // The reserve keeps the address of a host the system looks up and the
  // connection reaches with no proxy between.
  const bool keeps_address =
      request.reserve != nullptr && host_name(request.host) &&
      (!request.environment_proxy || loopback_host(request.host) || !proxy_in_environment());
  const auto attempt = [&](Transfer& t, const std::string* address) {
    t.clock = clock_;
    t.limit = request.response_limit;
    t.progress.started = started;
    t.progress.now = clock_->now();
    t.progress.body_total = request.body.size();
    t.reserve = request.reserve;
    t.keep_address_of = keeps_address && address == nullptr ? &request : nullptr;
    try {
      return transfer(request, watch, ca_file_, t, address);
    } catch (const HttpError& e) {
      // A failure before the connection was ready for the request (lookup,
      // socket, TLS set-up), while the process had no descriptors to spare,
      // sent the peer nothing.
      if (!e.not_made() && !t.connected && (t.no_socket || short_of_descriptors()))
        throw HttpError(e.code(), true);
      throw;
    }
  };

  Transfer looked_up;
  try {
    return attempt(looked_up, nullptr);
  } catch (const HttpError& e) {
    // The lookup itself could not be made for lack of descriptors: the
    // address the host was last reached at stands in for it.
    const std::optional<std::string> kept =
        keeps_address && e.not_made() && !looked_up.socket_asked
            ? request.reserve->kept_address(request.host, request.port, clock_->now())
            : std::nullopt;
    if (!kept) throw;
    Transfer again;
    try {
      return attempt(again, &*kept);
    } catch (const HttpError&) {
      // A socket was had and the kept address did not serve the host: the
      // next request looks it up again.
      if (again.socket_asked && !again.no_socket && !again.connected)
        request.reserve->forget_address(request.host, request.port, *kept);
      throw;
    }
  }
}

}  // namespace plintera::platform
