// Toolpath generations: the tool configuration rules, admission and
// superseding, the refusal of requests the toolpath service could never
// take, and results: validation order, naming, headers, the tool magazine,
// paired inlays, all-or-nothing saves, output frames and replay.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "gateway/laser_summary.h"
#include "gateway_fixture.h"
#include "gcode/fingerprint.h"
#include "gcode/refusal.h"
#include "support/file_size_limit.h"
#include "support/python_server.h"
#include "support/source_tree.h"
#include "toolpath_frames.h"

namespace plintera::testing {
namespace {

using json = nlohmann::json;
using Impl = driver::DriverWebSocketGateway::Impl;
using driver::ToolpathOutput;

// Returns a copy of `base` with the top-level keys of `extra` laid over it. `update` is shallow,
// so a nested object in `extra` replaces the one in `base` whole. For example, `with(inlay,
// {{"toolMagazine", nullptr}})` keeps operation, inlaySide and the feedRate of 9, and adds a null
// toolMagazine.
json with(json base, const json& extra) {
  base.update(extra);
  return base;
}

// Each case runs `generation_config` on its metadata and compares the message it throws with the
// expected one. The cases are ordered so that each one breaks only the rule it names, so any
// change to the order in which the rules are checked shows up here.
TEST(GenerationConfig, RulesInOrder) {
  // A paired inlay (inlaySide "both") with a browser feedRate of 9. This is the base for the inlay
  // cases and for the defaults checked after the loop.
  const json inlay = {{"fileId", "a"}, {"operation", "v_inlay"}, {"inlaySide", "both"}, {"feedRate", 9}};
  struct Case {
    std::string name;
    json metadata;
    // True when the metadata is the outer metadata of a chunk and the tool configuration sits
    // under `toolConfig`. The cases show that fileId and toolMagazine are then read from the
    // nested object. autoLevelingConfig and toolChangeConfiguration are still honoured in the
    // outer metadata.
    bool nested;
    std::string message;  // empty: accepted
  };
  const std::string legacy =
      "Legacy coordinate-based automatic tool change is unsupported; configure toolMagazine instead";
  // The 255 and 256 byte cases bracket the fileId limit: 255 'f' bytes pass, one more is refused.
  // The last two magazine cases show that the legacy tool-change refusal is lifted only by a
  // toolMagazine inside the nested configuration, not by one beside it in the outer metadata.
  const std::vector<Case> cases = {
      {"not an object", json::array(), false, "Tool configuration must be an object"},
      {"no fileId", json::object(), false, "Missing or invalid fileId"},
      {"empty fileId", {{"fileId", ""}}, false, "fileId must contain 1..255 valid UTF-8 bytes"},
      {"255 bytes", {{"fileId", std::string(255, 'f')}}, false, ""},
      {"256 bytes",
       {{"fileId", std::string(256, 'f')}},
       false,
       "fileId must contain 1..255 valid UTF-8 bytes"},
      {"nested fileId differs",
       {{"fileId", "b"}, {"toolConfig", {{"fileId", "a"}}}},
       true,
       "Chunk fileId differs from tool configuration"},
      {"nested not an object", {{"toolConfig", 5}}, true, "Tool configuration must be an object"},
      {"leveling null", {{"fileId", "a"}, {"autoLevelingConfig", nullptr}}, false, ""},
      {"leveling off", {{"fileId", "a"}, {"autoLevelingConfig", {{"enabled", false}}}}, false, ""},
      {"leveling on",
       {{"fileId", "a"}, {"autoLevelingConfig", {{"enabled", true}}}},
       false,
       "Automatic leveling generation workflow is not yet supported; disable autoLevelingConfig.enabled"},
      {"leveling not an object",
       {{"fileId", "a"}, {"autoLevelingConfig", 1}},
       false,
       "Invalid autoLevelingConfig"},
      {"leveling in the outer metadata",
       {{"toolConfig", {{"fileId", "a"}}}, {"autoLevelingConfig", {{"enabled", true}}}},
       true,
       "Automatic leveling generation workflow is not yet supported; disable autoLevelingConfig.enabled"},
      {"tool change without magazine",
       {{"fileId", "a"}, {"toolChangeConfiguration", {{"enabled", true}}}},
       false,
       legacy},
      {"tool change with magazine",
       {{"fileId", "a"}, {"toolChangeConfiguration", {{"enabled", true}}}, {"toolMagazine", json::object()}},
       false,
       ""},
      {"outer tool change, magazine in the nested configuration",
       {{"toolConfig", {{"fileId", "a"}, {"toolMagazine", json::object()}}},
        {"toolChangeConfiguration", {{"enabled", true}}}},
       true,
       ""},
      {"outer tool change, magazine only in the outer metadata",
       {{"toolConfig", {{"fileId", "a"}}},
        {"toolChangeConfiguration", {{"enabled", true}}},
        {"toolMagazine", json::object()}},
       true,
       legacy},
      {"magazine not an object",
       {{"fileId", "a"}, {"toolMagazine", "T5"}},
       false,
       "toolMagazine must be an object"},
      {"magazine slot number",
       {{"fileId", "a"}, {"toolMagazine", {{"firstToolSlot", 5}}}},
       false,
       "Tool magazine slots must be strings"},
      {"inlay with magazine", with(inlay, {{"toolMagazine", json::object()}}), false,
       "Paired inlay requires separate cutter files"},
      {"inlay with null magazine", with(inlay, {{"toolMagazine", nullptr}}), false, ""},
      {"inlay parameters not an object", with(inlay, {{"inlayParameters", 3}}), false,
       "inlayParameters must be an object"},
      {"inlay parameter not a number", with(inlay, {{"inlayParameters", {{"rpm", "fast"}}}}), false,
       "Invalid rpm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(what_of([&] { Impl::generation_config(c.metadata, c.nested); }), c.message);
  }

  // An accepted paired inlay is filled with cutter defaults. Both diameters become 3.175, spindle
  // 10000, plunge feed 150 and 0.5 per pass. The feedRate becomes 500 whatever the browser sent,
  // unless inlayParameters.feed supplies it, as the 700 below shows.
  const json config = Impl::generation_config(inlay, false);
  EXPECT_EQ(config["firstToolDiameter"], 3.175);
  EXPECT_EQ(config["secondToolDiameter"], 3.175);
  EXPECT_EQ(config["spindleSpeed"], 10000.0);
  EXPECT_EQ(config["feedRate"], 500.0);  // the browser's 9 is overwritten
  EXPECT_EQ(config["zFeedRate"], 150.0);
  EXPECT_EQ(config["depthPerPass"], 0.5);
  EXPECT_EQ(Impl::generation_config(with(inlay, {{"inlayParameters", {{"feed", 700}}}}), false)["feedRate"],
            700.0);
  // `paired_inlay` needs both the v_inlay operation and side "both"; a male-only inlay is not
  // paired.
  EXPECT_TRUE(Impl::paired_inlay(config));
  EXPECT_FALSE(Impl::paired_inlay(json{{"operation", "v_inlay"}, {"inlaySide", "male"}}));
  // A non-object is not treated as "not paired": it throws json::type_error, so callers must pass
  // an object.
  EXPECT_THROW(Impl::paired_inlay(json::array()), json::type_error);
  // `enabled` must be a JSON boolean. An integer 1 fails with a type_error from the json library
  // rather than with the leveling rule's message.
  EXPECT_THROW(
      Impl::generation_config(json{{"fileId", "a"}, {"autoLevelingConfig", {{"enabled", 1}}}}, false),
      json::type_error);
}

// The service's own field rules: the gateway refuses what `submit` would
// refuse forever, with the service's reason.
TEST(GenerationConfig, ServiceFieldRulesMatchSubmit) {
  // The transport throws if it is ever called. Every case is refused before any HTTP exchange, so
  // reaching it would surface as an exception instead of a quiet pass.
  driver::ToolpathService service(
      [](driver::ToolpathHttpRequest, const std::function<bool()>&) -> driver::ToolpathHttpResponse {
        throw std::runtime_error("unused");
      },
      false);
  // Builds a request that breaks no rule, so each case below changes exactly one field and its
  // refusal can be attributed to that field.
  const auto valid = [] {
    driver::ToolpathRequest r;
    r.id = 1;
    r.kind = "svg";
    r.input = "<svg/>";
    r.tool_config = "{}";
    r.file_id = "a";
    return r;
  };
  struct Case {
    std::string name;
    std::function<void(driver::ToolpathRequest&)> change;
    std::string refusal;
  };
  // Each value sits just past its limit. That is 3,600,001 ms against 3,600,000, 262,145 bytes
  // against 262,144, and 513 bytes against 512. The token and trace id fail on their content: a
  // tab character, and a trace id of "xyz".
  const std::vector<Case> cases = {
      {"upload time", [](auto& r) { r.browser_upload_ms = 3'600'001; },
       "Browser upload time exceeds 3600000 ms"},
      {"tool configuration", [](auto& r) { r.tool_config.assign(262'145, ' '); },
       "Tool configuration must contain 1..262144 bytes"},
      {"file id", [](auto& r) { r.file_id.assign(513, 'f'); },
       "fileId must contain at most 512 valid UTF-8 bytes"},
      {"token", [](auto& r) { r.user_token = "tab\there"; },
       "Account token is not accepted by the toolpath service"},
      {"trace id", [](auto& r) { r.trace_id = "xyz"; }, "Invalid toolpath trace id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = valid();
    c.change(request);
    // The standalone check and `submit` must agree: the check returns the refusal text, and
    // `submit` returns false for the same request.
    EXPECT_EQ(driver::toolpath_request_refusal(request), c.refusal);
    EXPECT_FALSE(service.submit(request));
    // `submit` may move the input out only when it takes the request, so after a refusal the SVG
    // text must still be in place.
    EXPECT_EQ(request.input, "<svg/>");  // a refused request is left untouched
  }
  // The limit itself, 3,600,000 ms, is accepted; an empty refusal string means nothing is wrong.
  auto request = valid();
  request.browser_upload_ms = 3'600'000;
  EXPECT_EQ(driver::toolpath_request_refusal(request), "");
}

// Serialises the metadata to JSON text and wraps it with the payload in a toolpath frame. In this
// file kind 0 carries a whole SVG, 2 a chunk of a chunked upload and 3 an STL.
std::string frame(int kind, const json& metadata, const std::string& payload) {
  return toolpath_frame(kind, metadata.dump(), payload);
}

// A minimal well-formed SVG with one path, and a G-code body with a bounds comment. Tests compare
// the part of each saved file after its header line with `kBody`.
const std::string kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg"><path d="M0 0L10 10"/></svg>)";
const std::string kBody = "; Bounds: 0 0 40 20\nG21\nG90\nG1 X10 Y10 F600\nG1 X40 Y20\n";

// Fixture whose gateway sends its toolpath requests and cancels to a recording service. The tests
// read that service's `requests` and `cancelled` lists and push `events` into it. `scope` is
// client 1's scope, the key for the gateway's generations and files in every test.
class Generations : public GatewayFixture {
 protected:
  void SetUp() override {
    // The fixture's toolpath pointer must be aimed at `service` before the session exists, since
    // every later generation goes through it.
    toolpath = &service;
    ASSERT_TRUE(authenticate(1));
    scope = impl().sessions.at(1).scope;
  }
  // Starts a generation of `config` (with fileId "logo") for client 1.
  Impl::Generation& start(json config = json::object(), std::uint64_t receive_ms = 0) {
    // The fileId is forced to "logo", so every output frame from `start` opens with that id.
    config["fileId"] = "logo";
    // Work is taken here only if the worker was idle beforehand. When a test already holds or
    // queues worker work, the input stays queued, and that test decides when it is taken.
    const bool at_rest = impl().batch_at_rest();
    handle(binary_event(1, frame(0, config, kSvg), receive_ms));
    // The input is read on the file worker; the generation begins once the
    // loop takes it.
    if (at_rest) take_file_work();
    // Throws out_of_range if the input has not begun yet, for example when it is still queued
    // behind held work.
    return impl().generations.at(scope);
  }
  // Feeds a success event at progress 100 for the scope's current generation id. It then ticks
  // until all worker work is done, so the outputs' checks, writes and any laser summary have
  // finished before the caller inspects files.
  void succeed(std::vector<ToolpathOutput> outputs) {
    service.events.push_back(driver::ToolpathEvent{
        impl().generations.at(scope).id, driver::kToolpathSucceeded, 100, "", std::move(outputs), "", ""});
    tick();
    // A laser drawing's result is taken once the worker's summary is in.
    ASSERT_TRUE(tick_until([&] { return impl().batch_at_rest(); }));
  }
  // Collects the binary payloads sent to one client, in the order they were sent; text messages
  // are skipped.
  std::vector<std::string> binaries(std::uint64_t client) const {
    std::vector<std::string> out;
    for (const auto& r : outbound.records)
      if (r.client == client && r.kind == OutboundRecord::Kind::binary) out.push_back(r.payload);
    return out;
  }
  // Expected file name of the n-th generated task: "gcode-", the instance id, the first 16
  // characters of the scope's job fingerprint, then n and ".gc". `impl()` is not const, hence the
  // cast. With `task_counter` at 7 before a save, the first file written is number 8.
  std::string task_name(std::uint64_t n) const {
    return "gcode-" + const_cast<Generations*>(this)->impl().instance_id + "-" +
           driver::fingerprint_job(scope).substr(0, 16) + "-" + std::to_string(n) + ".gc";
  }

  RecordingToolpath service;
  std::string scope;
};

TEST_F(Generations, UploadTimeIsClampedAndImpossibleRequestsFailAtOnce) {
  // An upload time of 7,200,000 ms is clamped to 3,600,000 before submission rather than refused,
  // so it never meets the service's over-the-limit refusal.
  Impl::Generation& g = start(json::object(), 7'200'000);
  EXPECT_TRUE(g.submitted);
  ASSERT_EQ(service.requests.size(), 1u);
  EXPECT_EQ(service.requests[0].browser_upload_ms, 3'600'000u);

  // A request the service could never take (here a tool configuration
  // over its 262,144 bytes) is refused before anything changes: the running
  // generation goes on and nothing waits for a slot.
  json huge = {{"fileId", "x"}, {"note", std::string(262'144, 'n')}};
  impl().start_generation(1, scope, "svg", {{std::make_shared<const std::string>(kSvg), 0}}, huge, now(),
                          "token-a", "", 0, false);
  // The refusal only appears once the worker's result is taken on the loop, so the check comes
  // after `take_file_work`.
  take_file_work();
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONTROL_HANDLE_SVG").back()["data"]["message"],
            "Tool configuration must contain 1..262144 bytes");
  // The earlier generation keeps its id and stays running, with no cancel sent and no second
  // submission.
  EXPECT_TRUE(impl().generations.at(scope).running);
  EXPECT_EQ(impl().generations.at(scope).id, service.requests[0].id);
  EXPECT_TRUE(service.cancelled.empty());
  EXPECT_EQ(service.requests.size(), 1u);
}

TEST_F(Generations, InputsTheGatewayCannotReadGoToTheServiceUnread) {
  // A drawing that is not XML gets the neutral laser summary and goes to
  // the service, whose verdict the browser then sees.
  handle(binary_event(1, frame(0, json{{"fileId", "a"}}, "this is <not xml")));
  ASSERT_TRUE(tick_until([&] { return impl().batch_at_rest(); }));
  // An SVG that does not parse as XML still gets an object summary, holding only parameter_mode
  // "unknown".
  EXPECT_EQ(impl().generations.at(scope).laser_summary, json({{"parameter_mode", "unknown"}}));
  // An STL is bytes to the gateway: any size from 1 byte is handed on.
  handle(binary_event(1, frame(3, json{{"fileId", "b"}}, std::string(83, '\0'))));
  take_file_work();
  ASSERT_EQ(service.requests.size(), 2u);
  EXPECT_EQ(service.requests[1].input.size(), 83u);
  EXPECT_TRUE(impl().generations.at(scope).laser_summary.is_null());
}

TEST_F(Generations, BusyRefusalsWaitWithTheInputMovedNotCopied) {
  // With `accept` false the recording service turns requests down as busy. The generation keeps
  // the request in `pending_request` and retries it on ticks.
  service.accept = false;
  Impl::Generation& g = start();
  EXPECT_FALSE(g.submitted);
  ASSERT_TRUE(g.pending_request);
  EXPECT_EQ(g.pending_request->input, kSvg);
  // `input_bytes` still counts the input although its text now lives in the pending request.
  EXPECT_EQ(g.input_bytes, kSvg.size());
  // A tick while the service is still busy leaves the request pending rather than dropping it.
  tick();
  EXPECT_TRUE(g.pending_request);
  service.accept = true;
  tick();
  EXPECT_TRUE(g.submitted);
  EXPECT_FALSE(g.pending_request);
  EXPECT_EQ(service.requests.at(0).input, kSvg);
}

TEST_F(Generations, AdmissionSupersedingAndScopeLimits) {
  // Four other scopes at work: a fifth is refused; the scope's own running
  // generation never counts against it.
  for (int i = 0; i < 4; ++i) {
    auto& other = impl().generations["@plintera/token/other" + std::to_string(i)];
    other.running = true;
  }
  handle(binary_event(1, frame(0, json{{"fileId", "x"}}, kSvg)));
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONTROL_HANDLE_SVG").back()["message"],
            "Toolpath generation capacity reached");
  // With three others running, this scope is admitted. Its second request below is admitted too,
  // so its own running generation does not count against it.
  impl().generations.erase("@plintera/token/other3");

  // A second page with the default token shares client 1's scope. Both pages therefore receive the
  // stage event and the superseded notice.
  ASSERT_TRUE(authenticate(2));  // same token: same scope
  Impl::Generation& first = start();
  const std::uint64_t first_id = first.id;
  const std::string first_trace = first.trace_id;
  EXPECT_EQ(outbound.of_type(2, "CNC_STAGE").size(), 1u);
  Impl::Generation& second = start();
  EXPECT_NE(second.id, first_id);
  EXPECT_NE(second.trace_id, first_trace);
  // Superseding cancels the older generation on the service exactly once, and the newer one gets a
  // fresh id and trace id.
  EXPECT_EQ(service.cancelled, std::vector<std::uint64_t>{first_id});
  for (std::uint64_t client : {1u, 2u}) {
    const auto superseded = outbound.of_type(client, "DEVICE_CONTROL_HANDLE_SVG").back();
    // The superseded notice names the old trace id in its message and again in `data.traceId`.
    EXPECT_EQ(superseded["message"],
              "Superseded by a newer toolpath generation request (traceId: " + first_trace + ")");
    EXPECT_EQ(superseded["data"]["traceId"], first_trace);
  }

  // The laser summary is made only without cutter diameters.
  ASSERT_TRUE(tick_until([&] { return impl().batch_at_rest(); }));
  EXPECT_TRUE(second.laser_summary.is_object());
  // With a firstToolDiameter the input is treated as a cutter job and no laser summary is made.
  EXPECT_TRUE(start(json{{"firstToolDiameter", 3}}).laser_summary.is_null());

  // 64 scopes hold toolpath state: a 65th is refused.
  for (int i = 0; i < 3; ++i) impl().generations["@plintera/token/other" + std::to_string(i)].running = false;
  for (int i = 0; i < 60; ++i) impl().files["@plintera/token/f" + std::to_string(i)];
  ASSERT_TRUE(authenticate(3, "token-b"));
  handle(binary_event(3, frame(0, json{{"fileId", "x"}}, kSvg)));
  EXPECT_EQ(outbound.of_type(3, "DEVICE_CONTROL_HANDLE_SVG").back()["message"],
            "Toolpath identity storage capacity reached");
}

// A toolpath input is cut from its frame, checked and summarised on the
// file worker: while the scope's worker is held, the loop answers another
// page and nothing of the input has begun; once taken, only the scope's
// newest input begins, with the summary read from it.
TEST_F(Generations, InputsAreReadOnTheWorkerAndOnlyTheNewestBegins) {
  // A page on another token has another scope, so its request is answered while client 1's worker
  // is held.
  ASSERT_TRUE(authenticate(2, "token-b"));
  // The `desc` element carries laser parameters as JSON. The summary read from it reports
  // "uniform" in the saved file's header below.
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><path d="M0 0"><desc>)"
                          R"({"cutType":"line","feedRate":1500,"laserPower":80}</desc></path></svg>)";
  {
    WorkerHold hold;
    // While the hold lasts, client 1's input sits on the worker. No generation exists for the
    // scope and no stage event has been sent.
    ASSERT_TRUE(hold_worker(hold, scope));
    handle(binary_event(1, frame(0, json{{"fileId", "logo"}}, svg)));
    request(2, {{"action", "checkDriverVersion"}});
    EXPECT_TRUE(has(2, "APP_VERSION", "20000002"));
    EXPECT_FALSE(impl().generations.count(scope));
    EXPECT_TRUE(outbound.of_type(1, "CNC_STAGE").empty());
    hold.release();
    take_file_work();
  }
  Impl::Generation& g = impl().generations.at(scope);
  ASSERT_TRUE(g.running);
  EXPECT_EQ(g.laser_summary, driver::summarize_laser_svg(svg));
  ASSERT_EQ(service.requests.size(), 1u);
  EXPECT_EQ(service.requests[0].input, svg);
  EXPECT_EQ(outbound.of_type(1, "CNC_STAGE").size(), 1u);
  succeed({{1, "gcode", kBody, ""}});
  const std::string text = impl().files.at(scope).at("roughing").text();
  // The header is the JSON after the six characters "; JOB:" up to the first newline. Its mode is
  // laser because no cutter diameter was given.
  const auto header = json::parse(text.substr(6, text.find('\n') - 6));
  EXPECT_EQ(header["mode"], "laser");
  EXPECT_EQ(header["parameter_mode"], "uniform");

  // An input overtaken on the worker by a newer one of the scope (here the
  // first chunk of a chunked upload) is refused and never reaches the
  // service; so is one whose text is not UTF-8.
  {
    WorkerHold hold;
    ASSERT_TRUE(hold_worker(hold, scope));
    // A whole input for "old" and then the first of two chunks for "new" are queued behind the
    // hold. The chunk overtakes the whole input, which is refused as superseded.
    handle(binary_event(1, frame(0, json{{"fileId", "old"}}, kSvg)));
    handle(binary_event(
        1, frame(2, json{{"chunkIndex", 0}, {"totalChunks", 2}, {"toolConfig", {{"fileId", "new"}}}}, kSvg)));
    hold.release();
    take_file_work();
  }
  ASSERT_FALSE(outbound.of_type(1, "DEVICE_CONTROL_HANDLE_SVG").empty());
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONTROL_HANDLE_SVG").back()["data"]["message"],
            "Superseded by a newer toolpath generation request");
  EXPECT_EQ(service.requests.size(), 1u);
  // The chunk leaves a partial assembly for the scope. It is erased so the next step starts with
  // no upload in progress.
  EXPECT_TRUE(impl().assemblies.count(scope));
  impl().assemblies.erase(scope);
  // The 0xFF byte makes the text invalid UTF-8, and it is refused before reaching the service.
  handle(binary_event(1, frame(0, json{{"fileId", "bad"}}, "<svg>\xFF</svg>")));
  take_file_work();
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONTROL_HANDLE_SVG").back()["data"]["message"],
            "SVG is not valid UTF-8");
  EXPECT_EQ(service.requests.size(), 1u);

  // A job started while the input was read refuses it when taken.
  {
    WorkerHold hold;
    ASSERT_TRUE(hold_worker(hold, scope));
    handle(binary_event(1, frame(0, json{{"fileId", "late"}}, kSvg)));
    Impl::Job job;
    job.running = true;
    // A job marked running is set while the input is held on the worker, so the check made when
    // the result is taken sees an active machine.
    impl().job = job;
    hold.release();
    // Only the step that takes the worker's results: a tick would end the
    // hand-made job.
    while (!impl().batch_at_rest()) impl().poll_batch_work(now());
    // Reset after the results are taken, so later steps of the test run with no job.
    impl().job.reset();
  }
  ASSERT_FALSE(outbound.of_type(1, "DEVICE_CONTROL_HANDLE_SVG").empty());
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONTROL_HANDLE_SVG").back()["data"]["message"],
            "Cannot generate or replace toolpaths while the machine is active");
  EXPECT_EQ(service.requests.size(), 1u);

  // With the scope's worker queue full, an input is refused before anything
  // changes.
  WorkerHold full;
  ASSERT_TRUE(hold_worker(full, scope));
  // The held job counts as one, so `kMaxJobsPerKey` minus one more submissions fill the scope's
  // queue exactly.
  for (std::size_t i = 1; i < driver::FileWorker::kMaxJobsPerKey; ++i) {
    ASSERT_TRUE(impl().batch_work.submit(
        scope, 1, [](const std::atomic<bool>&) { return driver::FileWorker::Finish([] {}); }));
  }
  // With the queue full, the input is refused at once. The service still sees only its first
  // request.
  handle(binary_event(1, frame(0, json{{"fileId", "logo"}}, svg)));
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONTROL_HANDLE_SVG").back()["data"]["message"],
            "Earlier file work of this page is still running; wait for its answers");
  EXPECT_EQ(service.requests.size(), 1u);
  // Releasing the hold lets the queued no-op jobs finish.
  full.release();
}

// An input still read on the worker is a generation asked for: a cancel
// (either action) or the close of the scope's last page meanwhile ends it,
// so it never reaches the service and never replaces the scope's task file.
// Once the page's grace has run out it never begins; one that began within
// the grace is cancelled when the grace ends.
TEST_F(Generations, AnInputStillReadYieldsToACancelOrItsPagesClose) {
  struct Case {
    const char* name;
    const char* action;      // sent meanwhile; nullptr: the page closes
    bool read_within_grace;  // the read ends before the page's grace does
  };
  const Case cases[] = {{"cancelGeneration", "cancelGeneration", false},
                        {"cancel", "cancel", false},
                        {"page closed, read after its grace", nullptr, false},
                        {"page closed, read within its grace", nullptr, true}};
  std::uint64_t client = 1;
  // Client 1 is tied to a machine user, so that the later pages registered for the same user land
  // in the same scope, as the check below asserts.
  impl().register_machine_user(impl().sessions.at(1), json{{"userId", "alice"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // After a page closes, its client is gone. The next case registers a fresh client for the same
    // user and confirms it shares the scope.
    if (client > 1 && !impl().sessions.count(client)) {
      register_user(client, "alice");
      ASSERT_EQ(impl().sessions.at(client).scope, scope);
    }
    // Uploads a small G-code file so the scope holds a "gcode" task file, whose survival shows the
    // generation never replaced it.
    binary(client, "\x01G1 X1 F100\n");
    ASSERT_TRUE(impl().files.count(scope) && impl().files.at(scope).count("gcode")) << last(client).dump();
    const std::size_t submitted = service.requests.size();
    {
      WorkerHold hold;
      ASSERT_TRUE(hold_worker(hold, scope));
      handle(binary_event(client, frame(0, json{{"fileId", "logo"}}, kSvg)));
      if (c.action != nullptr) {
        // Either cancel action is answered with success and operation "toolpath.cancel", even
        // though the generation it ends is still being read.
        request(client, json{{"action", c.action}});
        const json answer = outbound.of_type(client, "OTHER").back();
        EXPECT_EQ(answer.value("status", ""), "success") << answer.dump();
        EXPECT_EQ(answer["data"].value("operation", ""), "toolpath.cancel");
      } else {
        // The page closes while its input is on the worker. Advancing 16 seconds before the read
        // ends takes the page past its grace.
        close_from_client(client);
        tick();
        if (!c.read_within_grace) {
          advance(std::chrono::seconds(16));
          tick();
        }
      }
      hold.release();
      while (!impl().batch_at_rest()) impl().poll_batch_work(now());
    }
    // When the read ends within the grace, the generation begins and is submitted. Only when the
    // grace runs out is it cancelled on the service. It is erased afterwards so the next case
    // starts clean.
    if (c.read_within_grace) {
      ASSERT_TRUE(impl().generations.count(scope));
      const std::uint64_t id = impl().generations.at(scope).id;
      advance(std::chrono::seconds(16));
      tick();
      EXPECT_EQ(service.cancelled.back(), id);
      impl().generations.erase(scope);
      continue;
    }
    // In the remaining cases nothing reached the service and no generation runs. After a cancel
    // the page is still open and its gcode file is still there.
    EXPECT_EQ(service.requests.size(), submitted);
    EXPECT_FALSE(impl().generations.count(scope) && impl().generations.at(scope).running);
    if (c.action != nullptr) {
      EXPECT_TRUE(impl().files.count(scope) && impl().files.at(scope).count("gcode"));
    } else {
      // The closed page's client cannot be reused, so the next case moves to a new client number.
      ++client;
    }
  }
}

// A result's files are checked and written on the file worker, and checked
// again when taken: a result whose generation was cancelled, or taken once
// a job started, keeps none of its files; with nothing meanwhile the
// generation completes with them.
TEST_F(Generations, AResultIsWrittenOnTheWorkerAndDroppedWhenItsGenerationEnded) {
  struct Case {
    const char* name;
    std::function<void(Impl::Generation&)> meanwhile;
    std::string error;  // empty: the files are kept
  };
  // The case that keeps its files is last. The count of .gc files in the shared task folder can
  // then be 0 for the dropped cases and exactly 1 at the end.
  const Case cases[] = {
      {"its generation was cancelled",
       [&](Impl::Generation& g) { impl().generation_failed(scope, g, "Cancelled"); }, "Cancelled"},
      {"a job started",
       [&](Impl::Generation&) {
         Impl::Job job;
         job.running = true;
         impl().job = job;
       },
       "Machine became active before generation completed; generate again after machining stops"},
      {"nothing meanwhile", [](Impl::Generation&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A firstToolDiameter skips the laser summary, so the only worker work is checking and writing
    // the result.
    Impl::Generation& g = start(json{{"firstToolDiameter", 3}});
    {
      WorkerHold hold;
      ASSERT_TRUE(hold_worker(hold, scope));
      service.events.push_back(driver::ToolpathEvent{
          g.id, driver::kToolpathSucceeded, 100, "", {{1, "gcode", kBody, ""}}, "", ""});
      // The success event is seen on this tick, but its files are being written on the held
      // worker. The generation still runs and the scope has no file yet.
      tick();
      EXPECT_TRUE(g.running);
      EXPECT_TRUE(!impl().files.count(scope) || impl().files.at(scope).empty());
      c.meanwhile(g);
      hold.release();
      // Only the step that takes the worker's results: a tick would end the
      // hand-made job.
      while (!impl().batch_at_rest()) impl().poll_batch_work(now());
    }
    // Reset after taking the results, so the next case's `start` is not refused for an active
    // machine.
    impl().job.reset();
    EXPECT_FALSE(g.running);
    EXPECT_EQ(g.error, c.error);
    const bool kept = c.error.empty();
    // The roughing file is registered for the scope only when the result was kept.
    EXPECT_EQ(impl().files.count(scope) && impl().files.at(scope).count("roughing"), kept);
    std::size_t written = 0;
    // Counts the .gc files actually on disk, so a dropped result must also have removed what it
    // wrote.
    if (std::filesystem::exists(impl().task_folder)) {
      for (const auto& entry : std::filesystem::directory_iterator(impl().task_folder))
        written += entry.path().extension() == ".gc" ? 1 : 0;
    }
    EXPECT_EQ(written, kept ? 1u : 0u);
  }
}

// The result of a generation that was cancelled while its files were
// written, with a newer generation of the scope begun meanwhile, is not
// taken as the newer one's: its files go, the newer one runs on without
// files.
TEST_F(Generations, AResultOfACancelledGenerationIsNotANewerOnes) {
  // A cutter diameter keeps the laser summary out, so the held worker work is only the result's
  // write.
  const std::uint64_t old_id = start(json{{"firstToolDiameter", 3}}).id;
  {
    WorkerHold hold;
    ASSERT_TRUE(hold_worker(hold, scope));
    service.events.push_back(driver::ToolpathEvent{
        old_id, driver::kToolpathSucceeded, 100, "", {{1, "gcode", kBody, ""}}, "", ""});
    tick();
    // The cancel ends the old generation on the loop while its result is still being written on
    // the worker.
    request(1, json{{"action", "cancelGeneration"}});
    EXPECT_FALSE(impl().generations.at(scope).running);
    // A hand-made generation with a different id replaces the scope's entry. The result taken
    // afterwards must be matched by id, not by scope.
    Impl::Generation newer;
    newer.id = old_id + 10;
    newer.running = true;
    newer.kind = "svg";
    impl().generations[scope] = newer;
    hold.release();
    while (!impl().batch_at_rest()) impl().poll_batch_work(now());
  }
  const Impl::Generation& g = impl().generations.at(scope);
  EXPECT_EQ(g.id, old_id + 10);
  EXPECT_TRUE(g.running);
  EXPECT_TRUE(!impl().files.count(scope) || impl().files.at(scope).empty());
  // The old result's file is removed on the worker.
  EXPECT_TRUE(tick_until([&] {
    if (!impl().batch_work.idle() || !std::filesystem::exists(impl().task_folder))
      return impl().batch_work.idle();
    for (const auto& entry : std::filesystem::directory_iterator(impl().task_folder))
      if (entry.path().extension() == ".gc") return false;
    return true;
  }));
}

TEST_F(Generations, ResultValidationOrder) {
  // Builds an output from its cutter, file type, G-code text and optional inlay side.
  const auto out = [](int tool, std::string type, std::string gcode, std::string side = "") {
    return ToolpathOutput{tool, std::move(type), std::move(gcode), std::move(side)};
  };
  const std::string g = "G1 X1\n";
  struct Case {
    std::string name;
    json config;
    std::vector<ToolpathOutput> outputs;
    std::string message;
  };
  const json inlay = {{"operation", "v_inlay"}, {"inlaySide", "both"}};
  // Each case breaks the earliest rule that reports it. "tool 0 before its side" shows that the
  // cutter identity is checked before the side. Counts are one or two outputs, or four for a
  // paired inlay. Tool 1 pairs with "gcode" or "roughing", tool 2 with "finishing", and an inlay
  // may not use "gcode". "*" accepts any error text.
  const std::vector<Case> cases = {
      {"none", {}, {}, "Invalid number of toolpath outputs"},
      {"three",
       {},
       {out(1, "gcode", g), out(2, "gcode", g), out(1, "gcode", g)},
       "Invalid number of toolpath outputs"},
      {"inlay of three",
       inlay,
       {out(1, "roughing", g, "male"), out(2, "finishing", g, "male"), out(1, "roughing", g, "female")},
       "Invalid number of toolpath outputs"},
      {"tool 0 before its side",
       {},
       {out(0, "bogus", g, "male")},
       "Toolpath output has invalid cutter identity"},
      {"tool 3", {}, {out(3, "gcode", g)}, "Toolpath output has invalid cutter identity"},
      {"side outside an inlay",
       {},
       {out(1, "roughing", g, "male")},
       "Toolpath output has invalid inlay side"},
      {"type against tool",
       {},
       {out(1, "finishing", g)},
       "Toolpath fileType disagrees with its cutter identity"},
      {"inlay gcode type",
       inlay,
       {out(1, "gcode", g, "male"), out(2, "finishing", g, "male"), out(1, "roughing", g, "female"),
        out(2, "finishing", g, "female")},
       "Toolpath fileType disagrees with its cutter identity"},
      {"duplicate",
       {},
       {out(1, "gcode", g), out(1, "roughing", g)},
       "Duplicate cutter identity in toolpath outputs"},
      {"invalid UTF-8", {}, {out(1, "gcode", "G1 X1 ; \xFF\n")}, "Generated G-code is not valid UTF-8"},
      {"empty", {}, {out(1, "gcode", "")}, "Empty G-code output"},
      {"firmware line",
       {},
       {out(1, "gcode", "G1 X1\n$H\n")},
       "Cloud machining body contains firmware control commands"},
      {"magazine without slots",
       {{"toolMagazine", json::object()}},
       {out(1, "gcode", g), out(2, "gcode", g)},
       "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.config);
    // A file the scope already had. It must be the only entry left after each failure, showing a
    // failed result replaces nothing.
    impl().files[scope]["gcode"].set_text("kept");
    succeed(c.outputs);
    const auto& generation = impl().generations.at(scope);
    EXPECT_FALSE(generation.running);
    if (c.message != "*") {
      EXPECT_EQ(generation.error, c.message);
    } else {
      EXPECT_FALSE(generation.error.empty());
    }
    // Nothing saved, the scope's files untouched.
    EXPECT_EQ(impl().files.at(scope).size(), 1u);
    // The task folder is either absent or empty, so no output of a failed result was left on disk.
    EXPECT_FALSE(std::filesystem::exists(tasks.path() / "tasks") &&
                 !std::filesystem::is_empty(tasks.path() / "tasks"));
    // Erased so the next case starts with only its own "kept" file.
    impl().files.erase(scope);
  }
  // A "$" inside a line is not a firmware line.
  start();
  // The "$H" sits after ";" in a comment, not at the start of a line. A single tool-2 "gcode"
  // output is saved under "finishing".
  succeed({out(2, "gcode", "G1 X1 ; $H\n")});
  EXPECT_EQ(impl().generations.at(scope).error, "");
  EXPECT_TRUE(impl().files.at(scope).count("finishing"));
}

TEST_F(Generations, TwoOutputsAreSavedFinishingFirstWithHeadersAndAnnounced) {
  ASSERT_TRUE(authenticate(2));
  // The diameters 3.175 and 1 appear in the headers as "3.175mm" and "1.0mm".
  Impl::Generation& g = start(json{{"firstToolDiameter", 3.175}, {"secondToolDiameter", 1}});
  g.trace = json{{"traceId", g.trace_id}, {"detail", "text"}};
  // Finishing is written first and takes counter `before` + 1; roughing takes `before` + 2.
  const std::uint64_t before = impl().task_counter;
  outbound.clear();
  succeed({{1, "roughing", kBody, ""}, {2, "finishing", kBody + "M5\n", ""}});
  ASSERT_EQ(g.error, "");
  EXPECT_EQ(g.progress, 100.0);
  EXPECT_FALSE(g.running);
  // The publish time is added to the trace's detail as an integer.
  EXPECT_TRUE(g.trace["detail"]["driverPublishMs"].is_number_integer());
  EXPECT_EQ(g.outputs,
            (std::vector<std::pair<std::int32_t, std::string>>{{1, "roughing"}, {2, "finishing"}}));

  const auto& files = impl().files.at(scope);
  EXPECT_EQ(files.at("finishing").path.filename(), task_name(before + 1));
  EXPECT_EQ(files.at("roughing").path.filename(), task_name(before + 2));
  // After a two-cutter result the roughing file is the scope's active type.
  EXPECT_EQ(impl().active_file_types.at(scope), "roughing");
  for (const auto& [name, file] : files) {
    std::ifstream in(file.path, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, file.text());
    // The recorded size matches the bytes on disk, including the header line.
    EXPECT_EQ(file.size, stored.size());
    EXPECT_EQ(file.source, "generated");
    EXPECT_EQ(stored.rfind("; JOB:{", 0), 0u);
    const auto header = json::parse(stored.substr(6, stored.find('\n') - 6));
    EXPECT_EQ(header["tool"], name == "finishing" ? "1.0mm" : "3.175mm");
    EXPECT_EQ(stored.substr(stored.find('\n') + 1), name == "finishing" ? kBody + "M5\n" : kBody);
    // Generated files are readable and writable by their owner only.
    EXPECT_EQ(std::filesystem::status(file.path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  for (std::uint64_t client : {1u, 2u}) {
    const auto messages = outbound.messages(client);
    // Each page gets the completed stage, then one saved message per file in write order:
    // finishing, then roughing.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]["type"], "CNC_STAGE");
    EXPECT_EQ(messages[0]["data"]["stage"], "complete");
    EXPECT_EQ(messages[0]["data"]["terminal"], true);
    EXPECT_EQ(messages[0]["data"]["progress"], 100.0);
    EXPECT_EQ(messages[1]["data"],
              json({{"fileId", "logo"}, {"fileType", "finishing"}, {"fileName", task_name(before + 1)}}));
    EXPECT_EQ(messages[2]["data"]["fileType"], "roughing");
    EXPECT_EQ(messages[2]["code"], "23000001");
    // Frames: [4]["logo"][cutter][text], roughing then finishing.
    const auto frames = binaries(client);
    ASSERT_EQ(frames.size(), 2u);
    // The frame opens with the fileId's length (4 for "logo"), the fileId and the cutter number,
    // then the whole stored text with its header. The frames are sent roughing first, the reverse
    // of the save order.
    EXPECT_EQ(frames[0], std::string("\x04logo\x01", 6) + files.at("roughing").text());
    EXPECT_EQ(frames[1], std::string("\x04logo\x02", 6) + files.at("finishing").text());
  }

  // A session that joins later receives the same stage event and frames.
  outbound.clear();
  // A page joining the scope later is replayed the completed stage and both frames.
  ASSERT_TRUE(authenticate(3));
  EXPECT_EQ(outbound.of_type(3, "CNC_STAGE").size(), 1u);
  EXPECT_EQ(binaries(3).size(), 2u);
  // Once an output's file is replaced, its frame is no longer sent.
  impl().files.at(scope).erase("finishing");
  outbound.clear();
  impl().replay_generation(3, scope);
  EXPECT_EQ(outbound.of_type(3, "CNC_STAGE").size(), 1u);
  EXPECT_EQ(binaries(3).size(), 1u);
}

TEST_F(Generations, ToolMagazineWrapsBothCuttersIntoOneFile) {
  // With both slots given as strings, the two "gcode" outputs are combined into one roughing file.
  // There is one frame, with cutter 1, and one saved message.
  start(json{{"toolMagazine", {{"firstToolSlot", "5"}, {"secondToolSlot", "6"}}}});
  outbound.clear();
  succeed({{1, "gcode", kBody, ""}, {2, "gcode", kBody, ""}});
  const auto& g = impl().generations.at(scope);
  ASSERT_EQ(g.error, "");
  EXPECT_EQ(g.outputs, (std::vector<std::pair<std::int32_t, std::string>>{{1, "roughing"}}));
  ASSERT_EQ(impl().files.at(scope).size(), 1u);
  const auto frames = binaries(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].substr(0, 6), std::string("\x04logo\x01", 6));
  EXPECT_EQ(outbound.of_type(1, "GCODE_FILE_SAVED").size(), 1u);
}

TEST_F(Generations, PairedInlaySavesFourFilesAndAManifest) {
  start(json{{"operation", "v_inlay"}, {"inlaySide", "both"}, {"fileId", "x"}});
  // A paired inlay clears the scope's active file type even when one was set.
  impl().active_file_types[scope] = "gcode";
  outbound.clear();
  succeed({{1, "roughing", kBody, "male"},
           {2, "finishing", kBody, "male"},
           {1, "roughing", kBody, "female"},
           {2, "finishing", kBody, "female"}});
  ASSERT_EQ(impl().generations.at(scope).error, "");
  EXPECT_EQ(impl().files.at(scope).size(), 4u);
  EXPECT_FALSE(impl().active_file_types.count(scope));
  // An inlay announces its files only through the stage event's `outputs` manifest, not through
  // saved messages.
  EXPECT_TRUE(outbound.of_type(1, "GCODE_FILE_SAVED").empty());
  const auto stage = outbound.of_type(1, "CNC_STAGE");
  ASSERT_EQ(stage.size(), 1u);
  const auto& manifest = stage[0]["data"]["outputs"];
  ASSERT_EQ(manifest.size(), 4u);
  // The manifest lists female outputs first. Tool 1 is named "flat" and tool 2 "v", for example
  // "female-flat.nc", and each entry carries its file's size.
  EXPECT_EQ(manifest[0], json({{"side", "female"},
                               {"toolId", 1},
                               {"bytes", impl().files.at(scope).at("female/roughing").size},
                               {"fileName", "female-flat.nc"}}));
  EXPECT_EQ(manifest[1]["fileName"], "female-v.nc");
  EXPECT_EQ(manifest[3]["fileName"], "male-v.nc");
  const auto frames = binaries(1);
  ASSERT_EQ(frames.size(), 4u);
  // The four frames follow the manifest's fixed order. Each opens with the same eight bytes every
  // time, compared exactly.
  const std::vector<std::string> openings = {
      std::string("\x04logo\x00\x01\x01", 8), std::string("\x04logo\x00\x01\x02", 8),
      std::string("\x04logo\x00\x02\x01", 8), std::string("\x04logo\x00\x02\x02", 8)};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(frames[i].substr(0, 8), openings[i]);
}

TEST_F(Generations, ASaveThatFailsLeavesNoFileAndTheOldFilesInPlace) {
  start();
  const std::uint64_t before = impl().task_counter;
  // Something already holds the second name.
  std::filesystem::create_directories(tasks.path() / "tasks");
  // A foreign file already holds roughing's name, `before` + 2. Finishing is written first under
  // `before` + 1, so the failure comes after one file exists.
  std::ofstream(tasks.path() / "tasks" / task_name(before + 2)) << "someone else's";
  impl().files[scope]["gcode"].set_text("kept");
  succeed({{1, "roughing", kBody, ""}, {2, "finishing", kBody, ""}});
  const auto& g = impl().generations.at(scope);
  EXPECT_EQ(g.error, "Generated task path already exists");
  EXPECT_TRUE(g.outputs.empty());
  // The finishing file that was already written is removed. The foreign file is left alone, and
  // the scope keeps its old "kept" text.
  EXPECT_FALSE(std::filesystem::exists(tasks.path() / "tasks" / task_name(before + 1)));
  EXPECT_TRUE(std::filesystem::exists(tasks.path() / "tasks" / task_name(before + 2)));
  EXPECT_EQ(impl().files.at(scope).at("gcode").text(), "kept");
  // A failed generation replays as its error only.
  outbound.clear();
  // A failed generation replays as one message carrying its error and trace id, with no frames.
  impl().replay_generation(1, scope);
  const auto messages = outbound.messages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["message"], "Generated task path already exists (traceId: " + g.trace_id + ")");
  EXPECT_TRUE(binaries(1).empty());
}

// A generated output that cannot be created and one that cannot be written
// are told apart by the step that failed, whatever the error number.
TEST_F(Generations, SaveFailuresNameTheStepThatFailed) {
  const struct {
    std::errc error;
    const char* what;
    const char* message;
  } cases[] = {
      {std::errc::file_exists, "Cannot create file", "Generated task path already exists"},
      {std::errc::no_space_on_device, "Cannot create file", "Cannot create generated task file"},
      {std::errc::io_error, "Cannot create file", "Cannot create generated task file"},
      {std::errc::permission_denied, "Cannot create file", "Cannot create generated task file"},
      {std::errc::no_space_on_device, "Cannot write file", "Cannot save generated task file"},
      {std::errc::file_too_large, "Cannot write file", "Cannot save generated task file"},
      {std::errc::operation_not_permitted, "Cannot write file", "Cannot save generated task file"},
      {std::errc::bad_file_descriptor, "Cannot write file", "Cannot save generated task file"},
  };
  for (const auto& c : cases) {
    // The message is chosen by the step named in the text, "Cannot create file" or "Cannot write
    // file", not by the error code. The only exception is file_exists on create, which reports
    // that the path already exists; no_space_on_device gives a different message at each step.
    const std::system_error failure(std::make_error_code(c.error), std::string(c.what) + " /tasks/x.gc");
    SCOPED_TRACE(failure.what());
    EXPECT_STREQ(driver::generated_file_failure(failure), c.message);
  }
  // A real write that stops part-way leaves no file behind.
  std::filesystem::path written;
  {
    // Caps the size a file may reach at 16 bytes, so writing 64 bytes fails part way through.
    const FileSizeLimit limit(16);
    EXPECT_EQ(driver::testing::refusal<std::runtime_error>([&] {
                written =
                    impl().save_generated_file(impl().task_folder, "gcode-partial.gc", std::string(64, 'G'));
              }),
              "Cannot save generated task file");
  }
  // The assignment never happens because the save throws, so `written` stays empty. The partly
  // written file is removed as well.
  EXPECT_TRUE(written.empty());
  EXPECT_FALSE(std::filesystem::exists(impl().task_folder / "gcode-partial.gc"));
}

TEST_F(Generations, ResultsBeyondTheTaskStorageLimitFailAndWriteNothing) {
  start();
  const std::uint64_t before = impl().task_counter;
  Impl::File held;
  // Another scope holds a task file 100 bytes short of the limit. Each `kBody` is 55 bytes, so the
  // two outputs need at least 110 bytes, over the 100 left even before their headers.
  held.lease = impl().keep_task_file(tasks.path() / "tasks" / "held.gc", Impl::kMaxTaskFileBytes - 100);
  impl().files["@plintera/token/other"]["gcode"] = held;
  impl().files[scope]["gcode"].set_text("kept");
  succeed({{1, "roughing", kBody, ""}, {2, "finishing", kBody, ""}});
  // The limit is checked before anything is written: no file is created, and the scope keeps its
  // old file.
  EXPECT_EQ(impl().generations.at(scope).error, "Task file storage limit of 512 MiB reached");
  EXPECT_FALSE(std::filesystem::exists(tasks.path() / "tasks" / task_name(before + 1)));
  EXPECT_EQ(impl().files.at(scope).at("gcode").text(), "kept");
}

TEST_F(Generations, OutputFrameCarriesAFileIdOfUpToTwoHundredFiftyFiveBytes) {
  // Both ends of the fileId range, 1 and 255 bytes, fit the single length byte at the start of the
  // frame.
  for (const std::size_t length : {std::size_t{1}, std::size_t{255}}) {
    SCOPED_TRACE(length);
    json config = {{"fileId", std::string(length, 'i')}};
    // `start` is not used because it forces fileId "logo"; taking the file work here begins the
    // generation.
    handle(binary_event(1, frame(0, config, kSvg)));
    take_file_work();
    outbound.clear();
    succeed({{2, "gcode", kBody, ""}});
    const auto frames = binaries(1);
    ASSERT_EQ(frames.size(), 1u);
    // The first byte is the fileId's length. It is followed by the id itself and then the cutter
    // number, 2 for a tool-2 output.
    EXPECT_EQ(static_cast<unsigned char>(frames[0][0]), length);
    EXPECT_EQ(frames[0].substr(1, length), std::string(length, 'i'));
    EXPECT_EQ(frames[0][1 + length], '\x02');
  }
}

// The whole road over loopback: a chunked SVG through the gateway to the
// toolpath client and the fake toolpath service, its stages, the output
// frame and the saved task file.
class GenerationEndToEnd : public GatewayFixture {};

TEST_F(GenerationEndToEnd, ChunkedSvgBecomesASavedTaskFileAndAnOutputFrame) {
  PythonServer fake_service(plintera::testing::source_path("tests/toolpath/fake_toolpath_service.py"), {});
  // The service client points at the local Python service on the port it opened; the other two
  // arguments are left empty.
  driver::ToolpathService service("http://127.0.0.1:" + std::to_string(fake_service.port()) + "/reserve", "",
                                  "");
  toolpath = &service;
  ASSERT_TRUE(authenticate(1));
  const std::string scope = impl().sessions.at(1).scope;

  // Padding with 3000 newlines makes the SVG long enough for three chunks. With `part` = size / 3
  // + 1 the three pieces cover every byte, and the last one is shorter.
  const std::string svg = kSvg + std::string(3000, '\n');
  const std::size_t part = svg.size() / 3 + 1;
  // The chunks are sent out of order (0, 2, 1), so the upload is put together by `chunkIndex`, not
  // by arrival.
  for (std::uint64_t index : {0u, 2u, 1u}) {
    const json metadata = {{"fileId", "logo.svg"},
                           {"chunkIndex", index},
                           {"totalChunks", 3},
                           {"toolConfig", {{"fileId", "logo.svg"}, {"operation", "profile"}}}};
    binary(1, frame(2, metadata, svg.substr(index * part, part)));
  }
  // One progress message per chunk. After the third the generation exists, before any tick.
  ASSERT_EQ(outbound.of_type(1, "FILE_UPLOAD_PROGRESS").size(), 3u);
  ASSERT_TRUE(impl().generations.count(scope));
  // Waits for the saved message, or for the generation to stop running, so a failure is reported
  // through its error below instead of a timeout.
  ASSERT_TRUE(tick_until([&] {
    return !outbound.of_type(1, "GCODE_FILE_SAVED").empty() || !impl().generations.at(scope).running;
  }));
  const auto& generation = impl().generations.at(scope);
  ASSERT_EQ(generation.error, "");

  const auto stages = outbound.of_type(1, "CNC_STAGE");
  ASSERT_GE(stages.size(), 2u);
  EXPECT_EQ(stages.front()["data"]["stage"], "generation");
  EXPECT_EQ(stages.back()["data"]["stage"], "complete");
  // The completed stage carries the trace id first given in the upload progress, so one id follows
  // the request end to end.
  EXPECT_EQ(stages.back()["data"]["traceId"],
            outbound.of_type(1, "FILE_UPLOAD_PROGRESS")[0]["data"]["traceId"]);
  const auto saved = outbound.of_type(1, "GCODE_FILE_SAVED");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["data"]["fileType"], "roughing");

  const auto& file = impl().files.at(scope).at("roughing");
  EXPECT_EQ(saved[0]["data"]["fileName"], file.path.filename().string());
  std::ifstream in(file.path, std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string expected_body;
  // The body the local service returns: 1000 identical lines, the only content after the header
  // line.
  for (int i = 0; i < 1000; ++i) expected_body += "G1 X1 Y1 F600\n";
  EXPECT_EQ(stored.substr(stored.find('\n') + 1), expected_body);
  EXPECT_EQ(stored.rfind("; JOB:{", 0), 0u);

  std::vector<std::string> frames;
  for (const auto& r : outbound.records)
    if (r.client == 1 && r.kind == OutboundRecord::Kind::binary) frames.push_back(r.payload);
  ASSERT_EQ(frames.size(), 1u);
  // The frame opens with 8, the length of "logo.svg", then the id and cutter 1, followed by the
  // stored file byte for byte.
  EXPECT_EQ(frames[0], std::string("\x08logo.svg\x01", 10) + stored);
}

}  // namespace
}  // namespace plintera::testing
