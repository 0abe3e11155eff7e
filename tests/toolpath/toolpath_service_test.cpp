/*
 * Drives ToolpathService through a scripted HTTP adapter and a fake clock. It checks how requests
 * enter its four slots, run in turn, are cancelled and are reported through poll, and how its
 * constructors and the endpoint and API-key parsers refuse bad settings. Each test queues adapter
 * replies with script.push, or a default with otherwise, submits requests and drains events until
 * a request's final one. A finished request keeps its slot until that final event has been polled.
 * Gates pause the worker inside a scripted reply, so a test can fill or inspect slots at a known
 * moment.
 */
#include <gtest/gtest.h>

#include "gcode/fingerprint.h"
#include "toolpath/toolpath_endpoint.h"
#include "toolpath/toolpath_fakes.h"

namespace plintera::driver::testing {
namespace {

// Each test calls start itself, so it can set up clock behaviour before the service exists.
class ToolpathSlots : public ::testing::Test {
 protected:
  void start() {
    // Reservation first, so that large inputs are never encoded here.
    service = std::make_unique<ToolpathService>(script.adapter(), true, ToolpathServiceOptions{&clock, {}});
  }
  // A reservation that blocks at `gate` and then fails with 500.
  Step blocked(Gate& gate) {
    // The gate is captured by reference and must outlive the step. The 500 makes the request
    // finish as a failure once the gate opens.
    return Step{500, {}, {}, [&gate](const Predicate&) { gate.pass(); }};
  }

  // Declared before service, so service is destroyed first and its worker stops before the clock
  // and script it uses go away.
  FakeClock clock;
  ScriptedAdapter script;
  std::unique_ptr<ToolpathService> service;
};

TEST_F(ToolpathSlots, SubmitValidation) {
  start();
  // Every adapter call answers 500, so each accepted case ends quickly with a failure event.
  script.otherwise(reply(500));
  struct Case {
    const char* name;
    std::function<void(ToolpathRequest&)> change;
    // Limits shown by the cases: input up to 104857600 bytes, and tool config below 262145 bytes.
    // The file id may be empty or up to 512 bytes of valid UTF-8, and upload time may be at most
    // 3600000 ms. Id 0, kind "SVG", and a trace id one character short or with an uppercase letter
    // are refused, while an empty trace or token is accepted.
    bool accepted;
  } cases[] = {
      {"valid", [](ToolpathRequest&) {}, true},
      {"id 0", [](ToolpathRequest& r) { r.id = 0; }, false},
      {"kind SVG", [](ToolpathRequest& r) { r.kind = "SVG"; }, false},
      {"empty input", [](ToolpathRequest& r) { r.input.clear(); }, false},
      {"input too large", [](ToolpathRequest& r) { r.input.assign(104857601, 'a'); }, false},
      {"input at limit", [](ToolpathRequest& r) { r.input.assign(104857600, 'a'); }, true},
      {"empty config", [](ToolpathRequest& r) { r.tool_config.clear(); }, false},
      {"config too large", [](ToolpathRequest& r) { r.tool_config.assign(262145, ' '); }, false},
      {"file id 513", [](ToolpathRequest& r) { r.file_id.assign(513, 'f'); }, false},
      {"file id 512", [](ToolpathRequest& r) { r.file_id.assign(512, 'f'); }, true},
      {"file id bad utf8", [](ToolpathRequest& r) { r.file_id = "\xC0\x80"; }, false},
      {"empty file id", [](ToolpathRequest& r) { r.file_id.clear(); }, true},
      {"upload ms", [](ToolpathRequest& r) { r.browser_upload_ms = 3600001; }, false},
      {"trace 31", [](ToolpathRequest& r) { r.trace_id.pop_back(); }, false},
      {"trace upper", [](ToolpathRequest& r) { r.trace_id[0] = 'A'; }, false},
      {"empty trace", [](ToolpathRequest& r) { r.trace_id.clear(); }, true},
      {"empty token", [](ToolpathRequest& r) { r.user_token.clear(); }, true},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolpathRequest r = make_request(++id);
    c.change(r);
    const ToolpathRequest before = r;
    // Accepted cases wait for a free slot; refused ones call submit directly and expect false.
    EXPECT_EQ(c.accepted ? submit_when_free(*service, r) : service->submit(r), c.accepted);
    if (c.accepted) {
      // An accepted request is moved into the service: its large strings and trace are emptied,
      // while the id and upload time stay readable to the caller.
      EXPECT_TRUE(r.input.empty() && r.kind.empty() && r.tool_config.empty() && r.trace_id.empty());
      EXPECT_EQ(r.id, before.id);
      EXPECT_EQ(r.browser_upload_ms, before.browser_upload_ms);
      // Drains this request's events up to its final one, which frees its slot for the next case.
      events_until_final(*service, id);
    } else {
      // A refused request is neither emptied nor changed.
      EXPECT_EQ(r.input, before.input);
      EXPECT_EQ(r.tool_config, before.tool_config);
      EXPECT_EQ(r.file_id, before.file_id);
      EXPECT_EQ(r.trace_id, before.trace_id);
    }
  }
}

TEST_F(ToolpathSlots, FourSlotsDuplicatesAndLowestIndexFirst) {
  start();
  Gate a_runs, b_runs;
  // A and B each block in their first adapter call until their gate opens; all later calls get
  // 500.
  script.push({blocked(a_runs), blocked(b_runs)});
  script.otherwise(reply(500));
  ToolpathRequest a = make_request(1), b = make_request(2), c = make_request(3), d = make_request(4);
  // file_id carries the id into the request body, so the adapter's request log shows the run
  // order.
  for (auto* r : {&a, &b, &c, &d}) r->file_id = std::to_string(r->id);
  ASSERT_TRUE(submit_when_free(*service, a));
  a_runs.await_entered();
  ASSERT_TRUE(submit_when_free(*service, b));
  ASSERT_TRUE(submit_when_free(*service, c));
  ToolpathRequest again = make_request(1);
  EXPECT_FALSE(service->submit(again));  // running
  ASSERT_TRUE(submit_when_free(*service, d));
  ToolpathRequest fifth = make_request(5);
  // A, B, C and D hold all four slots, so a fifth distinct id is refused and its input is left
  // untouched.
  EXPECT_FALSE(service->submit(fifth));
  EXPECT_EQ(fifth.input, "solid x\n");

  a_runs.open();
  b_runs.await_entered();  // B (slot 1) runs after A
  ToolpathRequest finished_dup = make_request(1);
  EXPECT_FALSE(service->submit(finished_dup));  // finished, not yet collected
  // Polling A's final event frees slot 0.
  EXPECT_EQ(events_until_final(*service, 1).back().message, "Toolpath task submission returned HTTP 500");
  ToolpathRequest e = make_request(5);
  e.file_id = "5";
  ASSERT_TRUE(submit_when_free(*service, e));  // lands in slot 0, before C and D
  b_runs.open();
  std::vector<std::uint64_t> finals;
  // A wall-clock bound, so a hang fails the test instead of blocking it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (finals.size() < 4 && std::chrono::steady_clock::now() < give_up) {
    for (const auto& ev : service->poll()) {
      // Only final events count; B, C, D and E each give one.
      if (ev.kind != kToolpathProgress) finals.push_back(ev.request_id);
    }
  }
  ASSERT_EQ(finals.size(), 4u);
  // After B, E (slot 0) ran before C (slot 2) and D (slot 3), although C and D are older.
  std::vector<std::string> order;
  // Each adapter call's JSON body names its fileId, in the order the worker made the calls.
  for (const auto& q : script.requests()) order.push_back(json::parse(q.body)["fileId"]);
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "5", "3", "4"}));
}

TEST_F(ToolpathSlots, PollWhileWorkerHoldsTheLockLosesNothing) {
  clock.hold = true;
  start();
  Gate inside, release;
  // on_wait opens inside and then parks the worker on release, so the test knows when the worker
  // is waiting.
  clock.on_wait = [&] {
    inside.open();
    release.pass();
  };
  // The second reply reports a running job at progress 30, which becomes the single progress
  // event.
  script.push({reply(404), reply(202, job("running", 30))});
  ToolpathRequest r = make_request(1);
  ASSERT_TRUE(submit_when_free(*service, r));
  {
    // Passing inside from a separate thread blocks until the worker has opened it.
    std::thread t([&] { inside.pass(); });
    t.join();
  }
  EXPECT_TRUE(service->poll().empty());  // the worker is inside its wait, holding the lock
  release.open();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::vector<ToolpathEvent> got;
  while (got.empty() && std::chrono::steady_clock::now() < give_up) got = service->poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, kToolpathProgress);
  EXPECT_EQ(got[0].progress, 30);
  // Stops the worker while inside and release, which on_wait refers to, are still alive.
  service.reset();
}

TEST_F(ToolpathSlots, CancelQueuedRequestAndUnknownId) {
  start();
  Gate a_runs;
  script.push(blocked(a_runs));
  ToolpathRequest a = make_request(1), b = make_request(2);
  ASSERT_TRUE(submit_when_free(*service, a));
  a_runs.await_entered();
  ASSERT_TRUE(submit_when_free(*service, b));
  // B is still queued behind A when it is cancelled. The unknown id 99 is ignored without an
  // exception.
  service->cancel(2);
  service->cancel(99);
  a_runs.open();
  std::vector<ToolpathEvent> rest;
  EXPECT_EQ(events_until_final(*service, 1, &rest).back().message,
            "Toolpath task submission returned HTTP 500");
  // If B's final event is not already the last of rest, poll again until it arrives.
  if (rest.empty() || rest.back().kind == kToolpathProgress) rest = events_until_final(*service, 2);
  ASSERT_FALSE(rest.empty());
  const ToolpathEvent b_final = rest.back();
  EXPECT_EQ(b_final.message, "Toolpath generation cancelled");
  EXPECT_EQ(json::parse(b_final.trace)["status"], "cancelled");
  // Only A reached the adapter; the cancelled B never sent a request.
  EXPECT_EQ(script.requests().size(), 1u);
  ToolpathRequest again = make_request(2);
  EXPECT_TRUE(submit_when_free(*service, again));  // the slot was freed by poll
}

TEST_F(ToolpathSlots, SuccessAfterCancelIsDeliveredAsFailure) {
  start();
  const std::string gcode = "G0\n";
  const json entry = {{"toolId", 1},
                      {"fileType", "gcode"},
                      {"url", "/v1/jobs/job-1/files/1"},
                      {"bytes", gcode.size()},
                      {"sha256", fingerprint_job(gcode)}};
  // The job reply reports success with one output, then the download answers with the matching
  // G-code.
  script.push({reply(202, job("succeeded", 100, {{"outputs", json::array({entry})}})), raw(200, gcode)});
  std::atomic<int> documents{0};
  service->set_trace_observer([&](const std::string&) { ++documents; });
  ToolpathRequest r = make_request(1);
  ASSERT_TRUE(submit_when_free(*service, r));
  // The final document is handed over just before the result is stored.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (documents < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A cancel that lands after the job has succeeded still turns the result into a cancellation,
  // with no progress, outputs or trace.
  service->cancel(1);
  const ToolpathEvent done = events_until_final(*service, 1).back();
  EXPECT_EQ(done.kind, kToolpathFailed);
  EXPECT_EQ(done.message, "Toolpath generation cancelled");
  EXPECT_EQ(done.progress, 0);
  EXPECT_TRUE(done.outputs.empty());
  EXPECT_TRUE(done.trace.empty());
}

TEST_F(ToolpathSlots, AdapterMustBeCallable) {
  try {
    // An adapter with no function inside is refused with invalid_argument.
    ToolpathService s(ToolpathHttpAdapter{}, true);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Toolpath HTTP adapter must be callable");
  }
}

TEST_F(ToolpathSlots, FailedReporterStartStopsTheWorker) {
  int started = 0;
  ToolpathServiceOptions options{
      &clock, [&](std::function<void()> body) {
        // The first thread starts normally; the second start throws.
        if (++started == 2)
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
      }};
  // The constructor lets the starter's system_error through to the caller.
  EXPECT_THROW(ToolpathService(script.adapter(), true, options), std::system_error);
  EXPECT_EQ(started, 2);  // reaching here means the worker was joined, not left running
}

TEST(ToolpathEndpoint, UrlChecks) {
  struct Case {
    const char* url;
    const char* error;
    const char* host;
    unsigned port;
    const char* base;
    bool secure;
  } cases[] = {
      {"https://Tool.Example.COM:8443/api/", nullptr, "tool.example.com", 8443, "/api", true},
      {"http://localhost", nullptr, "localhost", 80, "", false},
      {"http://LOCALHOST:8080", nullptr, "localhost", 8080, "", false},
      {"http://127.0.0.1/", nullptr, "127.0.0.1", 80, "", false},
      {"https://[::1]:8443/v_1/x-y.z", nullptr, "::1", 8443, "/v_1/x-y.z", true},
      {"http://[::1]", nullptr, "::1", 80, "", false},
      {"https://h:08080", nullptr, "h", 8080, "", true},
      {"https://h", nullptr, "h", 443, "", true},
      {"http://example.com", "Unencrypted toolpath HTTP is restricted to localhost/127.0.0.1/[::1]", "", 0,
       "", false},
      {"HTTPS://h", "Toolpath endpoint requires HTTPS (HTTP allowed only for local loopback)", "", 0, "",
       false},
      {"ftp://h", "Toolpath endpoint requires HTTPS (HTTP allowed only for local loopback)", "", 0, "",
       false},
      {"https://u@h", "Toolpath endpoint must be an HTTP(S) URL without credentials, query or fragment", "",
       0, "", false},
      {"https://h/?a", "Toolpath endpoint must be an HTTP(S) URL without credentials, query or fragment", "",
       0, "", false},
      {"https://h/#a", "Toolpath endpoint must be an HTTP(S) URL without credentials, query or fragment", "",
       0, "", false},
      {"https://h /a", "Toolpath endpoint must be an HTTP(S) URL without credentials, query or fragment", "",
       0, "", false},
      {"https://h\\a", "Toolpath endpoint must be an HTTP(S) URL without credentials, query or fragment", "",
       0, "", false},
      {"", "Toolpath endpoint must be an HTTP(S) URL without credentials, query or fragment", "", 0, "",
       false},
      {"https://", "Toolpath endpoint host is empty", "", 0, "", false},
      {"https:///a", "Toolpath endpoint host is empty", "", 0, "", false},
      {"https://:443", "Toolpath endpoint host is invalid", "", 0, "", false},
      {"https://h_x", "Toolpath endpoint host is invalid", "", 0, "", false},
      {"https://[fe80::1]", "Only loopback IPv6 toolpath hosts are supported", "", 0, "", false},
      {"https://[::1", "Toolpath endpoint has malformed IPv6 host", "", 0, "", false},
      {"https://[::1]x", "Toolpath endpoint authority is invalid", "", 0, "", false},
      {"https://[::1]:", "Toolpath endpoint port is empty", "", 0, "", false},
      {"https://h:", "Toolpath endpoint port is empty", "", 0, "", false},
      {"https://h:0", "Toolpath endpoint port is out of range", "", 0, "", false},
      {"https://h:65536", "Toolpath endpoint port is out of range", "", 0, "", false},
      {"https://h:123456", "Toolpath endpoint port is invalid", "", 0, "", false},
      {"https://h:80a", "Toolpath endpoint port is invalid", "", 0, "", false},
      {"https://h/a/../b", "Toolpath endpoint base path is invalid", "", 0, "", false},
      {"https://h//b", "Toolpath endpoint base path is invalid", "", 0, "", false},
      {"https://h/a%20b", "Toolpath endpoint base path is invalid", "", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      const auto e = toolpath::parse_endpoint(c.url);
      // A URL that should have been refused ends the test here.
      ASSERT_EQ(c.error, nullptr);
      EXPECT_EQ(e.host, c.host);
      EXPECT_EQ(e.port, c.port);
      EXPECT_EQ(e.base_path, c.base);
      EXPECT_EQ(e.secure, c.secure);
    } catch (const std::invalid_argument& e) {
      // Prints the actual text when a URL expected to pass was refused.
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // A base path of 2040 characters is refused.
  EXPECT_THROW(toolpath::parse_endpoint("https://h/" + std::string(2040, 'a')), std::invalid_argument);
}

TEST(ToolpathEndpoint, ApiKey) {
  // An empty key is allowed and 8192 bytes is the longest; a space or a DEL byte is refused.
  EXPECT_NO_THROW(toolpath::check_api_key(""));
  EXPECT_NO_THROW(toolpath::check_api_key(std::string(8192, 'k')));
  for (const std::string& bad : {std::string(8193, 'k'), std::string("a b"), std::string("a\x7f")}) {
    try {
      toolpath::check_api_key(bad);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Toolpath API key contains invalid bytes or exceeds limit");
    }
  }
}

}  // namespace
}  // namespace plintera::driver::testing

namespace plintera::driver::testing {
namespace {

TEST(ToolpathUrlConstructor, ValidatesBeforeAnyThread) {
  // The URL constructor checks the URL, the API key and the CA setting, and throws
  // invalid_argument. A CA file is refused for plain HTTP even on loopback.
  EXPECT_NO_THROW(ToolpathService("https://toolpath.example.com/api", "key", ""));
  struct Case {
    const char* url;
    std::string key;
    const char* ca;
    const char* error;
  } cases[] = {
      {"http://example.com", "", "", "Unencrypted toolpath HTTP is restricted to localhost/127.0.0.1/[::1]"},
      {"https://h", "a b", "", "Toolpath API key contains invalid bytes or exceeds limit"},
      {"http://localhost", "", "/ca.pem", "A private CA requires an HTTPS toolpath endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      ToolpathService s(c.url, c.key, c.ca);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace plintera::driver::testing
