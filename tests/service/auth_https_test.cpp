// The account check against a local HTTPS account service (Python, with a
// test CA made by openssl), and the HTTP client underneath it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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

// A name of this machine that the system's resolver turns into loopback
// addresses only, 127.0.0.1 among them; empty when there is none. Not
// "localhost": the HTTP library answers that name itself, without the
// system's lookup.
std::string system_loopback_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  const std::string host = name;
  const bool plain = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
  if (!plain || host == "localhost" || host.find(".localhost") != std::string::npos) return {};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  bool loopback_only = true;
  bool has_ipv4_loopback = false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const std::uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
      has_ipv4_loopback = has_ipv4_loopback || address == INADDR_LOOPBACK;
      loopback_only = loopback_only && (address >> 24) == 127;
    } else {
      loopback_only = loopback_only && a->ai_family == AF_INET6 &&
                      IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    }
  }
  ::freeaddrinfo(found);
  return loopback_only && has_ipv4_loopback ? host : std::string();
}

class AuthHttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    loopback_name_ = system_loopback_name();
    certificates_ = plintera::testing::make_test_certificates(
        folder_->path(), loopback_name_.empty() ? std::vector<std::string>{} : std::vector{loopback_name_});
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
  static std::string loopback_name_;
  static plintera::testing::TestCertificates certificates_;
  static PythonServer* server_;
};

TempFolder* AuthHttpsTest::folder_ = nullptr;
std::string AuthHttpsTest::loopback_name_;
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
// the service. (The descriptors are used up in a child process.) With the
// service given by a host name, the system's lookup needs descriptors of
// its own (the hosts file, the resolver's sockets), which the flood takes as
// well: the kept checks then connect to the address the service was last
// reached at.
TEST_F(AuthHttpsTest, KeptChecksAreMadeWhileDescriptorsRunShort) {
  const AuthHttpSettings settings = trusted();
  for (const std::string& host : {std::string("127.0.0.1"), loopback_name_}) {
    if (host.empty()) GTEST_SKIP() << "No name of this machine resolves to 127.0.0.1 through the system";
    SCOPED_TRACE(host);
    TempFolder::write(request_log(), "");
    const std::string url = "https://" + host + ":" + std::to_string(server_->port()) + "/accept-user";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Exit status: 0 every kept check accepted, 10 one refused, 11 another
      // user's check answered, 12 no answer in time (1 is the sanitizers').
      RemoteAuthService service(url, false, true, settings);
      // Kept checks answered within 15 s, and none of another user's.
      const auto answered = [&service](int expected) {
        int accepted = 0;
        const auto give_up = std::chrono::steady_clock::now() + 15s;
        while (accepted < expected && std::chrono::steady_clock::now() < give_up) {
          for (const auto& result : service.poll()) {
            if (result.client_id % 10 == 3) ::_exit(11);
            if (!result.accepted) ::_exit(10);
            ++accepted;
          }
          std::this_thread::sleep_for(1ms);
        }
        if (accepted < expected) ::_exit(12);
      };
      // Queued, retried while the service is busy.
      const auto queue = [&service](std::uint64_t client, const std::string& token, AuthCheckPlace place) {
        bool queued = false;
        for (int i = 0; i < 1000 && !queued; ++i) {
          queued = service.submit(client, token, "", place);
          if (!queued) std::this_thread::sleep_for(1ms);
        }
        if (!queued) ::_exit(13);
      };
      // The owner signed in once while descriptors were free.
      queue(100, "tok-owner-before", AuthCheckPlace::owner);
      answered(1);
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
        for (const auto& check : checks) queue(check.client, check.token, check.place);
        answered(2);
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
    EXPECT_EQ(seen,
              (std::vector<std::string>{"tok-account-at-limit", "tok-account-at-limit", "tok-owner-at-limit",
                                        "tok-owner-at-limit", "tok-owner-before"}));
  }
}

// An address kept for a host stands in for a lookup the process has no
// descriptors for, and only then, while it holds: looked up at most a day
// before, and serving the host. A lookup that can be made wins over it, and
// the address it reached is kept instead; one that fails to connect is
// forgotten, so the next request looks its host up again. (The descriptors
// are used up in a child process; 127.0.0.2 is loopback where nothing
// listens.)
TEST_F(AuthHttpsTest, AKeptAddressStandsInForALookupOnlyWhileItHolds) {
  if (loopback_name_.empty())
    GTEST_SKIP() << "No name of this machine resolves to 127.0.0.1 through the system";
  const AuthHttpSettings settings = trusted();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit status: 0 as expected, 20 + row a row made or not made wrongly,
    // 30 + row the wrong address kept after it (1 is the sanitizers').
    platform::SocketReserve reserve(2);
    const platform::HttpClient client(certificates_.ca_file);
    prepare_for_descriptor_shortage(settings);
    const struct {
      bool descriptors_free;
      const char* kept;
      std::chrono::hours age;
      bool made;
      const char* kept_after;  // null: none
    } rows[] = {{true, "127.0.0.2", 1h, true, "127.0.0.1"},
                {false, "127.0.0.1", 23h, true, "127.0.0.1"},
                {false, "127.0.0.1", 25h, false, nullptr},
                {false, "127.0.0.2", 1h, false, nullptr}};
    std::vector<int> fillers;
    for (int i = 0; i < static_cast<int>(std::size(rows)); ++i) {
      const auto& row = rows[i];
      if (!row.descriptors_free && fillers.empty()) {
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
             fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
          fillers.push_back(fd);
      }
      const auto now = [] { return platform::steady_clock().now(); };
      reserve.keep_address(loopback_name_, server_->port(), row.kept, now() - row.age);
      platform::HttpRequest request;
      request.host = loopback_name_;
      request.port = server_->port();
      request.target = "/accept";
      request.reserve = &reserve;
      bool made = false;
      try {
        made = client.perform(request).status == 200;
      } catch (const platform::HttpError& e) {
        if (!e.not_made()) ::_exit(20 + i);
      }
      if (made != row.made) ::_exit(20 + i);
      const std::optional<std::string> kept = reserve.kept_address(loopback_name_, server_->port(), now());
      if (kept != (row.kept_after ? std::optional<std::string>(row.kept_after) : std::nullopt))
        ::_exit(30 + i);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(requests().size(), 2u);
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
