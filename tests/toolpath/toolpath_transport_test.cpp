/*
 * Runs the curl-based adapter against a fake toolpath service, started as a Python child process
 * on 127.0.0.1. It checks exact request headers, statuses and size limits, refusals made before
 * any connection, cancellation, time-outs and certificate checks. FakeService forks the script,
 * reads the port it prints and stops it on destruction; the fixture shares one plain-HTTP instance
 * across the suite, and the TLS test starts its own. Tests build requests with request, run them
 * through make_curl_toolpath_adapter for a loopback endpoint, and compare the echoed reply or the
 * text that error_of catches.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/manual_clock.h"
#include "support/source_tree.h"
#include "toolpath/curl_toolpath_adapter.h"

namespace plintera::driver::toolpath {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// 32 lowercase hex characters, a trace id the adapter accepts.
const std::string kTrace = "0123456789abcdef0123456789abcdef";

// The fake service as a child process on 127.0.0.1 with a free port.
class FakeService {
 public:
  // tls, when given, holds the certificate and key paths handed on to the script.
  explicit FakeService(const std::vector<std::string>& tls = {}) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // The child's stdout becomes the pipe, so the first integer it prints is read as the port.
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const std::string script = plintera::testing::source_path("tests/toolpath/fake_toolpath_service.py");
      std::vector<const char*> argv{"/usr/bin/python3", script.c_str()};
      for (const auto& a : tls) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execv(argv[0], const_cast<char* const*>(argv.data()));
      // Reached only if execv fails; the parent then reads no port and keeps 0.
      _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    // A child that prints no number leaves port 0, which the tests check before use.
    if (in == nullptr || std::fscanf(in, "%d", &port_) != 1) port_ = 0;
    if (in != nullptr) std::fclose(in);
  }
  ~FakeService() {
    // SIGTERM followed by waitpid, so the child is reaped rather than left running.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The base "/api" is prepended to each request path, as ExactHeaderSetsPerRequestKind checks.
Endpoint loopback(int port, bool secure = false, std::string base = "/api") {
  return Endpoint{"127.0.0.1", std::move(base), static_cast<std::uint16_t>(port), secure};
}

ToolpathHttpRequest request(std::string method, std::string path, std::string body = {}) {
  ToolpathHttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  // A 1 MiB cap on the response body, unless a test sets its own.
  r.response_limit = 1 << 20;
  return r;
}

// A cancellation predicate that never fires.
const std::function<bool()> kNever = [] { return false; };

std::string error_of(const ToolpathHttpAdapter& adapter, ToolpathHttpRequest r,
                     const std::function<bool()>& cancelled = kNever) {
  try {
    adapter(std::move(r), cancelled);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Sorted so that header order on the wire does not affect the comparison.
std::vector<std::pair<std::string, std::string>> sorted_headers(const json& echo) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : echo["headers"]) out.emplace_back(h[0], h[1]);
  std::sort(out.begin(), out.end());
  return out;
}

class ToolpathTransport : public ::testing::Test {
 protected:
  // One fake service for the whole suite, so every test reuses its port.
  static void SetUpTestSuite() { service = new FakeService(); }
  static void TearDownTestSuite() { delete service; }
  static FakeService* service;
};
FakeService* ToolpathTransport::service = nullptr;

TEST_F(ToolpathTransport, ExactHeaderSetsPerRequestKind) {
  ASSERT_NE(service->port(), 0);
  // A proxy in the environment is never used, not even for https_proxy.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  const std::string host = "127.0.0.1:" + std::to_string(service->port());
  // These four headers come with every request; each case adds its own extra ones.
  const std::pair<std::string, std::string> accept{"Accept", "application/json, text/plain"},
      agent{"User-Agent", "PlinteraNativeDriver/toolpath"}, host_line{"Host", host},
      trace{"X-Toolpath-Trace", kTrace};
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::string content_type;
    bool lease;
    std::string key;
    std::string token;
    Headers extra;
  } cases[] = {
      {"GET", "GET", "", "", false, "", "", {}},
      {"GET with token", "GET", "", "", false, "", "Bearer user-1", {{"Authorization", "Bearer user-1"}}},
      {"POST empty with lease",
       "POST",
       "",
       "",
       true,
       "",
       "",
       {{"Content-Length", "0"}, {"X-Toolpath-Client-Lease", "1"}}},
      {"POST JSON",
       "POST",
       "{\"a\":1}",
       "",
       false,
       "",
       "",
       {{"Content-Length", "7"}, {"Content-Type", "application/json; charset=utf-8"}}},
      {"PUT model, key wins",
       "PUT",
       std::string(70000, 'm'),
       "application/octet-stream",
       false,
       "k3y",
       "user",
       {{"Authorization", "Bearer k3y"},
        {"Content-Length", "70000"},
        {"Content-Type", "application/octet-stream"}}},
      {"DELETE", "DELETE", "", "", false, "", "", {}},
  };
  // From the cases: a user token is sent as given, and POST and PUT carry Content-Length even for
  // an empty body. A lease adds X-Toolpath-Client-Lease: 1, and a POST body with no content type
  // is labelled application/json. An API key replaces the user token in Authorization.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto adapter = make_curl_toolpath_adapter(loopback(service->port()), c.key);
    ToolpathHttpRequest r = request(c.method, "/v1/echo", c.body);
    r.content_type = c.content_type;
    r.client_lease = c.lease;
    r.user_token = c.token;
    r.trace_id = kTrace;
    const ToolpathHttpResponse response = adapter(r, kNever);
    ASSERT_EQ(response.status, 200);
    const json echo = json::parse(response.body);
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["path"], "/api/v1/echo");
    EXPECT_EQ(echo["bodyLength"], c.body.size());
    Headers expected{accept, agent, host_line, trace};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_headers(echo), expected);
  }
  // Unset so the later tests run without these proxy settings.
  unsetenv("http_proxy");
  unsetenv("https_proxy");
}

TEST_F(ToolpathTransport, StatusesAndResponseLimit) {
  const auto adapter = make_curl_toolpath_adapter(loopback(service->port()), "");
  // A non-2xx status comes back as a response with its body, not as an exception.
  const ToolpathHttpResponse failed = adapter(request("GET", "/status/500"), kNever);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"message":"status"})");
  ToolpathHttpRequest exact = request("GET", "/bytes/100000");
  exact.response_limit = 100000;
  // A body exactly at the limit is accepted; a limit one byte smaller than the body is an error.
  EXPECT_EQ(adapter(exact, kNever).body.size(), 100000u);
  exact.response_limit = 99999;
  EXPECT_EQ(error_of(adapter, exact), "Toolpath HTTP response exceeds size limit");
}

TEST_F(ToolpathTransport, RefusalsBeforeSending) {
  // Port 9 on loopback has no listener: a refusal must come before any connection.
  const auto adapter = make_curl_toolpath_adapter(loopback(9), "");
  // Each case starts from the same POST with a JSON body and changes one field.
  auto with = [](std::function<void(ToolpathHttpRequest&)> change) {
    ToolpathHttpRequest r = request("POST", "/v1/jobs", "{}");
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    ToolpathHttpAdapter adapter;
    ToolpathHttpRequest request;
    std::string error;
  } cases[] = {
      {"content type", adapter, with([](auto& r) { r.content_type = "text/plain"; }),
       "Invalid toolpath content type"},
      {"blank token", adapter, with([](auto& r) { r.user_token = "   "; }),
       "Invalid account authorization header"},
      {"long key", make_curl_toolpath_adapter(loopback(9), std::string(8186, 'k')), with([](auto&) {}),
       "Invalid account authorization header"},
      {"trace upper", adapter, with([](auto& r) { r.trace_id = "0123456789ABCDEF0123456789abcdef"; }),
       "Invalid trace header"},
      {"trace 31", adapter, with([](auto& r) { r.trace_id = kTrace.substr(1); }), "Invalid trace header"},
      {"too large", adapter, with([](auto& r) { r.body.assign(140080473, 'b'); }),
       "Toolpath HTTP request is too large"},
      {"cancelled", adapter, with([](auto&) {}), "Toolpath generation cancelled"},
  };
  // Taken by non-const reference because each request is moved into the adapter.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the "cancelled" case reports cancellation, and it does so before anything is sent.
    const bool cancel = std::string(c.name) == "cancelled";
    EXPECT_EQ(error_of(c.adapter, std::move(c.request), [cancel] { return cancel; }), c.error);
  }
  // The key length marks a boundary. With 8186 bytes the request fails on its Authorization
  // header; with 8185 it gets as far as connecting, where curl code 7 reports the refused
  // connection.
  EXPECT_NO_THROW(make_curl_toolpath_adapter(loopback(9), std::string(8185, 'k')));
  EXPECT_EQ(error_of(make_curl_toolpath_adapter(loopback(9), std::string(8185, 'k')), request("GET", "/x")),
            "Toolpath HTTP request failed (curl 7)");
}

TEST_F(ToolpathTransport, CancellingASlowBodyEndsPromptly) {
  const auto adapter = make_curl_toolpath_adapter(loopback(service->port()), "");
  std::atomic<bool> cancel{false};
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled_at = std::chrono::steady_clock::now();
    cancel = true;
  });
  const std::string error = error_of(adapter, request("GET", "/slow"), [&] { return cancel.load(); });
  // Measured from the moment the flag was set to the moment the adapter gave up.
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  canceller.join();
  EXPECT_EQ(error, "Toolpath generation cancelled");
  EXPECT_LT(took, std::chrono::milliseconds(500));  // polled every 20 ms
}

TEST_F(ToolpathTransport, ResponseHeadersDeadline) {
  CurlAdapterOptions options;
  // A 300 ms response limit. /silent sends no answer, so the headers deadline is hit well within a
  // second, hence the "elapsed=0." prefix.
  options.limits.response = std::chrono::milliseconds(300);
  const auto adapter = make_curl_toolpath_adapter(loopback(service->port()), "", options);
  const std::string error = error_of(adapter, request("GET", "/silent"));
  // rfind at position 0 checks that the text starts with this prefix; the rest of the elapsed time
  // varies.
  EXPECT_EQ(error.rfind("Toolpath HTTP timeout at stage=response_headers (elapsed=0.", 0), 0u) << error;
  // A request with a body falls under the separate after-upload limit, and its message reports the
  // bytes written.
  options.limits.response_after_upload = std::chrono::milliseconds(300);
  const std::string upload_error = error_of(
      make_curl_toolpath_adapter(loopback(service->port()), "", options), request("PUT", "/silent", "abc"));
  EXPECT_EQ(
      upload_error.rfind("Toolpath HTTP timeout at stage=response_headers (written=3/3 bytes, elapsed=0.", 0),
      0u)
      << upload_error;
}

// Moves half a second on every reading, so a wait of a minute passes in a
// few hundred 20 ms polls. Read only by the exchange's own thread.
class HalfSecondSteps final : public platform::Clock {
 public:
  // A const reading that still advances, hence the mutable field; each call moves time on by 500
  // ms.
  platform::TimePoint now() const override { return time_ += std::chrono::milliseconds(500); }

 private:
  mutable platform::TimePoint time_{};
};

TEST_F(ToolpathTransport, SilentServerEndsAtTheResponseDeadline) {
  // With the production limits a reply that never comes ends with the
  // response time-out after 30 s, or 60 s once a body was uploaded; the
  // socket-level receive limit must not end it earlier with another text.
  struct Case {
    const char* name;
    ToolpathHttpRequest request;
    std::string error;
  } cases[] = {
      {"no body", request("GET", "/silent"),
       "Toolpath HTTP timeout at stage=response_headers (elapsed=30.0s)"},
      {"after an upload", request("PUT", "/silent", "abc"),
       "Toolpath HTTP timeout at stage=response_headers (written=3/3 bytes, elapsed=60.0s)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HalfSecondSteps clock;
    CurlAdapterOptions options;
    // Only the clock is replaced, so the default limits decide when the exchange ends.
    options.clock = &clock;
    EXPECT_EQ(error_of(make_curl_toolpath_adapter(loopback(service->port()), "", options), c.request),
              c.error);
  }
}

TEST(ToolpathTransportDeadlines, UploadDeadlineScalesWithTheBody) {
  // The upload deadline in seconds for a given body size, checked at one byte, 104857600 bytes and
  // 125829120 bytes.
  EXPECT_EQ(upload_deadline_seconds(1), 180);
  EXPECT_EQ(upload_deadline_seconds(104857600), 1660);
  EXPECT_EQ(upload_deadline_seconds(125829120), 1800);
}

TEST(ToolpathTransportTls, TrustedAndUntrustedCertificates) {
  // The directory name includes the process id, so concurrent runs do not share files.
  const fs::path dir = fs::temp_directory_path() / ("toolpath-tls-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  // Needs the openssl command; a non-zero exit fails the test here.
  ASSERT_EQ(std::system(command.c_str()), 0);
  {
    FakeService tls({cert, key});
    ASSERT_NE(tls.port(), 0);
    // The handshake decides, however long the loaded peer takes over it: the
    // clock the socket limits read stands still.
    plintera::testing::ManualClock still;
    CurlAdapterOptions untrusted;
    untrusted.clock = &still;
    // Without a CA file the self-signed certificate fails verification, reported with curl code
    // 60.
    EXPECT_EQ(error_of(make_curl_toolpath_adapter(loopback(tls.port(), true), "", untrusted),
                       request("GET", "/v1/echo")),
              "HTTPS certificate verification failed (curl 60)");
    CurlAdapterOptions trusted;
    trusted.clock = &still;
    // Trusting the certificate itself as the CA lets the same request succeed.
    trusted.ca_file = cert;
    const auto response = make_curl_toolpath_adapter(loopback(tls.port(), true), "", trusted)(
        request("GET", "/v1/echo"), kNever);
    EXPECT_EQ(response.status, 200);
  }
  // Runs after the block has stopped the service that read these files.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace plintera::driver::toolpath
