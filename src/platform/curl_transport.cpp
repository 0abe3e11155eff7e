#include "platform/curl_transport.h"

#include <curl/curl.h>

#include <mutex>

namespace plintera::platform {

namespace {

struct Transfer {
  std::uint64_t limit = 0;
  bool too_large = false;
  bool interim = false;
  CurlProgress progress;
  std::string body;
};

int on_prereq(void* data, char*, char*, int, int) {
  static_cast<Transfer*>(data)->progress.connected = true;
  return CURL_PREREQFUNC_OK;
}

int on_xfer(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  static_cast<Transfer*>(data)->progress.body_sent = static_cast<std::uint64_t>(ulnow < 0 ? 0 : ulnow);
  return 0;
}

std::size_t on_header(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* t = static_cast<Transfer*>(data);
  const std::string_view line(buffer, size * count);
  if (line.starts_with("HTTP/")) {
    // A new block: an interim 1xx block is followed by the final one.
    t->interim = line.size() > 9 && line[9] == '1';
  } else if ((line == "\r\n" || line == "\n") && !t->interim) {
    t->progress.headers_complete = true;
  }
  return size * count;
}

std::size_t on_body(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* t = static_cast<Transfer*>(data);
  const std::size_t bytes = size * count;
  if (bytes > t->limit - t->body.size()) {
    t->too_large = true;
    return 0;  // stops the transfer with a write error at once
  }
  t->body.append(buffer, bytes);
  return bytes;
}

struct Handles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  bool added = false;
  Handles() {
    if (easy == nullptr || multi == nullptr) {
      close();
      throw CurlError(CURLE_FAILED_INIT);
    }
  }
  ~Handles() { close(); }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  void close() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headers != nullptr) curl_slist_free_all(headers);
    added = false, easy = nullptr, multi = nullptr, headers = nullptr;
  }
  template <typename T>
  void set(CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK) throw CurlError(code);
  }
  void header(const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next == nullptr) throw CurlError(CURLE_OUT_OF_MEMORY);
    headers = next;
  }
};

}  // namespace

CurlError::CurlError(int code) : std::runtime_error("curl " + std::to_string(code)), code_(code) {}

CurlResponse curl_exchange(const CurlRequest& request, const CurlWatch& watch) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Transfer t;
  t.limit = request.response_limit;
  Handles h;
  h.set(CURLOPT_URL, request.url.c_str());
  h.set(CURLOPT_PATH_AS_IS, 1L);
  h.set(CURLOPT_PROTOCOLS_STR, "http,https");
  h.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  h.set(CURLOPT_NOSIGNAL, 1L);
  h.set(CURLOPT_VERBOSE, 0L);  // verbose output would print Authorization lines
  h.set(CURLOPT_FOLLOWLOCATION, 0L);
  h.set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  h.set(CURLOPT_SSL_VERIFYPEER, 1L);
  h.set(CURLOPT_SSL_VERIFYHOST, 2L);
  h.set(CURLOPT_PROXY, "");  // no proxy, not even the environment's
  if (!request.ca_file.empty()) h.set(CURLOPT_CAINFO, request.ca_file.c_str());
  if (!request.user_agent.empty()) h.set(CURLOPT_USERAGENT, request.user_agent.c_str());
  if (request.connect_timeout.count() > 0) {
    h.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.stall_timeout.count() > 0) {
    h.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    h.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  if (request.method == "GET") {
    h.set(CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") h.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.force_length) {
      h.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      h.set(CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  bool has_type = false;
  for (const auto& line : request.headers) {
    h.header(line);
    has_type = has_type || line.starts_with("Content-Type:");
  }
  h.header("Expect:");
  if (!has_type) h.header("Content-Type:");
  h.set(CURLOPT_HTTPHEADER, h.headers);
  h.set(CURLOPT_PREREQFUNCTION, &on_prereq);
  h.set(CURLOPT_PREREQDATA, &t);
  h.set(CURLOPT_NOPROGRESS, 0L);
  h.set(CURLOPT_XFERINFOFUNCTION, &on_xfer);
  h.set(CURLOPT_XFERINFODATA, &t);
  h.set(CURLOPT_HEADERFUNCTION, &on_header);
  h.set(CURLOPT_HEADERDATA, &t);
  h.set(CURLOPT_WRITEFUNCTION, &on_body);
  h.set(CURLOPT_WRITEDATA, &t);

  if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) throw CurlError(CURLE_FAILED_INIT);
  h.added = true;
  int running = 1;
  while (true) {
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) throw CurlError(CURLE_FAILED_INIT);
    if (running == 0) break;
    watch(t.progress);
    if (curl_multi_poll(h.multi, nullptr, 0, 20, nullptr) != CURLM_OK) throw CurlError(CURLE_FAILED_INIT);
  }
  CURLcode result = CURLE_FAILED_INIT;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(h.multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h.easy) result = message->data.result;
  }
  if (t.too_large) throw CurlResponseTooLarge();
  if (result != CURLE_OK) throw CurlError(result);
  long status = 0;
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
  return CurlResponse{static_cast<int>(status), std::move(t.body)};
}

}  // namespace plintera::platform
