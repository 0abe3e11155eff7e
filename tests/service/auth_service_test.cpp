#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "service/auth_token.h"
#include "service/remote_auth_service.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;

const std::string kWebOrigin = "https://" + std::string(kWebApplicationHost);
const std::string kServiceOrigin = "https://" + std::string(kServiceHost);
const std::string kLocal = "http://localhost:3000";

// A validator that records the tokens it sees and, while closed, holds the
// worker inside the check.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  std::vector<std::string> seen;

  std::function<bool(const std::string&)> check(bool answer = true) {
    return [this, answer](const std::string& token) {
      std::unique_lock<std::mutex> lock(mutex);
      seen.push_back(token);
      changed.notify_all();
      changed.wait(lock, [this] { return open; });
      return answer;
    };
  }
  void close() {
    const std::lock_guard<std::mutex> lock(mutex);
    open = false;
  }
  void release() {
    const std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  void wait_seen(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return seen.size() >= count; });
  }
  std::vector<std::string> tokens() {
    const std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

// submit refuses while the worker happens to hold the lock for a scan; the
// main loop would simply try again on its next tick, and so do the tests.
bool submit(RemoteAuthService& service, std::uint64_t client, const std::string& token,
            const std::string& origin, bool kept = false) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (service.submit(client, token, origin, kept)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Polls until `count` results arrived (the worker is asynchronous).
std::vector<RemoteAuthResult> collect(RemoteAuthService& service, std::size_t count) {
  std::vector<RemoteAuthResult> all;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (all.size() < count && std::chrono::steady_clock::now() < give_up) {
    for (auto& r : service.poll()) all.push_back(std::move(r));
    std::this_thread::sleep_for(1ms);
  }
  return all;
}

// Lets the worker finish whatever it can, then polls once.
std::vector<RemoteAuthResult> settle(RemoteAuthService& service) {
  std::this_thread::sleep_for(50ms);
  return service.poll();
}

std::string jwt_token() {
  // {"alg":"HS256"} . {"sub":"user-42"} . "sig"
  return "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTQyIn0.c2ln";
}

TEST(AuthServiceTest, OneRequestPerClientAndSixteenSlots) {
  Gate gate;
  gate.close();
  RemoteAuthService service(gate.check());
  ASSERT_TRUE(submit(service, 1, "t1", kLocal));
  gate.wait_seen(1);  // client 1 is running
  EXPECT_FALSE(service.submit(1, "again", kLocal));
  for (std::uint64_t client = 2; client <= 16; ++client) {
    EXPECT_TRUE(submit(service, client, "t" + std::to_string(client), kLocal)) << client;
  }
  EXPECT_FALSE(service.submit(2, "queued twice", kLocal));
  EXPECT_FALSE(service.submit(17, "t17", kLocal));
  EXPECT_TRUE(service.poll().empty());

  gate.release();
  const auto results = collect(service, 16);
  ASSERT_EQ(results.size(), 16u);
  EXPECT_TRUE(submit(service, 17, "t17", kLocal));
  EXPECT_TRUE(submit(service, 1, "t1 again", kLocal));
  EXPECT_EQ(collect(service, 2).size(), 2u);
}

TEST(AuthServiceTest, ADoneResultBlocksItsClientUntilPolled) {
  Gate gate;
  RemoteAuthService service(gate.check());
  ASSERT_TRUE(submit(service, 5, "t", kLocal));
  gate.wait_seen(1);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(service.submit(5, "t", kLocal));
  const auto results = collect(service, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].client_id, 5u);
  EXPECT_TRUE(results[0].accepted);
  EXPECT_TRUE(submit(service, 5, "t", kLocal));
}

TEST(AuthServiceTest, ValidatesInSubmissionOrderAndReportsInSlotOrder) {
  Gate gate;
  gate.close();
  RemoteAuthService service(gate.check(), 1);
  for (std::uint64_t client = 1; client <= 4; ++client) {
    ASSERT_TRUE(submit(service, client, "t" + std::to_string(client), kLocal));
  }
  gate.wait_seen(1);
  // Slot 0 is running (client 1); free slots 1 and 2 by cancelling and polling.
  service.cancel(2);
  service.cancel(3);
  EXPECT_TRUE(service.poll().empty());
  ASSERT_TRUE(submit(service, 30, "t30", kLocal));  // slot 1, submitted after client 4
  ASSERT_TRUE(submit(service, 20, "t20", kLocal));  // slot 2
  gate.release();
  const auto results = collect(service, 4);
  EXPECT_EQ(gate.tokens(), (std::vector<std::string>{"t1", "t4", "t30", "t20"}));
  ASSERT_EQ(results.size(), 4u);

  // One poll after everything finished lists the slots in index order.

  gate.close();
  ASSERT_TRUE(submit(service, 7, "a", kLocal));  // slot 0, runs first and blocks
  gate.wait_seen(5);
  ASSERT_TRUE(submit(service, 8, "b", kLocal));  // slot 1
  ASSERT_TRUE(submit(service, 9, "c", kLocal));  // slot 2
  service.cancel(8);
  EXPECT_TRUE(service.poll().empty());            // frees slot 1
  ASSERT_TRUE(submit(service, 10, "d", kLocal));  // slot 1, newest
  // The one worker stores each result before it takes the next token: once
  // it checks "e", the results of a, c and d are all stored. Client 11 is
  // cancelled, so its own result is never listed, whenever it ends.
  ASSERT_TRUE(submit(service, 11, "e", kLocal));  // slot 3
  gate.release();
  gate.wait_seen(8);
  service.cancel(11);
  std::vector<RemoteAuthResult> batch;
  while (batch.empty()) batch = service.poll();  // empty only while the lock is busy
  std::vector<std::uint64_t> clients;
  for (const auto& r : batch) clients.push_back(r.client_id);
  EXPECT_EQ(clients, (std::vector<std::uint64_t>{7, 10, 9}));
  EXPECT_EQ(gate.tokens(), (std::vector<std::string>{"t1", "t4", "t30", "t20", "a", "c", "d", "e"}));
}

TEST(AuthServiceTest, CancellationAtEveryStage) {
  Gate gate;
  gate.close();
  RemoteAuthService service(gate.check(), 1);
  ASSERT_TRUE(submit(service, 1, "running", kLocal));
  gate.wait_seen(1);
  ASSERT_TRUE(submit(service, 2, "queued", kLocal));
  service.cancel(2);   // queued: never runs
  service.cancel(1);   // running: dropped when the check returns
  service.cancel(99);  // no request: nothing happens
  gate.release();
  EXPECT_TRUE(settle(service).empty());
  EXPECT_EQ(gate.tokens(), std::vector<std::string>{"running"});

  // Done but not yet polled: never reported, even when it was already finished.
  ASSERT_TRUE(submit(service, 3, "done", kLocal));
  gate.wait_seen(2);
  std::this_thread::sleep_for(20ms);
  service.cancel(3);
  EXPECT_TRUE(settle(service).empty());

  // A cancelled client may submit again, in the same slot, and is reported.
  ASSERT_TRUE(submit(service, 1, "again", kLocal));
  const auto results = collect(service, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].client_id, 1u);
  EXPECT_TRUE(results[0].accepted);
}

TEST(AuthServiceTest, ChecksRunSeveralAtOnceSoNoneWaitsBehindASlowOne) {
  // The account service takes as long as it likes over one token; the
  // checks of the other clients are answered meanwhile.
  Gate gate;
  gate.close();
  const auto hold_one = gate.check();
  RemoteAuthService service(
      [&](const std::string& token) { return token == "slow" ? hold_one(token) : token == "good"; });
  // Opens the gate before the service is destroyed, even when an assertion
  // ends the test early.
  const std::shared_ptr<void> opened_at_end(nullptr, [&gate](void*) { gate.release(); });
  ASSERT_TRUE(submit(service, 1, "slow", kLocal));
  gate.wait_seen(1);
  for (std::uint64_t client = 2; client <= kAuthChecksAtOnce; ++client) {
    ASSERT_TRUE(submit(service, client, client % 2 == 0 ? "good" : "bad", kLocal));
  }
  const auto results = collect(service, kAuthChecksAtOnce - 1);
  ASSERT_EQ(results.size(), kAuthChecksAtOnce - 1);
  for (const auto& result : results)
    EXPECT_EQ(result.accepted, result.client_id % 2 == 0) << result.client_id;

  // As many checks as there are workers run at once, each in its own
  // worker (the last an owner's, on the worker kept for those); the one held
  // is still running.
  for (std::uint64_t client = 10; client < 10 + kAuthChecksAtOnce - 1; ++client) {
    ASSERT_TRUE(submit(service, client, "slow", kLocal, client == 10 + kAuthChecksAtOnce - 2));
  }
  gate.wait_seen(kAuthChecksAtOnce);
  gate.release();
  EXPECT_EQ(collect(service, kAuthChecksAtOnce).size(), kAuthChecksAtOnce);
}

// Checks of tokens other than the machine owner's run on all workers but
// one, counting a check still running for a client that has gone: the
// owner's check, submitted last, starts at once while the others' eighth
// waits. With a single worker, every check runs on it.
TEST(AuthServiceTest, OneWorkerIsKeptForTheOwnersChecks) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "one client gone while its check runs" : "every client waits");
    Gate gate;
    gate.close();
    RemoteAuthService service(gate.check());
    const std::shared_ptr<void> opened_at_end(nullptr, [&gate](void*) { gate.release(); });
    for (std::uint64_t client = 1; client < kAuthChecksAtOnce; ++client) {
      ASSERT_TRUE(submit(service, client, "other-" + std::to_string(client), kLocal));
    }
    gate.wait_seen(kAuthChecksAtOnce - 1);
    if (gone) service.cancel(1);
    ASSERT_TRUE(submit(service, kAuthChecksAtOnce, "other-last", kLocal));
    ASSERT_TRUE(submit(service, 20, "owner", kLocal, true));
    gate.wait_seen(kAuthChecksAtOnce);
    EXPECT_EQ(gate.tokens().back(), "owner");
    // Once the checks end, the one that waited runs.
    gate.release();
    const auto results = collect(service, gone ? kAuthChecksAtOnce : kAuthChecksAtOnce + 1);
    EXPECT_EQ(results.size(), gone ? kAuthChecksAtOnce : kAuthChecksAtOnce + 1);
    EXPECT_EQ(gate.tokens().size(), kAuthChecksAtOnce + 1);
  }
  Gate gate;
  RemoteAuthService single(gate.check(), 1);
  ASSERT_TRUE(submit(single, 1, "other", kLocal));
  EXPECT_EQ(collect(single, 1).size(), 1u);
}

// A check that answers only once `count` checks are under way together.
// When they never are (checks run fewer at once), the first to wait 10 s
// refuses, and so does every check after it, at once.
class Together {
 public:
  explicit Together(std::size_t count) : count_(count) {}
  bool check() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (broken_) return false;
    const std::uint64_t round = round_;
    if (++waiting_ == count_) {
      ++round_;
      waiting_ = 0;
      met_.notify_all();
      return true;
    }
    if (met_.wait_for(lock, 10s, [&] { return round_ != round || broken_; }) && !broken_) return true;
    broken_ = true;
    met_.notify_all();
    return false;
  }

 private:
  const std::size_t count_;
  std::mutex mutex_;
  std::condition_variable met_;
  std::size_t waiting_ = 0;
  std::uint64_t round_ = 0;
  bool broken_ = false;
};

// Eight checks run at once, whichever way the service is made: eight checks
// (the last the owner's) that each answer only while all eight are under way
// are all accepted. (Serve
// mode's service, made from a URL, is checked against an HTTPS service in
// auth_https_test.)
TEST(AuthServiceTest, EightChecksRunAtOnce) {
  using Check = std::function<bool(const std::string&)>;
  const struct {
    const char* name;
    std::function<std::unique_ptr<RemoteAuthService>(Check)> make;
  } cases[] = {
      {"one check", [](Check check) { return std::make_unique<RemoteAuthService>(check); }},
      {"one check per Origin class",
       [](Check check) { return std::make_unique<RemoteAuthService>(check, check, check); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Together together(8);
    const auto service = c.make([&together](const std::string&) { return together.check(); });
    const std::string origins[] = {kLocal, kWebOrigin, kServiceOrigin};
    for (std::uint64_t client = 1; client <= 8; ++client)
      ASSERT_TRUE(submit(*service, client, "t" + std::to_string(client), origins[client % 3], client == 8));
    const auto results = collect(*service, 8);
    ASSERT_EQ(results.size(), 8u);
    for (const auto& result : results) EXPECT_TRUE(result.accepted) << result.client_id;
  }
}

TEST(AuthServiceTest, RefusesOriginsAndTokensWithoutTouchingTheTable) {
  Gate gate;
  RemoteAuthService service(gate.check());
  EXPECT_FALSE(service.submit(1, "t", "null"));
  EXPECT_FALSE(service.submit(1, "t", kWebOrigin + "/"));
  EXPECT_FALSE(service.submit(1, "   ", kLocal));
  EXPECT_FALSE(service.submit(1, "", kLocal));
  EXPECT_FALSE(service.submit(1, "a\tb", kLocal));
  EXPECT_TRUE(submit(service, 1, "t", ""));  // allowed by this constructor
  EXPECT_EQ(collect(service, 1).size(), 1u);
  EXPECT_EQ(gate.tokens(), std::vector<std::string>{"t"});
}

TEST(AuthServiceTest, RoutesEachOriginClassToItsValidator) {
  std::mutex mutex;
  std::vector<std::string> calls;
  auto named = [&](std::string name) {
    return [&, name](const std::string& token) {
      const std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(name + ":" + token);
      return name != "default";
    };
  };
  RemoteAuthService service(named("default"), named("web"), named("host"));
  ASSERT_TRUE(submit(service, 1, "a", kWebOrigin));
  ASSERT_EQ(collect(service, 1).size(), 1u);
  ASSERT_TRUE(submit(service, 2, "b", kServiceOrigin));
  ASSERT_EQ(collect(service, 1).size(), 1u);
  ASSERT_TRUE(submit(service, 3, "c", "https://127.0.0.1:8443"));
  ASSERT_EQ(collect(service, 1).size(), 1u);
  ASSERT_TRUE(submit(service, 4, "d", ""));
  const auto last = collect(service, 1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_FALSE(last[0].accepted);
  EXPECT_EQ(calls, (std::vector<std::string>{"web:a", "host:b", "host:c", "default:d"}));
}

TEST(AuthServiceTest, UserIdsAndRefusals) {
  RemoteAuthService service([](const std::string& token) {
    if (token == "throws") throw std::runtime_error("boom");
    return token != "refused";
  });
  ASSERT_TRUE(submit(service, 1, jwt_token(), kLocal));
  ASSERT_TRUE(submit(service, 2, "opaque", kLocal));
  ASSERT_TRUE(submit(service, 3, "refused", kLocal));
  ASSERT_TRUE(submit(service, 4, "throws", kLocal));
  auto results = collect(service, 4);
  ASSERT_EQ(results.size(), 4u);
  std::sort(results.begin(), results.end(), [](auto& a, auto& b) { return a.client_id < b.client_id; });
  EXPECT_TRUE(results[0].accepted);
  EXPECT_EQ(results[0].user_id, R"([null,"user-42",null])");
  EXPECT_TRUE(results[1].accepted);
  EXPECT_EQ(results[1].user_id, "");
  EXPECT_FALSE(results[2].accepted);
  EXPECT_FALSE(results[3].accepted);
  EXPECT_EQ(results[3].user_id, "");
}

TEST(AuthServiceTest, BypassAndOriginlessClients) {
  RemoteAuthService open_service("https://127.0.0.1:1/validate", true, true);
  ASSERT_TRUE(submit(open_service, 1, "anything", ""));
  ASSERT_TRUE(submit(open_service, 2, "Bearer " + jwt_token(), kWebOrigin));
  auto results = collect(open_service, 2);
  ASSERT_EQ(results.size(), 2u);
  std::sort(results.begin(), results.end(), [](auto& a, auto& b) { return a.client_id < b.client_id; });
  EXPECT_TRUE(results[0].accepted);
  EXPECT_EQ(results[0].user_id, "");
  EXPECT_TRUE(results[1].accepted);
  EXPECT_EQ(results[1].user_id, R"([null,"user-42",null])");

  RemoteAuthService closed_service("https://127.0.0.1:1/validate", true, false);
  EXPECT_FALSE(closed_service.submit(1, "anything", ""));
  EXPECT_TRUE(submit(closed_service, 1, "anything", kLocal));

  for (const char* value : {"true", "TRUE", "True"}) EXPECT_TRUE(auth_bypass_enabled(value)) << value;
  for (const char* value : {"", "1", "yes", "tRUE", "true ", " true", "on"}) {
    EXPECT_FALSE(auth_bypass_enabled(value)) << value;
  }
}

TEST(AuthServiceTest, ConstructorsRefuseMissingValidatorsAndBadUrls) {
  struct Case {
    std::function<void()> build;
    std::string message;
  };
  using Check = std::function<bool(const std::string&)>;
  const Check ok = [](const std::string&) { return true; };
  const Check none;
  const Case cases[] = {
      {[] { RemoteAuthService s{Check{}}; }, "Missing authentication validator"},
      {[&] { RemoteAuthService s(none, ok, ok); }, "Missing authentication validator"},
      {[&] { RemoteAuthService s(ok, none, ok); }, "Missing environment validator"},
      {[&] { RemoteAuthService s(ok, ok, none); }, "Missing environment validator"},
      {[] { RemoteAuthService s("http://host/v", false, false); },
       "Remote authentication requires an HTTPS URL without fragments/control bytes"},
      {[] { RemoteAuthService s("https://host/v#x", true, true); },
       "Remote authentication requires an HTTPS URL without fragments/control bytes"},
      {[] { RemoteAuthService s("https://user:pw@host/v", false, false); },
       "Authentication endpoint must be an HTTPS host without embedded credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.build();
      ADD_FAILURE() << "built";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(AuthServiceTest, ABlockingValidatorNeverBlocksTheCaller) {
  Gate gate;
  gate.close();
  RemoteAuthService service(gate.check());
  ASSERT_TRUE(submit(service, 1, "slow", kLocal));
  gate.wait_seen(1);
  // The worker sits inside the check without the lock: every call returns.
  for (std::uint64_t client = 2; client < 200; ++client) {
    service.poll();
    service.submit(client, "t", kLocal);
    service.cancel(client);
  }
  gate.release();
}

TEST(AuthServiceTest, DestructionWhileACheckRunsWaitsForItAndDropsIt) {
  Gate gate;
  gate.close();
  std::atomic<bool> destroyed{false};
  {
    auto service = std::make_unique<RemoteAuthService>(gate.check(), 1);
    ASSERT_TRUE(submit(*service, 1, "slow", kLocal));
    ASSERT_TRUE(submit(*service, 2, "queued", kLocal));
    gate.wait_seen(1);
    std::thread releaser([&] {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(destroyed.load());
      gate.release();
    });
    service.reset();
    destroyed = true;
    releaser.join();
  }
  EXPECT_EQ(gate.tokens(), std::vector<std::string>{"slow"});
  {
    RemoteAuthService idle([](const std::string&) { return true; });
  }
}

}  // namespace
}  // namespace plintera::driver
