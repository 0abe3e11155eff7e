/*
 * Drives ToolpathService through scripted server replies and a fake clock, covering reservation
 * with upload, fallback to direct submission, admission and polling retries, reply validation,
 * upload recovery, cancellation and trace reporting. Each test queues replies in order, submits
 * one request, drains events until a non-progress event arrives, then checks that event, the
 * "METHOD path" sequence of requests, the waits the clock recorded and the trace JSON.
 * Table-driven tests build a fresh adapter, clock and service per case so no script, wait record
 * or worker state carries from one case to the next.
 */
#include <gtest/gtest.h>

#include "gcode/fingerprint.h"
#include "platform/base64.h"
#include "toolpath/toolpath_fakes.h"

namespace plintera::driver::testing {
namespace {

// Final message for a cancelled job, whether it was stopped before the server accepted it or the
// server reported it cancelled.
const char* const kCancelledText = "Toolpath generation cancelled";
// Final message when a cancel was asked for but no DELETE was confirmed in the retry window; it is
// compared verbatim, so it must match the service's text byte for byte.
const char* const kUnconfirmed = "刀路取消尚未获服务器确认；已停止续期，支持失联清理的服务器将自动终止任务";

// Builds one manifest output for the given tool; its byte count and fingerprint come from body,
// and the happy path shows the download's response limit set to that byte count.
json manifest_entry(int tool, const std::string& body) {
  return {{"toolId", tool},
          {"fileType", "gcode"},
          {"url", "/v1/jobs/job-1/files/" + std::to_string(tool)},
          {"bytes", body.size()},
          {"sha256", fingerprint_job(body)}};
}

// Final status at progress 100 with one tool-1 output matching gcode; extra is merged last, so a
// test can add a message or durations.
json succeeded(const std::string& gcode = "G0 X0\n", json extra = json::object()) {
  json r = job("succeeded", 100, {{"outputs", json::array({manifest_entry(1, gcode)})}});
  r.update(extra);
  return r;
}

class ToolpathJob : public ::testing::Test {
 protected:
  // reserve picks the route: true starts with POST /v1/jobs/reserve, false with a direct POST
  // /v1/jobs. Tests whose hooks call service->cancel call this before scripting so the pointer
  // exists when the hook runs.
  void start(bool reserve = true) {
    service =
        std::make_unique<ToolpathService>(script.adapter(), reserve, ToolpathServiceOptions{&clock, {}});
    // The observer runs on whichever thread emits a trace, hence the lock shared with collect.
    service->set_trace_observer([this](const std::string& text) {
      std::lock_guard lock(log_mutex);
      traces.push_back(json::parse(text));
    });
  }
  // Collects events; also called by scripted steps on the worker thread so
  // that every progress event is seen before the next one replaces it.
  void collect() {
    std::lock_guard lock(log_mutex);
    for (auto& e : service->poll()) events.push_back(std::move(e));
  }
  // Drains queued events just before this reply is returned, so a progress event is recorded
  // before the next reply can replace it.
  Step polled(Step step) {
    step.before = [this](const Predicate&) { collect(); };
    return step;
  }
  // Starts the service if needed, submits, then drains until the newest event is not progress and
  // returns it. events is not cleared here, so a second run in one test needs events.clear()
  // first.
  ToolpathEvent run(ToolpathRequest request, bool reserve = true) {
    if (!service) start(reserve);
    EXPECT_TRUE(submit_when_free(*service, request));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < give_up) {
      collect();
      std::lock_guard lock(log_mutex);
      if (!events.empty() && events.back().kind != kToolpathProgress) return events.back();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no final event";
    return {};
  }
  std::vector<std::pair<double, std::string>> progress() {
    std::vector<std::pair<double, std::string>> out;
    for (const auto& e : events) {
      if (e.kind == kToolpathProgress) out.emplace_back(e.progress, e.message);
    }
    return out;
  }
  // Reports go out on the reporter thread; the destructor discards any still queued.
  void await_reports(std::size_t count) {
    // Returns quietly on timeout; the size assertion that follows then reports the shortfall.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (script.reports().size() < count && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  json final_trace(const ToolpathEvent& e) { return json::parse(e.trace); }

  // Declared before service, so the clock and script still exist while the service that points to
  // them is destroyed.
  FakeClock clock;
  ScriptedAdapter script;
  std::unique_ptr<ToolpathService> service;
  // Guards events and traces, which the worker thread fills through polled steps and the trace
  // observer.
  std::mutex log_mutex;
  std::vector<ToolpathEvent> events;
  std::vector<json> traces;
};

TEST_F(ToolpathJob, ReservationWithUploadHappyPath) {
  const std::string input = "solid cube\n";
  // Reservation asking for upload; the PUT's reply carries running 10; the first lease brings 50,
  // the second success; then the G-code download.
  script.push({
      reply(202, job("queued", 0,
                     {{"uploadRequired", true},
                      {"uploadReady", true},
                      {"uploadUrl", "/v1/jobs/job-1/input"},
                      {"clientLeaseSeconds", 30},
                      {"traceId", "0123456789abcdef0123456789abcdef"}})),
      reply(202, job("running", 10, {{"uploadRequired", false}})),
      polled(reply(200, job("running", 50, {{"queue", {{"position", 2}}}, {"retryAfterMs", 20}}))),
      polled(reply(
          200,
          succeeded(
              "G0 X0\n",
              {{"message", "完成"},
               {"durationsMs",
                {{"queue", 12}, {"compute", -1}, {"publish", 3600001}, {"total", 12.5}, {"extra", 5}}}}))),
      raw(200, "G0 X0\n"),
  });
  // The 11-byte input gives inputBytes 11 in the reservation body.
  const ToolpathEvent done = run(make_request(7, input));
  EXPECT_EQ(done.kind, kToolpathSucceeded);
  EXPECT_EQ(done.progress, 100);
  EXPECT_EQ(done.message, "完成");
  ASSERT_EQ(done.outputs.size(), 1u);
  EXPECT_EQ(done.outputs[0].gcode, "G0 X0\n");

  EXPECT_EQ(script.lines(),
            (std::vector<std::string>{"POST /v1/jobs/reserve", "PUT /v1/jobs/job-1/input",
                                      "POST /v1/jobs/job-1/lease", "POST /v1/jobs/job-1/lease",
                                      "GET /v1/jobs/job-1/files/1"}));
  const auto requests = script.requests();
  EXPECT_EQ(
      requests[0].body,
      R"({"fileId":"file-7","inputBytes":11,"kind":"stl","toolConfig":{"operation":"pocket","toolDiameter":3}})");
  EXPECT_TRUE(requests[0].client_lease);
  // Reservation replies are capped at 262144 bytes, while the download is capped at the manifest's
  // byte count, 6 for "G0 X0\n".
  EXPECT_EQ(requests[0].response_limit, 262144u);
  EXPECT_EQ(requests[1].body, input);
  EXPECT_EQ(requests[1].content_type, "application/octet-stream");
  EXPECT_FALSE(requests[1].client_lease);
  EXPECT_EQ(requests[4].response_limit, 6u);
  // The trace id from make_request is carried on every job request.
  for (const auto& r : requests) EXPECT_EQ(r.trace_id, "0123456789abcdef0123456789abcdef");

  // The reservation reply is acted on at once; later waits follow retryAfterMs (clamped).
  EXPECT_EQ(clock.waits(), (std::vector<long long>{100}));
  // The only wait is 100 ms, the lease reply's retryAfterMs of 20 raised to the floor; the upload
  // reply, first lease and download add none.
  auto seen = progress();  // the upload notice may or may not be collected before it is replaced
  ASSERT_GE(seen.size(), 2u);
  // Only the last two are checked: 10 from the upload reply and 50 from the first lease.
  EXPECT_EQ(std::vector(seen.end() - 2, seen.end()),
            (std::vector<std::pair<double, std::string>>{{10, ""}, {50, ""}}));

  const json trace = final_trace(done);
  EXPECT_EQ(trace["status"], "received");
  EXPECT_EQ(trace["jobId"], "job-1");
  // Of the five server durations only the integer queue value survives; the negative, the 3600001,
  // the fractional and the unknown key are dropped.
  EXPECT_EQ(trace["detail"]["serverDurationsMs"], json({{"queue", 12}}));
  EXPECT_FALSE(trace.contains("failedStage"));
  EXPECT_FALSE(trace.contains("httpStatus"));
  // 100 ms of fake-clock waiting plus the 1500 ms browser upload set by make_request.
  EXPECT_EQ(trace["durationsMs"]["total"].get<long long>(), 100 + 1500);
  for (const char* stage : {"prepare", "submit", "wait", "download"})
    EXPECT_TRUE(trace["durationsMs"].contains(stage));
  // Must come before reset, which drops any report not yet sent.
  await_reports(1);
  service.reset();
  // Trace acknowledged: one report without "detail"; the observer saw start and end.
  const auto reports = script.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].method, "POST");
  EXPECT_EQ(reports[0].path, "/v1/traces/0123456789abcdef0123456789abcdef/client");
  EXPECT_EQ(reports[0].response_limit, 4096u);
  json report = json::parse(reports[0].body);
  EXPECT_FALSE(report.contains("detail"));
  // Putting detail back makes the report equal the final trace, so detail is the only field it
  // leaves out.
  report["detail"] = trace["detail"];
  EXPECT_EQ(report, trace);
  // Exactly two traces: the running one at start and the final one.
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0]["status"], "running");
  EXPECT_EQ(traces[1], trace);
}

TEST_F(ToolpathJob, NotFoundReservationFallsBackToDirectSubmission) {
  // 200000 bytes including 0xff, so the content is binary and must survive the base64 round trip.
  std::string input(200000, '\x01');
  input[5] = '\xff';
  script.push({reply(404), reply(202, job("queued", 0)), reply(200, succeeded()), raw(200, "G0 X0\n")});
  ToolpathRequest request = make_request(3, input);
  // Spaced and unsorted; the expected body shows the keys sorted and whitespace removed.
  request.tool_config = R"({ "b" : 2, "a" : [1, 2] })";
  const ToolpathEvent done = run(request);
  EXPECT_EQ(done.kind, kToolpathSucceeded) << done.message;
  const auto requests = script.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/v1/jobs");
  EXPECT_FALSE(requests[1].client_lease);
  EXPECT_EQ(requests[1].body,
            R"({"fileId":"file-7","kind":"stl","toolConfig":{"a":[1,2],"b":2},"contentBase64":")" +
                platform::base64_encode(input) + "\"}");
  EXPECT_EQ(requests[2].method + " " + requests[2].path, "GET /v1/jobs/job-1");
  // 500 ms, since the queued reply gives no retryAfterMs.
  EXPECT_EQ(clock.waits(), (std::vector<long long>{500}));  // not reserved: the first status waits
  service.reset();
  EXPECT_TRUE(script.reports().empty());  // no trace acknowledgement, no report
}

TEST_F(ToolpathJob, AdmissionRetries) {
  const std::string fail503 = "Toolpath task submission returned HTTP 503";
  // Each case lists admission replies, the final message and the recorded waits. In "429
  // uncounted" each 429 waits 2000 ms and is not counted; the reset and both 503s count with 500
  // ms waits, and the third counted failure ends with the 503 message. A 500 ends at once with no
  // wait, and a transport failure's text becomes the message.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string message;
    std::vector<long long> waits;
  } cases[] = {
      {"503 503 202",
       {reply(503), reply(503), reply(202, job("succeeded", 100, {{"outputs", 1}}))},
       "Toolpath succeeded without valid output files",
       {500, 500}},
      {"three 503",
       {reply(503), reply(503), reply(503, json{{"message", "满了"}})},
       fail503 + ": 满了",
       {500, 500}},
      {"429 uncounted",
       {reply(429), failure("reset"), reply(429), reply(503), reply(429), reply(503)},
       fail503,
       {2000, 500, 2000, 500, 2000}},
      {"transport third", {failure("down 1"), reply(503), failure("down 3")}, "down 3", {500, 500}},
      {"other status", {raw(500, "oops")}, "Toolpath task submission returned HTTP 500", {}},
  };
  // Fresh adapter, clock and service per case, so nothing carries over between cases.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAdapter fresh;
    FakeClock fresh_clock;
    for (auto& s : c.steps) fresh.push(s);
    fresh.otherwise(reply(404));  // the DELETE of an accepted job
    ToolpathService s(fresh.adapter(), true, ToolpathServiceOptions{&fresh_clock, {}});
    ToolpathRequest r = make_request(1);
    ASSERT_TRUE(submit_when_free(s, r));
    const auto got = events_until_final(s, 1);
    EXPECT_EQ(got.back().message, c.message);
    EXPECT_EQ(fresh_clock.waits(), c.waits);
  }
}

// The 429 yields an admission progress event, drained by polled before the 500 ends the job.
TEST_F(ToolpathJob, AdmissionProgressCarriesQueueText) {
  script.push({polled(reply(429)), polled(reply(500))});
  run(make_request(1));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].progress, 0);
  EXPECT_EQ(events[0].message, "服务器繁忙，正在等待排队位置");
  EXPECT_EQ(events[0].queue, R"({"position":0,"reason":"admission"})");
}

TEST_F(ToolpathJob, EndlessAdmissionHitsTheDeadline) {
  // A 429 forever: 900 waits of 2000 ms make 1,800,000 ms, exactly 30 minutes of fake time.
  script.otherwise(reply(429));
  const ToolpathEvent done = run(make_request(1));
  EXPECT_EQ(done.message, "Toolpath generation exceeded the 30-minute deadline");
  EXPECT_EQ(clock.waits().size(), 900u);
  EXPECT_EQ(final_trace(done)["failedStage"], "submit");
  // The deadline failure reports httpStatus 0 rather than the last 429.
  EXPECT_EQ(final_trace(done)["httpStatus"], 0);
}

TEST_F(ToolpathJob, ReplyValidationRefusals) {
  // An invalid job id is refused from the submission reply itself; the other cases from the first
  // status reply. The failed and cancelled states are listed too, since they end the job with a
  // failure event.
  struct Case {
    const char* name;
    json submitted;  // the 202 reply of the direct submission
    json status;     // the first status reply (null: none)
    std::string message;
  } cases[] = {
      {"job id 129", job("queued", 0, {{"jobId", std::string(129, 'a')}}), nullptr,
       "Toolpath service returned an invalid job ID"},
      {"job id empty", job("queued", 0, {{"jobId", ""}}), nullptr,
       "Toolpath service returned an invalid job ID"},
      {"job id dot", job("queued", 0, {{"jobId", "a.b"}}), nullptr,
       "Toolpath service returned an invalid job ID"},
      {"job id slash", job("queued", 0, {{"jobId", "a/b"}}), nullptr,
       "Toolpath service returned an invalid job ID"},
      {"other job", job("queued"), job("running", 1, {{"jobId", "job-2"}}),
       "Toolpath task response identity/state is invalid"},
      {"state number", job("queued"), job("running", 1, {{"state", 3}}),
       "Toolpath task response identity/state is invalid"},
      {"progress string", job("queued"), job("running", 1, {{"progress", "5"}}),
       "Toolpath response progress is missing or invalid"},
      {"progress 100.5", job("queued"), job("running", 100.5), "Toolpath response progress is out of range"},
      {"progress -1", job("queued"), job("running", -1), "Toolpath response progress is out of range"},
      {"unknown state", job("queued"), job("paused", 1), "Toolpath response has an unknown task state"},
      {"failed plain", job("queued"), job("failed", 1), "Toolpath generation failed"},
      {"failed message", job("queued"), job("failed", 1, {{"message", "模型无效"}}), "模型无效"},
      {"cancelled", job("queued"), job("cancelled", 1), kCancelledText},
      {"message number", job("queued"), job("running", 1, {{"message", 1}}),
       "Toolpath response message is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAdapter fresh;
    FakeClock fresh_clock;
    fresh.push(reply(202, c.submitted));
    if (!c.status.is_null()) fresh.push(reply(200, c.status));
    fresh.otherwise(reply(404));
    ToolpathService s(fresh.adapter(), false, ToolpathServiceOptions{&fresh_clock, {}});
    ToolpathRequest r = make_request(1);
    ASSERT_TRUE(submit_when_free(s, r));
    const ToolpathEvent done = events_until_final(s, 1).back();
    EXPECT_EQ(done.kind, kToolpathFailed);
    EXPECT_EQ(done.message, c.message);
    // Once the job exists, every failure deletes it on the server.
    const auto lines = [&] {
      std::vector<std::string> out;
      for (const auto& q : fresh.requests()) out.push_back(q.method + " " + q.path);
      return out;
    }();
    // With no usable job id there is nothing to delete, so the POST is the last request.
    EXPECT_EQ(lines.back(), c.status.is_null() ? "POST /v1/jobs" : "DELETE /v1/jobs/job-1");
    EXPECT_EQ(json::parse(done.trace)["status"], "failed");
  }
}

// 35 after 40 is shown as 40 with the new message; 100 while still running is shown as 99.9; the
// succeeded event is final, not progress.
TEST_F(ToolpathJob, ProgressNeverGoesBackwards) {
  script.push({reply(202, job("queued")), polled(reply(200, job("running", 40))),
               polled(reply(200, job("running", 35, {{"message", "切削中"}}))),
               polled(reply(200, job("running", 60))), polled(reply(200, job("running", 100))),
               polled(reply(200, succeeded())), raw(200, "G0 X0\n")});
  const ToolpathEvent done = run(make_request(1), false);
  EXPECT_EQ(done.kind, kToolpathSucceeded);
  EXPECT_EQ(progress(), (std::vector<std::pair<double, std::string>>{
                            {0, ""}, {40, ""}, {40, "切削中"}, {60, ""}, {99.9, ""}}));
}

// Waits traced: 60000 capped to 5000; 750.5 gives 500; each 503 waits 500; -5 raised to 100. The
// running reply between the 503 pairs resets the count, so only the third 503 in a row ends
// polling.
TEST_F(ToolpathJob, RetryAfterAndPollingRetries) {
  script.push({reply(202, job("queued", 0, {{"retryAfterMs", 60000}})),
               reply(200, job("running", 1, {{"retryAfterMs", 750.5}})), reply(503), reply(503),
               reply(200, job("running", 1, {{"retryAfterMs", -5}})), reply(503), reply(503), reply(503)});
  // Answers any request after the script, such as the DELETE that follows a failure once the job
  // exists.
  script.otherwise(reply(404));
  const ToolpathEvent done = run(make_request(1), false);
  EXPECT_EQ(done.message, "Toolpath task polling returned HTTP 503");
  EXPECT_EQ(clock.waits(), (std::vector<long long>{5000, 500, 500, 500, 100, 500, 500}));
  EXPECT_EQ(final_trace(done)["httpStatus"], 503);
  EXPECT_EQ(final_trace(done)["failedStage"], "wait");
}

TEST_F(ToolpathJob, PollingTransportFailureAndOtherStatus) {
  // The 401 ends polling at once with no retry; the 404 answers the request that follows.
  script.push({reply(202, job("queued")), raw(401, "{}"), reply(404)});
  EXPECT_EQ(run(make_request(1), false).message, "Toolpath task polling returned HTTP 401");
}

TEST_F(ToolpathJob, UploadRetries) {
  const json ask = {{"uploadRequired", true}, {"uploadReady", true}, {"uploadUrl", "/v1/jobs/job-1/input"}};
  const json waiting = {{"uploadRequired", true}, {"uploadReady", false}};
  // uploads counts PUT requests. Transport failures count toward three attempts and 429 does not;
  // a 500 ends at once. After a failed PUT a status request decides what comes next:
  // uploadRequired false moves on, a reply without it is treated as still required, and
  // uploadReady false keeps polling without a PUT.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string message;
    std::size_t uploads;
  } cases[] = {
      {"three transport failures",
       {reply(202, job("queued", 0, ask)), failure("x"), reply(200, job("queued", 0, ask)), failure("x"),
        reply(200, job("queued", 0, ask)), failure("x"), reply(200, job("queued", 0, ask))},
       "Toolpath model upload failed after three attempts",
       3},
      {"429 not counted",
       {reply(202, job("queued", 0, ask)), reply(429), reply(200, job("queued", 0, ask)), reply(429),
        reply(200, job("queued", 0, ask)), reply(503), reply(200, job("queued", 0, ask)), reply(500)},
       "Toolpath model upload returned HTTP 500",
       4},
      {"recovery says done",
       {reply(202, job("queued", 0, ask)), reply(503),
        reply(200, job("running", 5, {{"uploadRequired", false}})), reply(200, job("failed", 5))},
       "Toolpath generation failed",
       1},
      {"recovery missing key means required",
       {reply(202, job("queued", 0, ask)), reply(503), reply(200, job("queued", 0)),
        reply(200, job("failed", 5))},
       "Toolpath generation failed",
       1},
      {"recovery status",
       {reply(202, job("queued", 0, ask)), reply(503), reply(500)},
       "Toolpath upload recovery returned HTTP 500",
       1},
      {"wrong url",
       {reply(202,
              job("queued", 0,
                  {{"uploadRequired", true}, {"uploadReady", true}, {"uploadUrl", "/v1/jobs/job-2/input"}}))},
       "Toolpath upload identity/state is invalid",
       0},
      {"asked again after release",
       {reply(202, job("queued", 0, ask)), reply(202, job("queued", 0, ask))},
       "Toolpath upload identity/state is invalid",
       1},
      {"not ready keeps polling",
       {reply(202, job("queued", 0, waiting)), reply(200, job("queued", 0, waiting)),
        reply(200, job("queued", 0, ask)), reply(202, job("failed", 1))},
       "Toolpath generation failed",
       1},
      {"ready typed wrong",
       {reply(202, job("queued", 0, {{"uploadRequired", true}, {"uploadReady", "yes"}}))},
       "[json.exception.type_error.302] type must be boolean, but is string",
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAdapter fresh;
    FakeClock fresh_clock;
    for (auto& s : c.steps) fresh.push(s);
    fresh.otherwise(reply(404));
    ToolpathService s(fresh.adapter(), true, ToolpathServiceOptions{&fresh_clock, {}});
    ToolpathRequest r = make_request(1);
    ASSERT_TRUE(submit_when_free(s, r));
    // In the last case the JSON library's type error text becomes the failure message verbatim.
    EXPECT_EQ(events_until_final(s, 1).back().message, c.message);
    std::size_t uploads = 0;
    // Each bool adds 0 or 1.
    for (const auto& q : fresh.requests()) uploads += q.method == "PUT";
    EXPECT_EQ(uploads, c.uploads);
  }
}

// After the failed PUT, a recovery reply saying uploadRequired false leads straight to status
// polling, with no wait recorded anywhere.
TEST_F(ToolpathJob, UploadRecoveryWithoutWaitWhenServiceHasModel) {
  const json ask = {{"uploadRequired", true}, {"uploadReady", true}, {"uploadUrl", "/v1/jobs/job-1/input"}};
  script.push({reply(202, job("queued", 0, ask)), failure("x"),
               reply(200, job("running", 5, {{"uploadRequired", false}})), reply(200, succeeded()),
               raw(200, "G0 X0\n")});
  EXPECT_EQ(run(make_request(1)).kind, kToolpathSucceeded);
  // No pause after the recovery: the first status request is still unsent.
  EXPECT_EQ(clock.waits(), (std::vector<long long>{}));
  EXPECT_EQ(script.lines(), (std::vector<std::string>{"POST /v1/jobs/reserve", "PUT /v1/jobs/job-1/input",
                                                      "GET /v1/jobs/job-1", "GET /v1/jobs/job-1",
                                                      "GET /v1/jobs/job-1/files/1"}));
}

TEST_F(ToolpathJob, UserCancellationConfirmedByServer) {
  // The hook cancels from inside the first status request; the DELETE's reply still says queued
  // and the next GET confirms cancelled.
  start(false);
  script.push({reply(202, job("queued")),
               Step{200, job("queued").dump(), {}, [this](const Predicate&) { service->cancel(1); }},
               reply(202, job("queued")), reply(200, job("cancelled"))});
  const ToolpathEvent done = run(make_request(1), false);
  EXPECT_EQ(done.message, kCancelledText);
  EXPECT_EQ(final_trace(done)["status"], "cancelled");
  EXPECT_EQ(script.lines(), (std::vector<std::string>{"POST /v1/jobs", "GET /v1/jobs/job-1",
                                                      "DELETE /v1/jobs/job-1", "GET /v1/jobs/job-1"}));
}

TEST_F(ToolpathJob, UserCancellationUnconfirmedWithinWindow) {
  start(false);
  script.push({reply(202, job("queued")),
               Step{200, job("queued").dump(), {}, [this](const Predicate&) { service->cancel(1); }}});
  script.otherwise(failure("unreachable"));
  const ToolpathEvent done = run(make_request(1), false);
  EXPECT_EQ(done.message, kUnconfirmed);
  EXPECT_EQ(final_trace(done)["status"], "failed");
  // Attempts every 250 ms for 15 s, each bounded to 3 s.
  const auto lines = script.lines();
  // Every DELETE fails: attempts every 250 ms over 15 s give 15000 / 250 = 60; the job ends failed
  // with the unconfirmed message, not cancelled.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "DELETE /v1/jobs/job-1"), 60);
}

TEST_F(ToolpathJob, CancellationBeforeAcceptanceSendsNothing) {
  start(false);
  ToolpathRequest r = make_request(1);
  // The submission throws after cancel; with no job accepted nothing else is sent and the trace
  // says cancelled, not failed.
  script.push(Step{0, {}, "refused", [this](const Predicate&) { service->cancel(1); }});
  const ToolpathEvent done = run(r, false);
  EXPECT_EQ(done.message, kCancelledText);
  EXPECT_EQ(final_trace(done)["status"], "cancelled");
  EXPECT_EQ(script.lines(), (std::vector<std::string>{"POST /v1/jobs"}));
}

TEST_F(ToolpathJob, AcceptedReservationDuringCancelIsDeleted) {
  start(true);
  // Cancel arrives while the reservation is in flight; its 202 still creates a job, so the service
  // deletes it, and a 404 to that DELETE ends it as cancelled.
  script.push(
      {Step{202, job("queued").dump(), {}, [this](const Predicate&) { service->cancel(1); }}, reply(404)});
  const ToolpathEvent done = run(make_request(1));
  EXPECT_EQ(done.message, kCancelledText);
  EXPECT_EQ(script.lines(), (std::vector<std::string>{"POST /v1/jobs/reserve", "DELETE /v1/jobs/job-1"}));
}

TEST_F(ToolpathJob, SvgMustBeUtf8AndToolConfigAnObject) {
  // The length argument keeps the embedded NUL; a plain C string would end at it.
  ToolpathRequest svg = make_request(1, std::string("<svg>\0</svg>", 12), "svg");
  EXPECT_EQ(run(svg).message, "SVG content must be valid UTF-8 without NUL bytes");
  // Without this, run would return the SVG failure again at once, since it checks the newest
  // event.
  events.clear();
  ToolpathRequest config = make_request(2);
  // A JSON array, not an object.
  config.tool_config = "[1]";
  const ToolpathEvent done = run(config);
  EXPECT_EQ(done.message, "Toolpath JSON must be an object without duplicate fields");
  EXPECT_EQ(final_trace(done)["failedStage"], "prepare");
  // Both refusals happen in prepare, before any request is sent.
  EXPECT_TRUE(script.requests().empty());
}

TEST_F(ToolpathJob, FailedSubmissionTrace) {
  // The reply's traceId acknowledges the trace, so even this refused submission yields one report,
  // unlike the 404 fallback whose replies carry none.
  script.push(reply(500, json{{"traceId", "0123456789abcdef0123456789abcdef"}, {"message", "boom"}}));
  const ToolpathEvent done = run(make_request(1), false);
  EXPECT_EQ(done.message, "Toolpath task submission returned HTTP 500: boom");
  const json trace = final_trace(done);
  EXPECT_EQ(trace["failedStage"], "submit");
  EXPECT_EQ(trace["httpStatus"], 500);
  EXPECT_EQ(trace["status"], "failed");
  await_reports(1);
  service.reset();
  EXPECT_EQ(script.reports().size(), 1u);  // a refusal can acknowledge the trace too
}

TEST_F(ToolpathJob, GeneratedTraceIdAndDownloadFailure) {
  ToolpathRequest r = make_request(42);
  r.trace_id.clear();
  // The first 404 fails the download; the second answers the request after it.
  script.push({reply(202, job("queued")), reply(200, succeeded()), reply(404), reply(404)});
  const ToolpathEvent done = run(r, false);
  EXPECT_EQ(done.message, "Toolpath output download returned HTTP 404");
  const json trace = final_trace(done);
  EXPECT_EQ(trace["failedStage"], "download");
  EXPECT_EQ(trace["httpStatus"], 404);
  // With trace_id cleared the id is fingerprint_job of "42/" plus the fake clock's starting
  // 1'000'000'000'000 ns, cut to 32 characters.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      platform::TimePoint(std::chrono::nanoseconds(1'000'000'000'000)).time_since_epoch())
                      .count();
  EXPECT_EQ(trace["traceId"], fingerprint_job("42/" + std::to_string(ns)).substr(0, 32));
  for (const auto& q : script.requests()) EXPECT_EQ(q.trace_id, trace["traceId"]);
}

TEST_F(ToolpathJob, ShutdownWhileWaitingSendsNoDelete) {
  // hold makes the client's wait block on its condition variable instead of jumping to the
  // deadline; on_wait opens the gate once the worker is inside that wait.
  clock.hold = true;
  start(false);
  Gate waiting;
  clock.on_wait = [&] { waiting.open(); };
  script.push({reply(202, job("queued")), reply(200, job("queued"))});
  ToolpathRequest r = make_request(1);
  ASSERT_TRUE(submit_when_free(*service, r));
  Gate entered;
  // pass() returns only after on_wait has opened the gate, so reset happens mid-wait and the
  // second scripted reply is never requested.
  std::thread opener([&] { waiting.pass(); });
  opener.join();
  service.reset();  // returns promptly: the wait observes stopping
  EXPECT_EQ(script.lines(), (std::vector<std::string>{"POST /v1/jobs"}));
}

}  // namespace
}  // namespace plintera::driver::testing
