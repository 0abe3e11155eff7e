#include "screen_link/gcode_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support/manual_clock.h"
#include "support/python_server.h"
#include "support/source_tree.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"

namespace plintera::driver::gcode_upload {
namespace {

namespace fs = std::filesystem;
using plintera::testing::ManualClock;
using plintera::testing::PythonServer;
using plintera::testing::TempFolder;
using std::chrono::milliseconds;

const std::function<bool()> kNever = [] { return false; };
const std::string kScript = plintera::testing::source_path("tests/screen_link/gcode_upload_endpoint.py");

// The text of what `call` throws, with its class: "R:" retryable, "A:"
// artifact error, "I:" invalid argument, "E:" anything else.
template <typename F>
std::string outcome(F&& call) {
  try {
    call();
    return "";
  } catch (const RetryableUploadError& e) {
    return std::string("R:") + e.what();
  } catch (const ArtifactError& e) {
    return std::string("A:") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("I:") + e.what();
  } catch (const std::exception& e) {
    return std::string("E:") + e.what();
  }
}

TEST(GcodeUploadEndpoint, UrlRules) {
  struct Case {
    std::string url;
    bool require_https;
    std::string error;  // empty: accepted as host, path, port, secure below
    std::string host = "";
    std::string path = "";
    std::uint16_t port = 0;
    bool secure = true;
  } cases[] = {
      {"https://OSS.Example.com/file/upload", false, "", "oss.example.com", "/file/upload", 443, true},
      {"HTTPS://oss.example.com", false, "", "oss.example.com", "/", 443, true},
      {"https://oss.example.com?x=1", false, "", "oss.example.com", "/?x=1", 443, true},
      {"https://oss.example.com:8443/a/b?c=%20", false, "", "oss.example.com", "/a/b?c=%20", 8443, true},
      {"http://127.0.0.1:9000/up", false, "", "127.0.0.1", "/up", 9000, false},
      {"http://LOCALHOST/up", false, "", "localhost", "/up", 80, false},
      {"http://[::1]:65535/up", false, "", "::1", "/up", 65535, false},
      {"https://[::1]/", true, "", "::1", "/", 443, true},
      {"", false, "OSS URL is malformed"},
      {"https://a.example/" + std::string(8175, 'p'), false, "OSS URL is malformed"},
      {"https://a.example/a b", false, "OSS URL is malformed"},
      {"https://a.example/a#b", false, "OSS URL is malformed"},
      {"https://a.example/a\\b", false, "OSS URL is malformed"},
      {"https://a.example/\xc3\xa9", false, "OSS URL is malformed"},
      {"ftp://a.example/", false, "OSS URLs require HTTPS (HTTP upload allowed only on loopback)"},
      {"https:/a.example/", false, "OSS URLs require HTTPS (HTTP upload allowed only on loopback)"},
      {"http://127.0.0.1/", true, "OSS URLs require HTTPS (HTTP upload allowed only on loopback)"},
      {"https:///path", false, "OSS URL authority is invalid"},
      {"https://user@a.example/", false, "OSS URL authority is invalid"},
      {"https://[::1]x/", false, "OSS URL authority is invalid"},
      {"https://[::1/", false, "OSS URL IPv6 host is malformed"},
      {"https://[::2]/", false, "OSS URL IPv6 host is unsupported"},
      {"https://[::1]:/", false, "OSS URL port is empty"},
      {"https://a.example:/", false, "OSS URL port is empty"},
      {"https://a_b.example/", false, "OSS URL host is malformed"},
      {"https://:443/", false, "OSS URL host is malformed"},
      {"https://a.example:12a/", false, "OSS URL port is malformed"},
      {"https://a.example:123456/", false, "OSS URL port is malformed"},
      {"https://a.example:0/", false, "OSS URL port is out of range"},
      {"https://a.example:65536/", false, "OSS URL port is out of range"},
      {"http://a.example/", false, "Unencrypted OSS uploads are restricted to loopback"},
      {"http://127.0.0.2/", false, "Unencrypted OSS uploads are restricted to loopback"},
  };
  EXPECT_NO_THROW(parse_endpoint("https://a.example/" + std::string(8174, 'p'), false));  // 8,192 bytes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 64));
    if (!c.error.empty()) {
      EXPECT_EQ(outcome([&] { parse_endpoint(c.url, c.require_https); }), "I:" + c.error);
      continue;
    }
    const Endpoint e = parse_endpoint(c.url, c.require_https);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.path, c.path);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.secure, c.secure);
  }
}

TEST(GcodeUploadReply, ReplyRules) {
  struct Case {
    std::string reply;
    std::string result;  // the URL, or the class and text of the refusal
  } cases[] = {
      {R"({"code":200,"data":"https://x/1"})", "https://x/1"},
      {R"({"code":200,"data":{"fileUrl":"https://x/f"}})", "https://x/f"},
      {R"({"code":200,"data":{"fileUrl":"https://x/f","url":"https://x/u"}})", "https://x/u"},
      {R"({"code":200.5,"data":{"path":"p","ossUrl":"o"}})", "p"},
      {R"({"code":" 200\t\r\n","data":{"ossUrl":"o"}})", "o"},
      {R"({"code":0,"message":"SucCess","data":"u"})", "u"},
      {R"({"message":"success","data":"http://plain"})", "http://plain"},
      {"", "R:OSS upload response JSON is empty"},
      {"]", "R:OSS upload response JSON is malformed"},
      {R"({"a":"unterminated)", "R:OSS upload response JSON is malformed"},
      {"{", "R:OSS upload response JSON is malformed"},
      {"[1]", "R:OSS upload response JSON is malformed"},
      {"{} x", "R:OSS upload response JSON is malformed"},
      {"not json", "R:OSS upload response JSON is malformed"},
      {std::string(24, '[') + std::string(24, ']'), "R:OSS upload response JSON is malformed"},
      {std::string(25, '[') + std::string(25, ']'), "A:OSS upload response JSON exceeds its nesting limit"},
      {R"({"s":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[","code":200,"data":"u"})", "u"},
      {R"({"code":500,"data":"u"})", "A:OSS upload backend rejected the artifact"},
      {R"({"code":201,"data":"u"})", "A:OSS upload backend rejected the artifact"},
      {R"({"code":"200x","data":"u"})", "A:OSS upload backend rejected the artifact"},
      {R"({"code":"","data":"u"})", "A:OSS upload backend rejected the artifact"},
      {R"({"code":true,"message":"ok","data":"u"})", "A:OSS upload backend rejected the artifact"},
      {R"({"code":200})", "A:OSS upload did not return a download URL"},
      {R"({"code":200,"data":5})", "A:OSS upload did not return a download URL"},
      {R"({"code":200,"data":{"link":"u"}})", "A:OSS upload did not return a download URL"},
      {R"({"code":200,"data":{"url":7,"fileUrl":"u"}})", "A:OSS upload download URL is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string url;
    const std::string error = outcome([&] { url = download_url_from_reply(c.reply); });
    EXPECT_EQ(error.empty() ? url : error, c.result);
  }
}

TEST(GcodeUploadHelpers, FilesIdentifiersAndNames) {
  TempFolder folder;
  TempFolder::write(folder.path() / "empty.nc", "");
  TempFolder::write(folder.path() / "job.nc", std::string(200000, 'g'));
  const std::string invalid = "A:Invalid G-code artifact file (expected a nonempty regular file)";
  EXPECT_EQ(outcome([&] { read_file(folder.path() / "empty.nc", kNever); }), invalid);
  EXPECT_EQ(outcome([&] { read_file(folder.path(), kNever); }), invalid);
  EXPECT_EQ(outcome([&] { read_file(folder.path() / "missing.nc", kNever); }), invalid);
  EXPECT_EQ(read_file(folder.path() / "job.nc", kNever), std::string(200000, 'g'));
  EXPECT_EQ(outcome([&] { read_file(folder.path() / "job.nc", [] { return true; }); }),
            "A:G-code artifact upload cancelled");
  // A file that grows or shrinks between the size query and the read.
  int pieces = 0;
  const auto grow = [&] {
    if (++pieces == 2) TempFolder::write(folder.path() / "job.nc", std::string(300000, 'g'));
    return false;
  };
  EXPECT_EQ(outcome([&] { read_file(folder.path() / "job.nc", grow); }),
            "A:G-code artifact file changed while being read");
  pieces = 0;
  const auto shrink = [&] {
    if (++pieces == 2) TempFolder::write(folder.path() / "job.nc", std::string(70000, 'g'));
    return false;
  };
  EXPECT_EQ(outcome([&] { read_file(folder.path() / "job.nc", shrink); }),
            "A:G-code artifact file changed while being read");
  TempFolder::write(folder.path() / "locked.nc", "G0");
  fs::permissions(folder.path() / "locked.nc", fs::perms::none);
  if (::geteuid() != 0) {
    EXPECT_EQ(outcome([&] { read_file(folder.path() / "locked.nc", kNever); }),
              "A:G-code artifact file cannot be opened");
  }

  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = uuid();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);

  EXPECT_EQ(trimmed(" \t\r\n"), "");
  EXPECT_EQ(trimmed("\t a  b \n"), "a  b");
  EXPECT_EQ(escaped_file_name("a\"b\r\nc%.nc"), "a%22b%0D%0Ac%.nc");
}

// Retries through a scripted attempt: pauses run on a manual clock whose
// sleep seam advances it, so no test time is spent waiting.
class GcodeUploadRetries : public ::testing::Test {
 protected:
  GcodeUploadAdapter adapter(std::vector<std::string> script) {
    UploadOptions options;
    options.clock = &clock_;
    options.sleep = [this](milliseconds d) {
      EXPECT_LE(d, milliseconds(20));
      slept_.back() += d;
      clock_.Advance(d);
      if (on_sleep_) on_sleep_();
    };
    auto attempt = [this, script = std::move(script)](const GcodeArtifactFile&, const std::string& token,
                                                      const std::function<bool()>&) -> std::string {
      EXPECT_EQ(token, "t0k");
      const std::string step = script.at(std::min(calls_++, script.size() - 1));
      slept_.push_back(milliseconds(0));
      if (step.rfind("R:", 0) == 0) throw RetryableUploadError(step.substr(2));
      if (step.rfind("A:", 0) == 0) throw ArtifactError(step.substr(2));
      if (step.rfind("E:", 0) == 0) throw std::runtime_error(step.substr(2));
      return step;
    };
    return retrying_adapter(attempt, options);
  }
  std::string run(const GcodeUploadAdapter& a, const std::function<bool()>& cancelled = kNever) {
    std::string url;
    const std::string error = outcome([&] {
      url = a(GcodeArtifactFile{"x.nc", "gcode", nullptr}, "t0k", cancelled);
    });
    return error.empty() ? url : error;
  }

  ManualClock clock_;
  std::size_t calls_ = 0;
  std::vector<milliseconds> slept_;  // per attempt, the pause that followed it
  std::function<void()> on_sleep_;
};

TEST_F(GcodeUploadRetries, ThreeAttemptsWithGrowingPauses) {
  struct Case {
    std::vector<std::string> script;
    std::string result;
    std::size_t calls;
    std::vector<milliseconds> pauses;
  } cases[] = {
      {{"https://u/1"}, "https://u/1", 1, {milliseconds(0)}},
      {{"R:OSS upload returned HTTP 503", "https://u/2"},
       "https://u/2",
       2,
       {milliseconds(1000), milliseconds(0)}},
      {{"R:OSS upload returned HTTP 503"},
       "R:OSS upload returned HTTP 503",
       3,
       {milliseconds(1000), milliseconds(2000), milliseconds(0)}},
      {{"R:first", "R:second", "R:third"},
       "R:third",
       3,
       {milliseconds(1000), milliseconds(2000), milliseconds(0)}},
      {{"A:OSS upload backend rejected the artifact"},
       "A:OSS upload backend rejected the artifact",
       1,
       {milliseconds(0)}},
      {{"R:x", "E:other"}, "E:other", 2, {milliseconds(1000), milliseconds(0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    calls_ = 0;
    slept_.clear();
    EXPECT_EQ(run(adapter(c.script)), c.result);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(slept_, c.pauses);
  }
}

TEST_F(GcodeUploadRetries, CancellationDuringAPauseEndsItWithinOneSlice) {
  std::atomic<bool> cancel{false};
  on_sleep_ = [&] {
    if (calls_ == 2 && slept_.back() >= milliseconds(500)) cancel = true;
  };
  EXPECT_EQ(run(adapter({"R:OSS upload returned HTTP 503"}), [&] { return cancel.load(); }),
            "A:G-code artifact upload cancelled");
  EXPECT_EQ(calls_, 2u);
  EXPECT_EQ(slept_.back(), milliseconds(500));
  // A cancellation before the first attempt starts none.
  calls_ = 0;
  EXPECT_EQ(run(adapter({"https://u"}), [] { return true; }), "A:G-code artifact upload cancelled");
  EXPECT_EQ(calls_, 0u);
}

// The libcurl transport against the local fake endpoint.
class GcodeUploadTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PythonServer>(kScript, std::vector<std::string>{folder_.path().string()});
    files_ = std::make_unique<TempFolder>();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  GcodeUploadAdapter attempt(const std::string& path, UploadOptions options = {}) const {
    return curl_adapter(parse_endpoint(url(path), false), std::move(options));
  }
  fs::path file(const std::string& name, const std::string& bytes) const {
    TempFolder::write(files_->path() / name, bytes);
    return files_->path() / name;
  }
  std::string upload(const GcodeUploadAdapter& a, const fs::path& path, const std::string& token = "abc",
                     const std::function<bool()>& cancelled = kNever) const {
    std::string result;
    const std::string error = outcome([&] {
      result = a(GcodeArtifactFile{path, "gcode", nullptr}, token, cancelled);
    });
    return error.empty() ? result : error;
  }
  std::size_t captured() const {
    std::size_t n = 0;
    for (const auto& name : folder_.entries())
      n += name.rfind("request-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".bin";
    return n;
  }
  std::string request(int n) const {
    return TempFolder::read(folder_.path() / ("request-" + std::to_string(n) + ".bin"));
  }
  void wait_for_requests(std::size_t n) const {
    while (captured() < n) std::this_thread::sleep_for(milliseconds(5));
  }

  TempFolder folder_;
  std::unique_ptr<PythonServer> server_;
  std::unique_ptr<TempFolder> files_;
};

TEST_F(GcodeUploadTransport, SendsTheExactMultipartRequest) {
  // An environment proxy with credentials must not be used for loopback.
  setenv("http_proxy", "http://user:secret@127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://user:secret@127.0.0.1:9", 1);
  const std::string content = std::string("G21\r\nG0 X1\n\0\xff", 14) + std::string(70000, 'x');
  const fs::path path = file("we\"ird\r\nname.nc", content);
  struct Case {
    std::string token;
    std::string authorization;
  } cases[] = {{"abc", "Bearer abc"}, {"Bearer xyz", "Bearer xyz"}, {"bearer q", "Bearer bearer q"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(upload(attempt("/ok/up?x=1"), path, c.token),
              "https://cdn.example.test/g/" + std::to_string(++n) + ".nc");
    const std::string raw = request(n);
    const std::size_t split = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, split + 2);
    const std::string body = raw.substr(split + 4);
    const std::size_t boundary_at = head.find("boundary=") + 9;
    const std::string boundary = head.substr(boundary_at, 36);
    EXPECT_TRUE(std::regex_match(boundary, std::regex("[0-9a-f-]{36}"))) << boundary;
    const std::string expected_body =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"we%22ird%0D%0Aname.nc\"\r\n"
        "Content-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(content.size()) + "\r\n\r\n" + content + "\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"type\"\r\nContent-Length: 1\r\n\r\n3\r\n--" + boundary +
        "--\r\n";
    EXPECT_EQ(body, expected_body);
    // The exact header set, in curl's order; nothing else (no Expect, Cookie,
    // Proxy-Authorization, Accept-Encoding).
    const std::string expected_head =
        "POST /ok/up?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
        "\r\nUser-Agent: PlinteraNativeDriver/gcode\r\nAccept: application/json\r\n"
        "Content-Type: multipart/form-data; boundary=" +
        boundary + "\r\nAuthorization: " + c.authorization +
        "\r\nContent-Length: " + std::to_string(expected_body.size()) + "\r\n";
    EXPECT_EQ(head, expected_head);
  }
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
}

TEST_F(GcodeUploadTransport, StatusesRepliesAndFailures) {
  TempFolder::write(folder_.path() / "rejected.json", R"({"code":500,"message":"no"})");
  TempFolder::write(folder_.path() / "deep.json", std::string(25, '[') + std::string(25, ']'));
  TempFolder::write(folder_.path() / "good.json", R"({"code":"200","data":{"fileUrl":"https://f"}})");
  const fs::path path = file("a.nc", "G0 X1\n");
  EXPECT_EQ(upload(attempt("/status/503"), path), "R:OSS upload returned HTTP 503");
  EXPECT_EQ(upload(attempt("/status/404"), path), "R:OSS upload returned HTTP 404");
  // 201 is a success status; its body is then judged by the reply rules.
  EXPECT_EQ(upload(attempt("/status/201"), path), "A:OSS upload backend rejected the artifact");
  EXPECT_EQ(upload(attempt("/reply/good.json"), path), "https://f");
  EXPECT_EQ(upload(attempt("/reply/rejected.json"), path), "A:OSS upload backend rejected the artifact");
  EXPECT_EQ(upload(attempt("/reply/deep.json"), path),
            "A:OSS upload response JSON exceeds its nesting limit");
  EXPECT_EQ(upload(attempt("/big"), path), "A:OSS upload response exceeds its size limit");
  EXPECT_EQ(upload(attempt("/ok"), files_->path() / "missing.nc"),
            "A:Invalid G-code artifact file (expected a nonempty regular file)");
  // Nothing listens on port 9 of loopback.
  EXPECT_EQ(upload(curl_adapter(parse_endpoint("http://127.0.0.1:9/", false)), path),
            "R:OSS upload HTTP request failed (curl 7)");
}

TEST_F(GcodeUploadTransport, ProductionAdapterRetriesThreeTimes) {
  ManualClock clock;
  UploadOptions options;
  options.clock = &clock;
  milliseconds slept{0};
  options.sleep = [&](milliseconds d) {
    slept += d;
    clock.Advance(d);
  };
  const fs::path path = file("a.nc", "G0 X1\n");
  EXPECT_EQ(upload(production_adapter(url("/status/503"), options), path), "R:OSS upload returned HTTP 503");
  EXPECT_EQ(captured(), 3u);
  EXPECT_EQ(slept, milliseconds(3000));
  EXPECT_EQ(outcome([] { production_adapter("http://example.com/up"); }),
            "I:Unencrypted OSS uploads are restricted to loopback");
}

TEST_F(GcodeUploadTransport, CancellationAndDeadlineWhileTheEndpointStalls) {
  const fs::path path = file("a.nc", "G0 X1\n");
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    wait_for_requests(1);
    cancel = true;
  });
  EXPECT_EQ(upload(attempt("/stall"), path, "abc", [&] { return cancel.load(); }),
            "A:G-code artifact upload cancelled");
  canceller.join();

  // The attempt deadline of 180 s, on a manual clock moved once the request is out.
  ManualClock clock;
  UploadOptions options;
  options.clock = &clock;
  std::thread mover([&] {
    wait_for_requests(2);
    clock.Advance(std::chrono::seconds(180));
  });
  EXPECT_EQ(upload(attempt("/stall", options), path), "R:OSS upload HTTP request exceeded its deadline");
  mover.join();
}

TEST_F(GcodeUploadTransport, CertificatesAreVerified) {
  TempFolder certificates;
  const auto tls = plintera::testing::make_test_certificates(certificates.path());
  PythonServer secure(kScript, {folder_.path().string(), "--cert", tls.server_cert.string(), "--key",
                                tls.server_key.string()});
  const Endpoint endpoint =
      parse_endpoint("https://127.0.0.1:" + std::to_string(secure.port()) + "/ok", false);
  const fs::path path = file("a.nc", "G0 X1\n");
  EXPECT_EQ(upload(curl_adapter(endpoint), path, "secret-token"),
            "R:OSS HTTPS certificate verification failed");
  UploadOptions trusted;
  trusted.ca_file = tls.ca_file;
  EXPECT_EQ(upload(curl_adapter(endpoint, trusted), path).rfind("https://cdn.example.test/g/", 0), 0u);
}

}  // namespace
}  // namespace plintera::driver::gcode_upload
