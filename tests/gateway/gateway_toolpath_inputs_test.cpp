// Toolpath input frames from the browser: the frame reader's refusals, the
// chunk position rules, the reassembly of chunked inputs in index order and
// the limits on what the gateway holds for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/toolpath_input_frame.h"
#include "gateway_fixture.h"
#include "toolpath_frames.h"

namespace plintera::testing {
namespace {

using json = nlohmann::json;
using Impl = driver::DriverWebSocketGateway::Impl;

// The tests cut this document at fixed character offsets (0–10–20 or 0–5–10–15) and expect the
// joined input to equal it exactly, so any change to its text keeps those offsets meaningful only
// while it stays longer than 20 characters.
const std::string kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg"><path d="M0 0L1 1"/></svg>)";

std::string frame(int kind, const std::string& metadata, const std::string& payload) {
  return toolpath_frame(kind, metadata, payload);
}

// Puts the chunk members at the top level and a separate toolConfig object inside. For chunked
// inputs only that inner object reaches the service, dumped with sorted keys. A single frame
// forwards the whole metadata instead.
json chunk_meta(const std::string& file_id, std::uint64_t index, std::uint64_t total) {
  return json{{"fileId", file_id},
              {"chunkIndex", index},
              {"totalChunks", total},
              {"toolConfig", {{"fileId", file_id}, {"feedRate", 800}}}};
}

// Each case is compared against the thrown text as a whole, so a reworded message in the reader
// breaks this test as surely as a changed rule.
TEST(ToolpathInputFrame, RefusesBrokenFramesWithTheirTexts) {
  // Thirty-three nested arrays, one level more than the 32 the reader allows, so the depth check
  // refuses the text before any JSON parse is attempted.
  const std::string deep = std::string(33, '[') + std::string(33, ']');
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // The hand-written byte strings put the kind in the leading byte. A frame of two bytes is too
  // short for the header, and a length field claiming more metadata than follows is refused like a
  // zero length.
  const std::vector<Case> cases = {
      {"two bytes", std::string("\x02\x00", 2), "Invalid toolpath binary frame length"},
      {"metadata length 0", frame(2, "", "abc"), "Invalid toolpath metadata length"},
      {"metadata beyond the frame", std::string("\x02\x00\x09{}", 5), "Invalid toolpath metadata length"},
      {"nesting", frame(2, deep, "x"), "JSON nesting exceeds 32 levels"},
      {"unbalanced", frame(2, "]", "x"), "Unbalanced JSON"},
      {"one chunk member", frame(2, R"({"fileId":"a","chunkIndex":0})", "x"),
       "Both chunkIndex and totalChunks are required for chunked uploads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // what_of gives the text of whatever the call throws, so a case that wrongly passes shows up
    // as an empty string against the expected message.
    EXPECT_EQ(what_of([&] { driver::parse_toolpath_input_frame(c.bytes); }), c.message);
  }
  // Not JSON: the parser's own error.
  EXPECT_THROW(driver::parse_toolpath_input_frame(frame(2, "<svg>", "x")), json::parse_error);

  // These three calls show that the kind decides whether a frame is chunked, not its metadata.
  // Kind 2 is chunked even with "{}", while kind 0 carrying chunkIndex/totalChunks is still a
  // single frame.
  const std::string bytes = frame(3, R"({"fileId":"a"})", "solid");
  const auto parsed = driver::parse_toolpath_input_frame(bytes);
  EXPECT_EQ(parsed.kind, 3);
  EXPECT_EQ(parsed.payload, "solid");
  EXPECT_FALSE(driver::chunked_toolpath_frame(parsed));
  const std::string chunk = frame(2, "{}", "x");
  EXPECT_TRUE(driver::chunked_toolpath_frame(driver::parse_toolpath_input_frame(chunk)));
  const std::string single = frame(0, chunk_meta("a", 0, 2).dump(), "x");
  EXPECT_FALSE(driver::chunked_toolpath_frame(driver::parse_toolpath_input_frame(single)));
}

TEST(ToolpathInputFrame, ChunkPositionRules) {
  struct Case {
    json metadata;
    std::string message;  // empty: accepted
  };
  // One text covers every numeric range fault: a total of 0 or above 256, an index at or past the
  // total, a negative index, or a fractional one. A non-numeric index gets its own text, so the
  // type is checked before the range.
  const std::string range = "Invalid chunkIndex/totalChunks (maximum 256 chunks)";
  const std::string flags = "Chunk boundary flags disagree with chunkIndex";
  const std::vector<Case> cases = {
      {{{"chunkIndex", 255}, {"totalChunks", 256}}, ""},
      {{{"chunkIndex", 0}, {"totalChunks", 257}}, range},
      {{{"chunkIndex", 0}, {"totalChunks", 0}}, range},
      {{{"chunkIndex", 1.5}, {"totalChunks", 4}}, range},
      {{{"chunkIndex", 4}, {"totalChunks", 4}}, range},
      {{{"chunkIndex", -1}, {"totalChunks", 4}}, range},
      {{{"chunkIndex", "0"}, {"totalChunks", 4}}, "Invalid chunkIndex"},
      {{{"totalChunks", 4}}, "Missing chunkIndex"},
      {{{"chunkIndex", 0}, {"totalChunks", 2}, {"isFirst", true}, {"isLast", false}}, ""},
      {{{"chunkIndex", 1}, {"totalChunks", 2}, {"isFirst", true}}, flags},
      {{{"chunkIndex", 0}, {"totalChunks", 2}, {"isLast", true}}, flags},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata.dump());
    EXPECT_EQ(what_of([&] { driver::read_toolpath_chunk_position(c.metadata); }), c.message);
  }
  // A flag that is present but not boolean is not turned into a message. The json library's own
  // type_error escapes instead.
  EXPECT_THROW(
      driver::read_toolpath_chunk_position(json{{"chunkIndex", 0}, {"totalChunks", 2}, {"isFirst", 1}}),
      json::type_error);
}

class ToolpathInputs : public GatewayFixture {
 protected:
  // The recording service is assigned before session 1 authenticates, the same order the
  // unconfigured fixture's second test keeps.
  void SetUp() override {
    toolpath = &service;
    ASSERT_TRUE(authenticate(1));
    // The key under which the gateway files this session's assembly. Tests reach impl().assemblies
    // through it, and the slot test shows two sessions of one token sharing it.
    scope = impl().sessions.at(1).scope;
  }
  // Kind 2 is the chunked SVG route, answered under DEVICE_CONTROL_HANDLE_SVG. Kind 4 yields an
  // "stl" request, and refusals for kind 3 arrive under the STL answer type.
  void send_chunk(const std::string& file_id, std::uint64_t index, std::uint64_t total,
                  const std::string& payload, int kind = 2) {
    binary(1, frame(kind, chunk_meta(file_id, index, total).dump(), payload));
  }
  std::vector<json> progress() const { return outbound.of_type(1, "FILE_UPLOAD_PROGRESS"); }
  std::vector<json> errors(const std::string& type = "DEVICE_CONTROL_HANDLE_SVG") const {
    return outbound.of_type(1, type);
  }

  RecordingToolpath service;
  std::string scope;
};

TEST_F(ToolpathInputs, ChunksOutOfOrderAreJoinedInIndexOrderWithProgress) {
  send_chunk("logo", 0, 3, kSvg.substr(0, 10));
  // Index 2 arrives before index 1, so it must be held aside. No request may start until the gap
  // at index 1 closes.
  send_chunk("logo", 2, 3, kSvg.substr(20));
  EXPECT_TRUE(service.requests.empty());
  send_chunk("logo", 1, 3, kSvg.substr(10, 10));
  ASSERT_EQ(service.requests.size(), 1u);
  const auto& request = service.requests.front();
  EXPECT_EQ(request.input, kSvg);
  EXPECT_EQ(request.kind, "svg");
  EXPECT_EQ(request.file_id, "logo");
  EXPECT_EQ(request.user_token, "token-a");
  EXPECT_EQ(request.tool_config, R"({"feedRate":800,"fileId":"logo"})");
  // A completed assembly is dropped from the table once its request is made.
  EXPECT_FALSE(impl().assemblies.count(scope));

  const auto answers = progress();
  ASSERT_EQ(answers.size(), 3u);
  // The trace id is minted on the first answer, 32 characters long, and reused by the request and
  // the stage message. This ties every answer of one input together.
  const std::string trace = answers[0]["data"]["traceId"];
  EXPECT_EQ(trace.size(), 32u);
  EXPECT_EQ(request.trace_id, trace);
  // "chunk" is the index plus one, while progress counts chunks held. After index 2 arrives, two
  // of three are held: 2 × 100 / 3 = 66.67.
  EXPECT_EQ(answers[1]["data"]["chunk"], 3);
  EXPECT_DOUBLE_EQ(answers[1]["data"]["progress"].get<double>(), 200.0 / 3);
  EXPECT_EQ(answers[2]["code"], "23040001");
  EXPECT_EQ(answers[2]["status"], "progress");
  EXPECT_EQ(answers[2]["data"]["progress"], 100.0);
  // The generation announces itself after the last progress answer.
  const auto stage = outbound.of_type(1, "CNC_STAGE");
  ASSERT_EQ(stage.size(), 1u);
  EXPECT_EQ(stage[0]["data"]["stage"], "generation");
  EXPECT_EQ(stage[0]["data"]["traceId"], trace);
}

// A chunk that comes early is compared on a repeat like one already in place,
// and both join the input at their index once the gap closes.
TEST_F(ToolpathInputs, RepeatsOfEarlyAndPlacedChunksAreComparedAndJoinedOnce) {
  // Chunk 0 covers 0–5, chunk 3 covers 15 to the end and chunk 2 covers 10–15. Index 1 (bytes
  // 5–10) is left missing so chunks 2 and 3 sit early.
  send_chunk("logo", 0, 4, kSvg.substr(0, 5));
  send_chunk("logo", 3, 4, kSvg.substr(15));
  send_chunk("logo", 2, 4, kSvg.substr(10, 5));
  const struct {
    std::uint64_t index;
    std::string payload;
    const char* error;
  } repeats[] = {
      {3, kSvg.substr(15), nullptr},
      {3, kSvg.substr(15, 3) + "x", "Duplicate chunk has different content"},
      {0, kSvg.substr(0, 5), nullptr},
      {0, kSvg.substr(0, 4) + "x", "Duplicate chunk has different content"},
  };
  for (const auto& repeat : repeats) {
    SCOPED_TRACE(repeat.index);
    const std::size_t errors_before = errors().size();
    send_chunk("logo", repeat.index, 4, repeat.payload);
    EXPECT_EQ(errors().size(), errors_before + (repeat.error != nullptr ? 1 : 0));
    if (repeat.error != nullptr) {
      EXPECT_EQ(errors().back()["message"], repeat.error);
    }
  }
  // Repeats add no bytes: the total is the document minus the five bytes of the still-missing
  // chunk 1.
  EXPECT_EQ(impl().assemblies.at(scope).received_bytes, kSvg.size() - 5);
  EXPECT_TRUE(service.requests.empty());
  send_chunk("logo", 1, 4, kSvg.substr(5, 5));
  ASSERT_EQ(service.requests.size(), 1u);
  EXPECT_EQ(service.requests.front().input, kSvg);
}

// Four toolpath slots serve the whole process. A repeated chunk is answered
// but is no progress, so it cannot keep a slot past the idle limit; and one
// token's inputs take one slot, however many tabs upload.
TEST_F(ToolpathInputs, RepeatedChunksDoNotKeepASlotAndATokenHoldsOne) {
  using namespace std::chrono_literals;
  send_chunk("logo", 0, 3, kSvg.substr(0, 10));
  // Twelve repeats 5 s apart take the clock to exactly 60 s after the only new chunk. Each repeat
  // is answered, but none resets the idle clock.
  for (int i = 0; i < 12; ++i) {
    advance(5s);
    send_chunk("logo", 0, 3, kSvg.substr(0, 10));
    tick();
  }
  EXPECT_EQ(progress().size(), 13u);            // every repeat is answered
  ASSERT_TRUE(impl().assemblies.count(scope));  // 60 s after the only new chunk
  // One nanosecond past 60 s the tick removes the assembly, so the idle limit is exceeded only
  // strictly after 60 s.
  advance(1ns);
  tick();
  EXPECT_FALSE(impl().assemblies.count(scope));
  ASSERT_FALSE(errors().empty());
  // rfind with position 0 tests for a prefix, since the timeout text may carry more after it.
  EXPECT_EQ(errors().back()["message"].get<std::string>().rfind("Chunked toolpath upload timed out", 0), 0u);

  // A new chunk restarts the idle clock.
  send_chunk("logo", 0, 3, kSvg.substr(0, 10));
  // Chunk 1 at 50 s resets the clock, so at 100 s only 50 s have passed since new data and the
  // assembly survives.
  advance(50s);
  send_chunk("logo", 1, 3, kSvg.substr(10, 10));
  advance(50s);
  tick();
  EXPECT_TRUE(impl().assemblies.count(scope));

  // A second tab of the same token starting another input replaces the
  // first: still one slot, and three tokens more find theirs.
  ASSERT_TRUE(authenticate(2, "token-a"));
  // Client 2 uses token-a as client 1 does, so its chunk 0 lands in the same scope and replaces
  // the "logo" assembly instead of taking a second slot.
  binary(2, frame(2, chunk_meta("other", 0, 2).dump(), "<svg"));
  EXPECT_EQ(impl().assemblies.size(), 1u);
  EXPECT_EQ(impl().assemblies.at(scope).file_id, "other");
  // Tokens 3, 4 and 5 take the remaining three slots, bringing the total to four. Token 6 finds
  // none and is refused on its own connection.
  for (std::uint64_t client = 3; client <= 6; ++client) {
    ASSERT_TRUE(authenticate(client, "token-" + std::to_string(client)));
    binary(client, frame(2, chunk_meta("in", 0, 2).dump(), "<svg"));
  }
  EXPECT_EQ(impl().assemblies.size(), 4u);
  const auto refused = outbound.of_type(6, "DEVICE_CONTROL_HANDLE_SVG");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["message"], "Toolpath generation capacity reached");
}

TEST_F(ToolpathInputs, OrderRepeatsAndChangedMetadataAreRefused) {
  // Chunk 1 with no assembly open is refused and nothing is stored, so a later chunk 0 starts
  // fresh.
  send_chunk("logo", 1, 2, "x");
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0]["message"], "Receive chunk 0 before subsequent chunks for this user and fileId");
  EXPECT_FALSE(impl().assemblies.count(scope));

  send_chunk("logo", 0, 2, "<svg>");
  send_chunk("logo", 0, 2, "<svg>");  // identical repeat: answered again, nothing stored twice
  EXPECT_EQ(progress().size(), 2u);
  // The repeat gets a second progress answer with the same 50 (one of two held), and
  // received_bytes stays at the first copy's 5.
  EXPECT_EQ(progress()[1]["data"]["progress"], 50.0);
  EXPECT_EQ(impl().assemblies.at(scope).received_bytes, 5u);
  send_chunk("logo", 0, 2, "<svG>");
  EXPECT_EQ(errors().back()["message"], "Duplicate chunk has different content");
  // Total and kind belong to the input's fixed metadata. A chunk that changes either is refused
  // without being stored, which the count of 1 below confirms.
  send_chunk("logo", 1, 3, "</svg>");  // a lying total
  EXPECT_EQ(errors().back()["message"], "Chunk metadata changed during upload");
  send_chunk("logo", 1, 2, "</svg>", 3);  // another kind
  // The kind-3 chunk is answered under the STL type, because the refusal follows the frame's own
  // kind.
  EXPECT_EQ(errors("DEVICE_CONTROL_HANDLE_STL_DATA").back()["message"],
            "Chunk metadata changed during upload");
  EXPECT_EQ(impl().assemblies.at(scope).chunk_count(), 1u);

  // Flat metadata carries the chunk members in the configuration itself.
  binary(1, frame(2, json{{"fileId", "flat"}, {"chunkIndex", 0}, {"totalChunks", 2}}.dump(), "<svg>"));
  binary(1, frame(2, json{{"fileId", "flat"}, {"chunkIndex", 1}, {"totalChunks", 2}}.dump(), "</svg>"));
  EXPECT_EQ(errors().back()["message"], "Chunk metadata changed during upload");
  EXPECT_TRUE(service.requests.empty());

  // A chunk 0 of another input replaces the unfinished one silently.
  send_chunk("other", 0, 2, "<svg>");
  EXPECT_EQ(impl().assemblies.at(scope).file_id, "other");
  // Kind 2 without chunk members.
  binary(1, frame(2, json{{"fileId", "x"}}.dump(), "<svg/>"));
  EXPECT_EQ(errors().back()["message"], "Missing chunkIndex");
}

TEST_F(ToolpathInputs, SingleFramesAndOneChunkInputsStartAtOnce) {
  send_chunk("logo", 0, 2, "<svg>");
  // Kind 0 ignores its chunk members and replaces the unfinished assembly.
  binary(1, frame(0, chunk_meta("logo", 0, 2).dump(), kSvg));
  EXPECT_FALSE(impl().assemblies.count(scope));
  ASSERT_EQ(service.requests.size(), 1u);
  EXPECT_EQ(
      service.requests[0].tool_config,
      R"({"chunkIndex":0,"fileId":"logo","toolConfig":{"feedRate":800,"fileId":"logo"},"totalChunks":2})");
  EXPECT_EQ(service.requests[0].trace_id.size(), 32u);

  // Clearing the outbound record leaves only the answers to the STL input for the progress count
  // below.
  outbound.clear();
  // A total of 1 completes on its first chunk, so the request starts without waiting and one
  // answer at 100 follows.
  send_chunk("mesh", 0, 1, "solid x\nendsolid x\n", 4);
  ASSERT_EQ(service.requests.size(), 2u);
  EXPECT_EQ(service.requests[1].kind, "stl");
  const auto answer = progress();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["data"],
            json({{"chunk", 1}, {"fileId", "mesh"}, {"progress", 100.0}, {"totalChunks", 1}}));
  // The first generation was superseded by the second.
  EXPECT_EQ(service.cancelled, std::vector<std::uint64_t>{service.requests[0].id});
}

TEST_F(ToolpathInputs, InputsAreBoundedPerInputAndPerProcess) {
  // The per-input limit: an assembly already near 100 MiB takes no more.
  send_chunk("big", 0, 3, "<svg>");
  // Set to 5 below the per-input limit: a 6-byte chunk would end one byte over and is refused,
  // while the 5-byte chunk that follows fits exactly, so the limit itself is allowed.
  impl().assemblies.at(scope).received_bytes = driver::kMaxToolpathInput - 5;
  send_chunk("big", 1, 3, "123456");
  EXPECT_EQ(errors().back()["message"],
            "Chunked toolpath exceeds its 100 MiB limit or process 1 GiB input quota");
  send_chunk("big", 1, 3, "12345");
  EXPECT_EQ(impl().assemblies.at(scope).chunk_count(), 2u);

  // The process quota counts the assemblies and running generations of
  // other scopes (bookkeeping only: no bytes are held for them here).
  impl().assemblies.at(scope).received_bytes = 10;
  // Totals: 10 here, quota − 600 in another assembly and 585 in a running generation make quota −
  // 5. A 6-byte chunk then reaches quota + 1 and is refused.
  impl().assemblies["@plintera/token/other"].received_bytes = driver::kToolpathInputQuota - 600;
  impl().generations["@plintera/token/third"].running = true;
  impl().generations["@plintera/token/third"].input_bytes = 585;
  send_chunk("big", 2, 3, "123456");
  EXPECT_EQ(errors().back()["message"],
            "Chunked toolpath exceeds its 100 MiB limit or process 1 GiB input quota");
  EXPECT_EQ(impl().assemblies.at(scope).chunk_count(), 2u);
  EXPECT_TRUE(service.requests.empty());

  // A single frame meets the same quota in the generation start.
  binary(1, frame(0, json{{"fileId", "one"}}.dump(), std::string(16, ' ')));
  EXPECT_EQ(errors().back()["message"], "Toolpath input exceeds the process 1 GiB input quota");
}

TEST_F(ToolpathInputs, RefusalsBeforeTheFrameIsRead) {
  // The payload is checked before the chunk members are read.
  binary(1, frame(2, json{{"fileId", "x"}}.dump(), ""));
  EXPECT_EQ(errors().back()["message"], "Empty toolpath upload chunk");
  binary(1, frame(0, json{{"fileId", "x"}}.dump(), ""));
  EXPECT_EQ(errors().back()["message"], "Empty toolpath upload chunk");
  binary(1, frame(0, json{{"fileId", "x"}}.dump(), "\xFF<svg/>"));
  EXPECT_EQ(errors().back()["message"], "SVG is not valid UTF-8");
  // Metadata that parses but is an array is refused as a configuration, so the configuration must
  // be a JSON object.
  binary(1, frame(0, "[1]", "<svg/>"));
  EXPECT_EQ(errors().back()["message"], "Tool configuration must be an object");
  // "{" does not parse. Only the error code is checked for this kind, under the STL answer type.
  binary(1, frame(4, "{", "solid"));
  EXPECT_EQ(errors("DEVICE_CONTROL_HANDLE_STL_DATA").back()["code"], "23230002");
  EXPECT_TRUE(service.requests.empty());
  // None of the refusals above may leave a generation entry behind.
  EXPECT_TRUE(impl().generations.empty());
}

// No toolpath service is assigned here unless a test does so itself.
class ToolpathInputsUnconfigured : public GatewayFixture {};

TEST_F(ToolpathInputsUnconfigured, NeedsTheServiceAndBinaryDelivery) {
  ASSERT_TRUE(authenticate(1));
  binary(1, frame(0, json{{"fileId", "x"}}.dump(), "<svg/>"));
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONTROL_HANDLE_SVG").back()["message"],
            "Toolpath HTTPS service is not configured");
}

TEST_F(ToolpathInputsUnconfigured, NeedsBinaryDelivery) {
  RecordingToolpath service;
  toolpath = &service;
  // The service is present but binary delivery is switched off, so the second configuration check
  // is the one that refuses.
  with_binary = false;
  ASSERT_TRUE(authenticate(1));
  binary(1, frame(3, json{{"fileId", "x"}}.dump(), "solid"));
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONTROL_HANDLE_STL_DATA").back()["message"],
            "Toolpath binary result delivery is not configured");
}

}  // namespace
}  // namespace plintera::testing
