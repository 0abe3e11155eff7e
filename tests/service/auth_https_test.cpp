// The account check against a local HTTPS account service (Python, with a
// test CA made by openssl), and the HTTP client underneath it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "platform/http_client.h"
#include "service/auth_validation.h"
#include "service/remote_auth_service.h"
#include "service/service_log.h"
#include "support/python_server.h"
#include "support/source_tree.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;
using plintera::testing::PythonServer;
using plintera::testing::TempFolder;

class AuthHttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    certificates_ = plintera::testing::make_test_certificates(folder_->path());
    server_ = new PythonServer(
        plintera::testing::source_path("tests/service/fake_account_service.py"),
        {certificates_.server_cert.string(), certificates_.server_key.string(), request_log().string()});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
    server_ = nullptr;
    folder_ = nullptr;
  }
  void SetUp() override { TempFolder::write(request_log(), ""); }

  static std::filesystem::path request_log() { return folder_->path() / "requests.jsonl"; }
  static std::string origin() { return "https://127.0.0.1:" + std::to_string(server_->port()); }
  static AuthHttpSettings trusted() {
    AuthHttpSettings settings;
    settings.ca_file = certificates_.ca_file;
    return settings;
  }
  static Endpoint endpoint(const std::string& target) { return parse_endpoint(origin() + target); }

  // The requests the fake service received, oldest first.
  static std::vector<nlohmann::json> requests() {
    std::vector<nlohmann::json> out;
    std::istringstream in(TempFolder::read(request_log()));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  static bool validate(const std::string& target, std::string& user,
                       const AuthHttpSettings& settings = trusted()) {
    return https_validate(endpoint(target), "tok-123", user, settings);
  }

  // In a child process about to use up its descriptors: runs the failing
  // path once first (the sanitizers' checks on it need descriptors the
  // first time only) and lowers the descriptor limit so the filling ends
  // soon.
  static void prepare_for_descriptor_shortage(const AuthHttpSettings& settings) {
    std::string ignored;
    https_validate(parse_endpoint("https://127.0.0.1:1/"), "tok", ignored, settings);
    try {
      throw AuthCheckNotMade();
    } catch (const std::exception& e) {
      ignored = e.what();
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  static TempFolder* folder_;
  static plintera::testing::TestCertificates certificates_;
  static PythonServer* server_;
};

TempFolder* AuthHttpsTest::folder_ = nullptr;
plintera::testing::TestCertificates AuthHttpsTest::certificates_;
PythonServer* AuthHttpsTest::server_ = nullptr;

TEST_F(AuthHttpsTest, SendsExactlyOneGetWithTheTokenAndNoCookies) {
  std::string user;
  ASSERT_TRUE(https_validate(endpoint("/accept-user?x=1&y=%41"), "Bearer tok-123", user, trusted()));
  EXPECT_EQ(user, "u1");
  ASSERT_TRUE(https_validate(endpoint("/accept-user"), "Bearer tok-456", user, trusted()));

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["target"], "/accept-user?x=1&y=%41");
  using nlohmann::json;
  const json expected = json::array({json::array({"Host", "127.0.0.1:" + std::to_string(server_->port())}),
                                     json::array({"User-Agent", "PlinteraNativeDriver/remote-auth"}),
                                     json::array({"Authorization", "Bearer tok-123"})});
  EXPECT_EQ(seen[0]["headers"], expected);
  // The first reply set a cookie; the next request carries none.
  for (const auto& header : seen[1]["headers"]) EXPECT_NE(header[0], "Cookie");
  EXPECT_EQ(seen[1]["headers"][2], nlohmann::json({"Authorization", "Bearer tok-456"}));
}

TEST_F(AuthHttpsTest, ApplyTheReplyRule) {
  struct Case {
    std::string target;
    bool accepted;
    std::string user;
  };
  const Case cases[] = {
      {"/accept", true, ""},
      {"/accept-user", true, "u1"},
      {"/refuse", false, ""},
      {"/status?code=500", false, ""},
      {"/status?code=204", false, ""},
      {"/status?code=404", false, ""},
      {"/sized?bytes=65536", true, ""},
      {"/sized?bytes=65537", false, ""},
      {"/sized?bytes=1000000", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string user = "stale";
    EXPECT_EQ(validate(c.target, user), c.accepted);
    EXPECT_EQ(user, c.user);
  }
}

TEST_F(AuthHttpsTest, NeverFollowsARedirect) {
  std::string user;
  EXPECT_FALSE(validate("/redirect", user));
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["target"], "/redirect");
}

// The status is the one of the status line; a later header line that only
// begins with "HTTP/" does not turn a refusal into an acceptance.
TEST_F(AuthHttpsTest, StatusComesFromTheStatusLineOnly) {
  std::string user = "stale";
  EXPECT_FALSE(validate("/status-lookalike", user));
  EXPECT_EQ(user, "");

  platform::HttpRequest request;
  request.host = "127.0.0.1";
  request.port = server_->port();
  request.target = "/status-lookalike";
  EXPECT_EQ(platform::HttpClient(certificates_.ca_file).perform(request).status, 401u);
}

TEST_F(AuthHttpsTest, RefusesAnUntrustedCertificate) {
  std::string user;
  EXPECT_FALSE(validate("/accept", user, AuthHttpSettings{}));  // system trust store only
  EXPECT_TRUE(requests().empty());

  platform::HttpRequest request;
  request.host = "127.0.0.1";
  request.port = server_->port();
  request.target = "/accept";
  try {
    platform::HttpClient().perform(request);
    ADD_FAILURE() << "untrusted server accepted";
  } catch (const platform::HttpError& e) {
    EXPECT_TRUE(e.certificate_failure());
    EXPECT_STREQ(e.what(), "HTTPS certificate verification failed (curl 60)");
  }
}

TEST_F(AuthHttpsTest, HeadersLateBeyondTheReceiveLimit) {
  AuthHttpSettings settings = trusted();
  settings.receive = 300ms;
  std::string user;
  EXPECT_FALSE(validate("/late-headers?ms=3000", user, settings));
  EXPECT_TRUE(validate("/late-headers?ms=10", user, settings));
}

TEST_F(AuthHttpsTest, BodyMustBeCompleteByTheDeadline) {
  std::string user;
  EXPECT_TRUE(validate("/trickle?pieces=25&gap_ms=5", user));
  EXPECT_EQ(user, "u1");

  AuthHttpSettings settings = trusted();
  settings.body_deadline = 300ms;
  EXPECT_FALSE(validate("/trickle?pieces=10&gap_ms=100", user, settings));
  EXPECT_EQ(user, "");
}

TEST_F(AuthHttpsTest, ClientEnforcesItsLimitsAndRefusesUnsafeRequests) {
  platform::HttpRequest request;
  request.host = "127.0.0.1";
  request.port = server_->port();
  request.target = "/sized?bytes=5000";
  request.response_limit = 4999;
  const platform::HttpClient client(certificates_.ca_file);
  try {
    client.perform(request);
    ADD_FAILURE() << "oversized body returned";
  } catch (const platform::HttpResponseTooLarge& e) {
    EXPECT_STREQ(e.what(), "HTTP response exceeds size limit");
  }
  request.response_limit = 5000;
  const auto response = client.perform(request);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body.size(), 5000u);

  request.target = "/status?code=500";
  EXPECT_EQ(client.perform(request).status, 500u);  // any status is returned

  struct Bad {
    std::string name;
    platform::HttpRequest request;
  };
  auto with = [&](auto change) {
    platform::HttpRequest r = request;
    change(r);
    return r;
  };
  const Bad bad[] = {
      {"header injection", with([](auto& r) { r.headers = {"Authorization: a\r\nX-Evil: 1"}; })},
      {"nameless header", with([](auto& r) { r.headers = {": value"}; })},
      {"target without slash", with([](auto& r) { r.target = "accept"; })},
      {"target with space", with([](auto& r) { r.target = "/a b"; })},
      {"host with path", with([](auto& r) { r.host = "127.0.0.1/x"; })},
      {"host with credentials", with([](auto& r) { r.host = "u@127.0.0.1"; })},
      {"GET body", with([](auto& r) { r.body = "x"; })},
      {"method", with([](auto& r) { r.method = "TRACE"; })},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_THROW(client.perform(b.request), std::invalid_argument);
  }
  EXPECT_EQ(requests().size(), 3u);  // the refused requests never left

  // A watch that throws ends the request with its own exception.
  request.target = "/late-headers?ms=2000";
  struct Cancelled {};
  EXPECT_THROW(client.perform(request,
                              [](const platform::HttpProgress& p) {
                                if (p.stage == platform::HttpStage::awaiting_headers) throw Cancelled{};
                              }),
               Cancelled);
}

TEST_F(AuthHttpsTest, ConnectionRefusedIsARefusal) {
  // Nothing listens on port 1 of the loopback interface.
  std::string user = "stale";
  EXPECT_FALSE(https_validate(parse_endpoint("https://127.0.0.1:1/accept"), "tok", user, trusted()));
  EXPECT_EQ(user, "");
}

// A check the driver could not make, having no descriptor for its request,
// is no refusal: the account service never saw the token. It is made once a
// descriptor comes free, and accepted. (The descriptors are used up in a
// child process, so the suite's own are never short.)
TEST_F(AuthHttpsTest, ACheckWithoutADescriptorIsMadeOnceOneComesFree) {
  const Endpoint accept = endpoint("/accept-user");
  const AuthHttpSettings settings = trusted();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit status: 0 accepted, 10 refused, 11 answered before a descriptor
    // came free, 12 no answer (1 is the sanitizers').
    std::atomic<int> attempts{0};
    RemoteAuthService service(
        [&](const std::string& token) {
          ++attempts;
          std::string user;
          return https_validate(accept, token, user, settings);
        },
        2);
    prepare_for_descriptor_shortage(settings);
    std::vector<int> fillers;
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY))
      fillers.push_back(fd);
    bool queued = false;
    for (int i = 0; i < 1000 && !queued; ++i) {
      queued = service.submit(1, "tok-without-descriptor", "");
      if (!queued) std::this_thread::sleep_for(1ms);
    }
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (attempts.load() < 2 && std::chrono::steady_clock::now() < give_up) {
      if (!service.poll().empty()) ::_exit(11);
      std::this_thread::sleep_for(1ms);
    }
    for (const int fd : fillers) ::close(fd);
    while (std::chrono::steady_clock::now() < give_up) {
      for (const auto& result : service.poll()) ::_exit(result.accepted ? 0 : 10);
      std::this_thread::sleep_for(1ms);
    }
    ::_exit(12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto made = requests();
  EXPECT_EQ(std::count_if(made.begin(), made.end(),
                          [](const nlohmann::json& request) {
                            const nlohmann::json& headers = request["headers"];
                            const nlohmann::json token = {"Authorization", "tok-without-descriptor"};
                            return std::find(headers.begin(), headers.end(), token) != headers.end();
                          }),
            1);
}

// While other users' connections hold every descriptor the process may
// hold, or all but a few, the machine owner's check and a sign-in of the
// driver's own user that may be the owner's are made at once and accepted:
// they connect over sockets kept for them and verify the service against
// the trust store held in memory. Another user's check leaves the last
// descriptors to them and to the server: it waits, unrefused and unseen by
// the service. (The descriptors are used up in a child process.)
TEST_F(AuthHttpsTest, KeptChecksAreMadeWhileDescriptorsRunShort) {
  const AuthHttpSettings settings = trusted();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit status: 0 both kept checks accepted, 10 one refused, 11 another
    // user's check answered, 12 no answer in time (1 is the sanitizers').
    RemoteAuthService service(origin() + "/accept-user", false, true, settings);
    prepare_for_descriptor_shortage(settings);
    // Two rounds, with no descriptor free and with four: the kept sockets
    // the first used are kept again, not closed, so the descriptors taken
    // again in between leave them.
    for (const std::uint64_t round : {0, 10}) {
      std::vector<int> fillers;
      for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
           fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        fillers.push_back(fd);
      }
      for (std::size_t i = 0; round != 0 && i < 4 && i < fillers.size(); ++i) ::close(fillers[i]);
      const struct {
        std::uint64_t client;
        std::string token;
        AuthCheckPlace place;
      } checks[] = {{round + 1, "tok-owner-at-limit", AuthCheckPlace::owner},
                    {round + 2, "tok-account-at-limit", AuthCheckPlace::account},
                    {round + 3, "tok-other-at-limit", AuthCheckPlace::shared}};
      for (const auto& check : checks) {
        bool queued = false;
        for (int i = 0; i < 1000 && !queued; ++i) {
          queued = service.submit(check.client, check.token, "", check.place);
          if (!queued) std::this_thread::sleep_for(1ms);
        }
        if (!queued) ::_exit(13);
      }
      int accepted = 0;
      const auto give_up = std::chrono::steady_clock::now() + 15s;
      while (accepted < 2 && std::chrono::steady_clock::now() < give_up) {
        for (const auto& result : service.poll()) {
          if (result.client_id % 10 == 3) ::_exit(11);
          if (!result.accepted) ::_exit(10);
          ++accepted;
        }
        std::this_thread::sleep_for(1ms);
      }
      if (accepted < 2) ::_exit(12);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> seen;
  for (const auto& request : requests()) {
    for (const auto& header : request["headers"]) {
      if (header[0] == "Authorization") seen.push_back(header[1].get<std::string>());
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"tok-account-at-limit", "tok-account-at-limit",
                                            "tok-owner-at-limit", "tok-owner-at-limit"}));
}

// No path may ever write a token to the service log or standard error.
TEST_F(AuthHttpsTest, TheTokenAppearsNowhere) {
  const std::string token = "Zq7-distinctive-token-4410";
  TempFolder logs;
  std::vector<RemoteAuthResult> results;
  // Every path of the check, in a function so that a failed assertion still
  // ends the capture of standard error below.
  const auto run_every_path = [&] {
    ServiceLog log(logs.path());
    struct Route {
      std::string url;
      bool accepted;
    };
    const Route routes[] = {
        {origin() + "/accept-user", true},
        {origin() + "/accept", true},
        {origin() + "/refuse", false},
        {origin() + "/status?code=500", false},
        {origin() + "/sized?bytes=70000", false},
        {"https://127.0.0.1:1/accept", false},  // transport failure
    };
    for (const auto& route : routes) {
      SCOPED_TRACE(route.url);
      RemoteAuthService service(route.url, false, true, trusted());
      for (const std::string& t : {token, "Bearer " + token}) {
        bool queued = false;
        for (int i = 0; i < 1000 && !queued; ++i) queued = service.submit(1, t, "");  // retried while busy
        ASSERT_TRUE(queued);
        std::vector<RemoteAuthResult> batch;
        for (int i = 0; i < 2000 && batch.empty(); ++i) {
          batch = service.poll();
          std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_EQ(batch[0].accepted, route.accepted);
        log.write("auth_result client=1 accepted=" + std::string(batch[0].accepted ? "true" : "false") +
                  " user=" + batch[0].user_id);
        results.push_back(batch[0]);
      }
    }
    // A failing untrusted service as well.
    RemoteAuthService untrusted(origin() + "/accept", false, true);
    for (int i = 0; i < 1000 && !untrusted.submit(2, token, ""); ++i) std::this_thread::yield();
  };
  ::testing::internal::CaptureStderr();
  run_every_path();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string logged = TempFolder::read(logs.path() / "native-driver.log");
  EXPECT_EQ(err.find("distinctive"), std::string::npos) << err;
  EXPECT_EQ(logged.find("distinctive"), std::string::npos);
  EXPECT_NE(logged.find("user=u1"), std::string::npos);
  for (const auto& r : results) EXPECT_EQ(r.user_id.find("distinctive"), std::string::npos);
  // The token did reach the service, byte for byte.
  EXPECT_NE(TempFolder::read(request_log()).find("\"Authorization\", \"Bearer " + token + "\""),
            std::string::npos);
}

// Serve mode's account check runs eight checks at once, seven of other
// users' tokens and one of the owner's: eight requests to a service that
// answers only while eight of them wait are all accepted.
TEST_F(AuthHttpsTest, ServeModesCheckRunsEightAtOnce) {
  RemoteAuthService service(origin() + "/together?count=8", false, true, trusted());
  for (std::uint64_t client = 1; client <= 8; ++client) {
    bool queued = false;
    for (int i = 0; i < 1000 && !queued; ++i) {
      queued =
          service.submit(client, "tok-" + std::to_string(client), "", client == 8);  // retried while busy
      if (!queued) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(queued) << client;
  }
  std::vector<RemoteAuthResult> results;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (results.size() < 8 && std::chrono::steady_clock::now() < give_up) {
    for (auto& result : service.poll()) results.push_back(std::move(result));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(results.size(), 8u);
  for (const auto& result : results) EXPECT_TRUE(result.accepted) << result.client_id;
}

// A closed connection's check gives its worker back at once: with every
// worker inside a request the account service does not answer (the kept
// worker in the owner's), cancelling those checks lets another user's next
// check through, long before any
// time-out of the transport ends them.
TEST_F(AuthHttpsTest, ACancelledCheckGivesItsWorkerBackAtOnce) {
  AuthHttpSettings settings = trusted();
  settings.receive = 600s;
  settings.body_deadline = 600s;
  RemoteAuthService service(origin() + "/hang", false, true, settings);
  const auto submit = [&](std::uint64_t client, const std::string& token, bool kept) {
    bool queued = false;
    for (int i = 0; i < 1000 && !queued; ++i) {
      queued = service.submit(client, token, "", kept);  // retried while the lock is busy
      if (!queued) std::this_thread::sleep_for(1ms);
    }
    return queued;
  };
  for (std::uint64_t client = 1; client <= kAuthChecksAtOnce; ++client) {
    ASSERT_TRUE(submit(client, "hang-" + std::to_string(client), client == kAuthChecksAtOnce)) << client;
  }
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (requests().size() < kAuthChecksAtOnce && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(requests().size(), kAuthChecksAtOnce);  // every worker waits on the service

  for (std::uint64_t client = 1; client <= kAuthChecksAtOnce; ++client) service.cancel(client);
  ASSERT_TRUE(submit(99, "next-token", false));
  std::vector<RemoteAuthResult> results;
  while (results.empty() && std::chrono::steady_clock::now() < give_up) {
    results = service.poll();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].client_id, 99u);
  EXPECT_TRUE(results[0].accepted);
}

}  // namespace
}  // namespace plintera::driver
