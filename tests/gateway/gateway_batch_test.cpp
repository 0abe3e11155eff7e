// Batch actions end to end through the frame router and the dispatch: the
// upload frame and its refusals, ids and their defaults, the per-scope and
// per-batch capacities, the byte quota of stored batch files, the merge and
// its refusals, the merged file in the task folder (removed when its write
// fails), the merged G-code frame, scope separation, and the merged file
// carved on the fake device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gcode/prepared_program.h"
#include "job_fixture.h"
#include "support/file_size_limit.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using Impl = driver::DriverWebSocketGateway::Impl;

// A batch upload frame: kind 6, the big-endian metadata length, the
// metadata, the G-code.
std::string batch_frame(const std::string& metadata, const std::string& gcode) {
  std::string frame(1, '\x06');
  frame.push_back(static_cast<char>((metadata.size() >> 8) & 0xFF));
  frame.push_back(static_cast<char>(metadata.size() & 0xFF));
  return frame + metadata + gcode;
}

class BatchActions : public JobFixture {
 protected:
  using GatewayFixture::last;
  using JobFixture::last;
  std::string scope(std::uint64_t client = 1) { return impl().sessions.at(client).scope; }

  // Batch answers follow once the file worker is done: each request here
  // waits for the gateway to have taken all batch work it started.
  void binary(std::uint64_t client, const std::string& payload) {
    GatewayFixture::binary(client, payload);
    drain();
  }
  void request(std::uint64_t client, const json& value) {
    GatewayFixture::request(client, value);
    drain();
  }
  void drain() {
    ASSERT_TRUE(tick_until([&] { return impl().batch_at_rest(); }));
  }

  void send_file(std::uint64_t client, const json& metadata, const std::string& gcode) {
    binary(client, batch_frame(metadata.dump(), gcode));
  }
  void merge(std::uint64_t client, const json& request = json::object()) {
    json full = request;
    full["action"] = "mergeGcodeBatch";
    this->request(client, full);
  }
  void get_merged(std::uint64_t client, const json& request = json::object()) {
    json full = request;
    full["action"] = "getMergedGcode";
    this->request(client, full);
  }
  // The message of the last "23530001" refusal, or "" when the last batch
  // answer was something else.
  std::string refusal(std::uint64_t client = 1) {
    const json answer = last(client, "GCODE_BATCH_ERROR");
    if (answer.is_null() || answer["code"] != "23530001") return "";
    EXPECT_EQ(answer["status"], "error");
    return answer["data"]["message"].get<std::string>();
  }
  std::size_t batch_answers(std::uint64_t client = 1) {
    return outbound.of_type(client, "GCODE_BATCH_ERROR").size() +
           outbound.of_type(client, "GCODE_BATCH_FILE_SAVED").size() +
           outbound.of_type(client, "GCODE_BATCH_MERGED").size();
  }
  std::vector<std::string> binaries(std::uint64_t client) {
    std::vector<std::string> out;
    for (const auto& r : outbound.records)
      if (r.client == client && r.kind == OutboundRecord::Kind::binary) out.push_back(r.payload);
    return out;
  }
  std::vector<std::filesystem::path> merged_files() {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::exists(impl().task_folder)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(impl().task_folder))
      if (entry.path().filename().string().rfind("batch-gcode-merged-", 0) == 0) out.push_back(entry.path());
    return out;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> file_ids(const std::string& batch_id, std::uint64_t client = 1) {
    std::vector<std::string> ids;
    for (const auto& f : impl().batch_projects.at(scope(client)).at(batch_id)->files)
      ids.push_back(f.file_id);
    return ids;
  }
};

TEST_F(BatchActions, UploadAnswersTheAnalysedFileAndAppliesTheDefaults) {
  ASSERT_TRUE(authenticate(1));
  send_file(1, {{"batchId", "b1"}, {"fileId", "f1"}, {"fileName", "a.nc"}}, "G0 X0 Y0\nG1 X10 Y5 F100\n");
  const json saved = last(1, "GCODE_BATCH_FILE_SAVED");
  ASSERT_FALSE(saved.is_null()) << last(1);
  EXPECT_EQ(saved["status"], "success");
  EXPECT_EQ(saved["code"], "23500002");
  EXPECT_EQ(saved["data"],
            (json{{"batchId", "b1"},
                  {"fileId", "f1"},
                  {"fileName", "a.nc"},
                  {"rows", 2},
                  {"boundsLocal", {{"minX", 0}, {"minY", 0}, {"maxX", 10}, {"maxY", 5}, {"valid", true}}},
                  {"warnings", json::array()},
                  {"errors", json::array()}}));
  EXPECT_TRUE(saved["data"]["rows"].is_number_integer());
  EXPECT_EQ(impl().batch_current.at(scope()), "b1");

  // Metadata that is an array, a blank batch id, a file id that is not a
  // string: the current batch, "file-" + the counter, the id + ".gcode".
  const std::uint64_t counter = impl().task_counter;
  binary(1, batch_frame("[]", "G0 X1\n"));
  EXPECT_EQ(last(1, "GCODE_BATCH_FILE_SAVED")["data"]["batchId"], "b1");
  EXPECT_EQ(last(1, "GCODE_BATCH_FILE_SAVED")["data"]["fileId"], "file-" + std::to_string(counter + 1));
  EXPECT_EQ(last(1, "GCODE_BATCH_FILE_SAVED")["data"]["fileName"],
            "file-" + std::to_string(counter + 1) + ".gcode");
  send_file(1, {{"batchId", " \t"}, {"fileId", 7}}, "G0 X2\n");
  EXPECT_EQ(last(1, "GCODE_BATCH_FILE_SAVED")["data"]["batchId"], "b1");
  EXPECT_EQ(last(1, "GCODE_BATCH_FILE_SAVED")["data"]["fileId"], "file-" + std::to_string(counter + 2));
  // A named file id still takes a number.
  send_file(1, {{"fileId", "named"}}, "G0 X3\n");
  EXPECT_EQ(impl().task_counter, counter + 3);
  EXPECT_EQ(file_ids("b1"), (std::vector<std::string>{"f1", "file-" + std::to_string(counter + 1),
                                                      "file-" + std::to_string(counter + 2), "named"}));

  // Re-uploading an id replaces the file at its place; a file with analysis
  // errors is stored and answered the same way.
  send_file(1, {{"fileId", "f1"}, {"fileName", "z.nc"}}, "G0 Z5\n");
  const json replaced = last(1, "GCODE_BATCH_FILE_SAVED");
  EXPECT_EQ(replaced["status"], "success");
  ASSERT_EQ(replaced["data"]["errors"].size(), 1u);
  EXPECT_EQ(replaced["data"]["errors"][0]["code"], "NO_BOUNDS");
  EXPECT_EQ(replaced["data"]["boundsLocal"]["valid"], false);
  EXPECT_EQ(file_ids("b1").front(), "f1");
  EXPECT_EQ(file_ids("b1").size(), 4u);
  EXPECT_EQ(impl().batch_projects.at(scope()).at("b1")->files.front().file_name, "z.nc");

  // With no current batch the default batch is "default".
  ASSERT_TRUE(authenticate(2, "token-b"));
  binary(2, batch_frame("{}", "G0 X1\n"));
  EXPECT_EQ(last(2, "GCODE_BATCH_FILE_SAVED")["data"]["batchId"], "default");
}

TEST_F(BatchActions, BadFramesAndMetadataAreRefusedWithoutStoringAnything) {
  ASSERT_TRUE(authenticate(1));
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "[";
  for (int i = 0; i < 40; ++i) deep += "]";
  std::string lying = batch_frame("{}", "G0 X1\n");
  lying[2] = 9;  // nine bytes of metadata announced, eight follow
  struct Case {
    const char* name;
    std::string frame;
    std::string message;  // empty: any message of the request reader
  };
  const Case cases[] = {
      {"one byte", std::string(1, '\x06'), "Invalid batch G-code binary frame."},
      {"two bytes", std::string("\x06\x00", 2), "Invalid batch G-code binary frame."},
      {"length zero", std::string("\x06\x00\x00", 3), "Invalid batch G-code metadata length."},
      {"length zero with G-code", std::string("\x06\x00\x00G0 X1", 8),
       "Invalid batch G-code metadata length."},
      {"lying length", lying, "Invalid batch G-code metadata length."},
      {"length beyond everything", std::string("\x06\xFF\xFF{}", 5), "Invalid batch G-code metadata length."},
      {"one byte of metadata that is no JSON", batch_frame("{", ""), ""},
      {"deep metadata", batch_frame(deep, "G0 X1\n"), ""},
      {"trailing text", batch_frame("{} x", "G0 X1\n"), ""},
      {"chunk index", batch_frame(R"({"chunkIndex":0})", "G0 X1\n"),
       "Batch G-code upload does not support chunked frames. Send one binary frame per G-code file."},
      {"total chunks null", batch_frame(R"({"totalChunks":null})", "G0 X1\n"),
       "Batch G-code upload does not support chunked frames. Send one binary frame per G-code file."},
      {"batch id of 256 bytes", batch_frame(json{{"batchId", std::string(256, 'b')}}.dump(), "G0 X1\n"),
       "Batch ID exceeds binary response limit"},
      {"invalid UTF-8", batch_frame(R"({"fileName":"a.nc"})", "G0 X1\nG1 \xFF X2\n"),
       "a.nc: line 2: invalid UTF-8 outside a recognized comment"},
      {"NUL byte", batch_frame("{}", std::string("G0 X1\0", 6)), ""},
      {"number out of range", batch_frame("{}", "G1 X1" + std::string(400, '0') + "\n"), "stod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = batch_answers();
    binary(1, c.frame);
    ASSERT_EQ(batch_answers(), before + 1);
    const std::string message = refusal();
    EXPECT_FALSE(message.empty());
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_TRUE(impl().batch_projects.empty());
    EXPECT_TRUE(impl().batch_current.empty());
    EXPECT_EQ(impl().batch_bytes, 0u);
  }
  // A session without a scope is refused before anything is read.
  open(3);
  impl().batch_upload(3, batch_frame("{}", "G0 X1\n"));
  EXPECT_EQ(refusal(3), "Authenticate before generating toolpaths");
  // One byte of metadata that parses, and no G-code: stored (and refused later by the merge).
  binary(1, batch_frame("7", ""));
  EXPECT_EQ(last(1, "GCODE_BATCH_FILE_SAVED")["data"]["batchId"], "default");
  EXPECT_EQ(impl().batch_bytes, 0u);
}

TEST_F(BatchActions, ProjectAndFileCapacities) {
  ASSERT_TRUE(authenticate(1));
  for (int i = 0; i < 512; ++i)
    send_file(1, {{"batchId", "big"}, {"fileId", "f" + std::to_string(i)}}, "G0 X1\n");
  EXPECT_EQ(outbound.of_type(1, "GCODE_BATCH_FILE_SAVED").size(), 512u);
  send_file(1, {{"batchId", "big"}, {"fileId", "one-more"}}, "G0 X1\n");
  EXPECT_EQ(refusal(), "Batch file capacity reached");
  send_file(1, {{"batchId", "big"}, {"fileId", "f7"}}, "G0 X2\n");  // a replacement still fits
  EXPECT_EQ(last(1)["type"], "GCODE_BATCH_FILE_SAVED");
  EXPECT_EQ(file_ids("big").size(), 512u);

  for (int i = 1; i < 64; ++i) send_file(1, {{"batchId", "p" + std::to_string(i)}}, "G0 X1\n");
  EXPECT_EQ(impl().batch_projects.at(scope()).size(), 64u);
  send_file(1, {{"batchId", "p64"}}, "G0 X1\n");
  EXPECT_EQ(refusal(), "Batch project capacity reached");
  EXPECT_EQ(impl().batch_projects.at(scope()).size(), 64u);
  EXPECT_EQ(impl().batch_current.at(scope()), "p63");
  // Another scope has capacity of its own.
  ASSERT_TRUE(authenticate(2, "token-b"));
  send_file(2, {{"batchId", "p64"}}, "G0 X1\n");
  EXPECT_EQ(last(2)["type"], "GCODE_BATCH_FILE_SAVED");
}

TEST_F(BatchActions, StoredBatchFilesStayWithinTheirByteQuota) {
  ASSERT_TRUE(authenticate(1));
  // One file of more than 100 MiB of G-code is refused before it is read.
  std::string huge(Impl::kMaxBatchFileBytes + 1, ' ');
  huge.replace(0, 6, "G0 X1\n");
  binary(1, batch_frame("{}", huge));
  EXPECT_EQ(refusal(), "Batch G-code file exceeds 100 MiB");
  EXPECT_TRUE(impl().batch_projects.empty());
  huge.clear();
  huge.shrink_to_fit();

  // The stored text of all files counts; the file being replaced does not.
  send_file(1, {{"fileId", "a"}}, "G0 X1\n");  // stored as "G0 X1\n": 6 bytes
  EXPECT_EQ(impl().batch_bytes, 6u);
  impl().batch_bytes = Impl::kMaxBatchBytes - 2;  // as if the rest were held by other files
  send_file(1, {{"fileId", "b"}}, "G0 X2\n");
  EXPECT_EQ(refusal(), "Batch G-code storage limit of 1 GiB reached");
  EXPECT_EQ(file_ids("default"), std::vector<std::string>{"a"});
  EXPECT_EQ(impl().batch_bytes, Impl::kMaxBatchBytes - 2);
  send_file(1, {{"fileId", "a"}}, "G0 X12\n");  // 7 bytes replacing 6
  EXPECT_EQ(last(1)["type"], "GCODE_BATCH_FILE_SAVED");
  EXPECT_EQ(impl().batch_bytes, Impl::kMaxBatchBytes - 1);
  send_file(1, {{"fileId", "a"}}, "G0 X123\n");  // 8 bytes replacing 7: one too many
  EXPECT_EQ(refusal(), "Batch G-code storage limit of 1 GiB reached");
  // The storage is shared by every user: a full one refuses, the page stays.
  EXPECT_FALSE(outbound.close_of(1).has_value());
  // Clearing the scope's files gives its bytes back.
  impl().clear_files(scope());
  EXPECT_EQ(impl().batch_bytes, Impl::kMaxBatchBytes - 8);
  EXPECT_TRUE(impl().batch_projects.empty());
  EXPECT_TRUE(impl().batch_current.empty());
}

// An upload whose every line is an issue of its own: its answer and its
// stored file list the first issues and one that counts the rest, and a
// merge of it reports no more than that.
TEST_F(BatchActions, AnUploadsIssueListIsBoundedInItsAnswerAndItsStoredFile) {
  ASSERT_TRUE(authenticate(1));
  std::string gcode = "G0 X0 Y0\n";
  for (int i = 0; i < 5000; ++i) gcode += "G" + std::to_string(1000 + i) + "\n";
  send_file(1, {{"batchId", "b"}, {"fileId", "many"}}, gcode);
  const json saved = last(1, "GCODE_BATCH_FILE_SAVED");
  ASSERT_FALSE(saved.is_null()) << last(1);
  const json& errors = saved["data"]["errors"];
  ASSERT_EQ(errors.size(), driver::batch::kMaxListedIssues + 1);
  EXPECT_EQ(errors[0]["message"], "Line 2: G1000.000 is not in the supported batch merge subset.");
  EXPECT_EQ(errors.back(),
            (json{{"code", "UNSUPPORTED_GCODE"},
                  {"fileId", "many"},
                  {"message",
                   "Line 52: 4950 more lines hold G-code outside the supported batch merge subset; "
                   "only the first 50 issues are listed."}}));
  EXPECT_EQ(impl().batch_projects.at(scope()).at("b")->files.at(0).errors, errors);

  merge(1, {{"batchId", "b"}});
  const json refused = last(1, "GCODE_BATCH_ERROR");
  ASSERT_EQ(refused["code"], "23530002") << refused;
  EXPECT_EQ(refused["data"]["errors"], errors);
}

// Beyond the worker's jobs for one token, an upload is refused at once, and
// the refusal names the upload it refuses (its batch and file ids), since it
// arrives before the answers of the uploads still on the worker.
TEST_F(BatchActions, ABusyRefusalNamesTheUploadItRefuses) {
  ASSERT_TRUE(authenticate(1));
  // No tick between the frames: every job's finish step waits for the loop.
  for (std::size_t i = 0; i <= driver::FileWorker::kMaxJobsPerKey; ++i) {
    handle(binary_event(
        1, batch_frame(json{{"batchId", "b"}, {"fileId", "f" + std::to_string(i)}}.dump(), "G0 X1\n")));
  }
  ASSERT_EQ(batch_answers(), 1u);
  const json busy = last(1, "GCODE_BATCH_ERROR");
  EXPECT_EQ(busy["code"], "23530001");
  EXPECT_EQ(busy["message"], "Batch G-code work is still running; wait for its answers");
  EXPECT_EQ(busy["data"], (json{{"message", "Batch G-code work is still running; wait for its answers"},
                                {"batchId", "b"},
                                {"fileId", "f" + std::to_string(driver::FileWorker::kMaxJobsPerKey)}}));
  drain();
  EXPECT_EQ(outbound.of_type(1, "GCODE_BATCH_FILE_SAVED").size(), driver::FileWorker::kMaxJobsPerKey);
  // A file id the upload does not name is the one the gateway gave it.
  const std::uint64_t counter = impl().task_counter;
  for (std::size_t i = 0; i <= driver::FileWorker::kMaxJobsPerKey; ++i)
    handle(binary_event(1, batch_frame("{}", "G0 X1\n")));
  EXPECT_EQ(last(1, "GCODE_BATCH_ERROR")["data"]["fileId"],
            "file-" + std::to_string(counter + driver::FileWorker::kMaxJobsPerKey + 1));
  drain();
}

TEST_F(BatchActions, MergeStoresTheBatchTaskFileAndServesItsFrame) {
  owner_session();
  merge(1, {{"batchId", "b1"}});
  const json missing = last(1, "GCODE_BATCH_ERROR");
  EXPECT_EQ(
      missing,
      (json{
          {"status", "error"},
          {"type", "GCODE_BATCH_ERROR"},
          {"code", "23530002"},
          {"data",
           {{"batchId", "b1"},
            {"errors", {{{"code", "BATCH_NOT_FOUND"}, {"fileId", nullptr}, {"message", "Batch not found."}}}},
            {"warnings", json::array()}}}}));

  upload(1, "G1 X9\n");  // an ordinary task file, replaced by the merge
  const std::string batch_id(255, 'q');
  send_file(1, {{"batchId", batch_id}, {"fileId", "a"}, {"fileName", "a.nc"}}, "G0 X0 Y0\nG1 X10 Y10 F100\n");
  send_file(1, {{"fileId", "b"}, {"fileName", "b.nc"}}, "G0 X20 Y0\nG1 X30 Y10 F100\n");
  const std::uint64_t counter = impl().task_counter;
  merge(1, {{"data", {{"mode", "KEEP_ORIGINAL_COORDS"}}}});  // the batch id comes from the current batch
  const json merged = last(1, "GCODE_BATCH_MERGED");
  ASSERT_FALSE(merged.is_null()) << last(1);
  EXPECT_EQ(merged["status"], "success");
  EXPECT_EQ(merged["code"], "23500003");
  const std::string name =
      "batch-gcode-merged-" + impl().instance_id + "-" + std::to_string(counter + 1) + ".gcode";
  EXPECT_EQ(merged["data"]["batchId"], batch_id);
  EXPECT_EQ(merged["data"]["fileName"], name);
  EXPECT_EQ(merged["data"]["fileKind"], "BATCH_MERGED_GCODE");
  EXPECT_TRUE(merged["data"]["rows"].is_number_integer());
  EXPECT_EQ(merged["data"]["bounds"]["maxX"], 30);
  EXPECT_EQ(merged["data"]["placements"].size(), 2u);
  EXPECT_TRUE(merged["data"]["warnings"].is_array());
  EXPECT_EQ(merged["data"].size(), 7u);

  const std::string s = scope();
  ASSERT_EQ(impl().files.at(s).size(), 1u);
  const Impl::File& file = impl().files.at(s).at("batch");
  EXPECT_EQ(file.path, impl().task_folder / name);
  EXPECT_EQ(read(file.path), file.text());
  EXPECT_EQ(file.size, file.text().size());
  EXPECT_EQ(file.source, "batch");
  EXPECT_EQ(file.file_type, "batch");
  EXPECT_TRUE(file.lease);
  EXPECT_TRUE(file.screen_text == nullptr);
  EXPECT_EQ(impl().active_file_types.at(s), "batch");
  EXPECT_EQ(impl().batch_merged.at(s), batch_id);

  // The frame: the id's length, the id, the cutter byte 1, the text.
  get_merged(1, {{"batchId", batch_id}});
  ASSERT_EQ(binaries(1).size(), 1u);
  const std::string frame = binaries(1).front();
  ASSERT_GE(frame.size(), 257u);
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 255);
  EXPECT_EQ(frame.substr(1, 255), batch_id);
  EXPECT_EQ(frame[256], 1);
  EXPECT_EQ(frame.substr(257), file.text());
  EXPECT_EQ(outbound.records.back().kind, OutboundRecord::Kind::binary);  // and no text answer
  // The frame references the stored text; an 80 MB merge asked for again
  // and again must not be copied into each reply.
  EXPECT_EQ(outbound.records.back().shared, file.body);

  get_merged(1, {{"batchId", "other"}});
  EXPECT_EQ(refusal(), "Merged G-code not found for the current batch. Call mergeGcodeBatch first.");

  // Merging again writes a new file with a higher number that replaces the
  // first, which is removed.
  send_file(1, {{"fileId", "c"}}, "G0 X40 Y0\nG1 X50 Y10 F100\n");
  merge(1);
  const std::string second = last(1, "GCODE_BATCH_MERGED")["data"]["fileName"];
  EXPECT_GT(std::stoull(second.substr(second.rfind('-') + 1)), counter + 1);
  ASSERT_EQ(merged_files().size(), 1u);
  EXPECT_EQ(merged_files().front().filename(), second);
  EXPECT_EQ(impl().files.at(s).at("batch").path.filename(), second);
  EXPECT_EQ(impl().files.at(s).size(), 1u);

  // An ordinary task-file upload ends the merged batch and removes its file.
  upload(1, "G1 X1\n");
  get_merged(1, {{"batchId", batch_id}});
  EXPECT_EQ(refusal(), "Merged G-code not found for the current batch. Call mergeGcodeBatch first.");
  EXPECT_EQ(binaries(1).size(), 1u);
  EXPECT_TRUE(merged_files().empty());
}

// The request's own "batchId" names the batch, also when the request carries
// a data object with the merge options; "data.batchId" only stands in for an
// absent one.
// A page that asks for the merge right behind its uploads, before their
// answers came, merges what it uploaded: the merge is taken after them, for
// a batch the first upload creates as for one that exists.
TEST_F(BatchActions, AMergeAskedBehindItsUploadsMergesThem) {
  owner_session();
  for (const char* round : {"the uploads create the batch", "the batch exists"}) {
    SCOPED_TRACE(round);
    const std::string batch_id = "b1";
    GatewayFixture::binary(
        1, batch_frame(json{{"batchId", batch_id}, {"fileId", "a"}}.dump(), "G1 X1 Y1 F100\n"));
    GatewayFixture::binary(
        1, batch_frame(json{{"batchId", batch_id}, {"fileId", "b"}}.dump(), "G1 X5 Y5 F100\n"));
    GatewayFixture::request(1, {{"action", "mergeGcodeBatch"}, {"batchId", batch_id}});
    drain();
    const json merged = last(1, "GCODE_BATCH_MERGED");
    ASSERT_FALSE(merged.is_null()) << last(1);
    EXPECT_EQ(merged["data"]["placements"].size(), 2u) << merged;
    EXPECT_TRUE(last(1, "GCODE_BATCH_ERROR").is_null()) << last(1, "GCODE_BATCH_ERROR");
  }
}

TEST_F(BatchActions, TheRequestsBatchIdNamesTheBatch) {
  ASSERT_TRUE(authenticate(1));
  send_file(1, {{"batchId", "A"}, {"fileId", "a"}}, "G0 X0 Y0\nG1 X10 Y10 F100\n");
  send_file(1, {{"batchId", "B"}, {"fileId", "b"}}, "G0 X0 Y0\nG1 X20 Y20 F100\n");
  const struct {
    json request;
    const char* merged;
  } cases[] = {
      {{{"batchId", "A"}, {"data", json::object()}}, "A"},
      {{{"batchId", "A"}, {"data", {{"batchId", "B"}}}}, "A"},
      {{{"data", {{"batchId", "B"}}}}, "B"},
      {{{"batchId", " "}, {"data", {{"batchId", "A"}}}}, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    merge(1, c.request);
    const json merged = last(1);
    ASSERT_EQ(merged["type"], "GCODE_BATCH_MERGED") << merged.dump();
    EXPECT_EQ(merged["data"]["batchId"], std::string(c.merged));
    const std::string text = impl().files.at(scope()).at("batch").text();
    EXPECT_NE(text.find("; batchId: " + std::string(c.merged)), std::string::npos);
    get_merged(1, {{"batchId", c.merged}, {"data", json::object()}});
    const std::vector<std::string> frames = binaries(1);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().substr(1, 1), c.merged);
  }
}

TEST_F(BatchActions, MergeRefusals) {
  ASSERT_TRUE(authenticate(1));
  send_file(1, {{"batchId", "ok"}}, "G0 X1 Y1\n");
  send_file(1, {{"batchId", "bad"}, {"fileId", "z"}}, "G0 Z5\n");
  const std::string s = scope();

  merge(1, {{"batchId", "bad"}});
  const json refused = last(1, "GCODE_BATCH_ERROR");
  EXPECT_EQ(refused["code"], "23530002");
  EXPECT_EQ(refused["data"]["batchId"], "bad");
  ASSERT_FALSE(refused["data"]["errors"].empty());
  EXPECT_EQ(refused["data"]["errors"][0]["code"], "NO_BOUNDS");
  EXPECT_TRUE(refused["data"]["warnings"].is_array());

  merge(1, {{"batchId", "ok"}, {"mode", "SIDEWAYS"}});
  EXPECT_EQ(refusal(), "Invalid batch merge mode");

  // The states below are set by hand and the action called directly, so no
  // machine step of the dispatch ends them first.
  const json request{{"action", "mergeGcodeBatch"}, {"batchId", "ok"}};
  impl().job = Impl::Job{};
  impl().job->running = true;
  impl().batch_action(1, request, "mergeGcodeBatch");
  drain();
  EXPECT_EQ(refusal(), "Cannot replace uploaded task files while the machine is active");
  impl().job.reset();

  impl().assemblies[s] = Impl::Assembly{};
  impl().batch_action(1, request, "mergeGcodeBatch");
  drain();
  EXPECT_EQ(refusal(), "Cancel the pending toolpath generation before merging G-code");
  impl().assemblies.clear();
  impl().generations[s].running = true;
  impl().batch_action(1, request, "mergeGcodeBatch");
  drain();
  EXPECT_EQ(refusal(), "Cancel the pending toolpath generation before merging G-code");
  // A finished generation does not refuse the merge, which drops it.
  impl().generations[s].running = false;
  impl().batch_action(1, request, "mergeGcodeBatch");
  drain();
  EXPECT_EQ(last(1)["type"], "GCODE_BATCH_MERGED");
  EXPECT_FALSE(impl().generations.count(s));
  EXPECT_TRUE(merged_files().size() == 1u);

  // The kept task files have no room left for the merged file.
  Impl::File held;
  held.lease = impl().keep_task_file(impl().task_folder / "held.gc", Impl::kMaxTaskFileBytes);
  impl().files["@plintera/token/other"]["gcode"] = held;
  impl().batch_action(1, request, "mergeGcodeBatch");
  drain();
  EXPECT_EQ(refusal(), "Task file storage limit of 512 MiB reached");
  EXPECT_TRUE(merged_files().size() == 1u);

  // None of the refusals above stored anything.
  EXPECT_EQ(outbound.of_type(1, "GCODE_BATCH_MERGED").size(), 1u);
}

TEST_F(BatchActions, FailedMergedWriteLeavesNoFileAndNoState) {
  owner_session();
  upload(1, "G1 X9\n");
  std::string big;
  for (int i = 0; i < 400; ++i)
    big += "G1 X" + std::to_string(i % 50) + " Y" + std::to_string(i % 7) + " F500\n";
  send_file(1, {{"batchId", "b"}}, big);
  const std::string s = scope();
  const auto before = impl().files.at(s).at("gcode").path;
  {
    const FileSizeLimit limit(4096);  // the write fails part-way
    merge(1, {{"batchId", "b"}});
  }
  EXPECT_EQ(refusal(), "Cannot save merged G-code");
  EXPECT_TRUE(merged_files().empty());
  ASSERT_EQ(impl().files.at(s).size(), 1u);
  EXPECT_EQ(impl().files.at(s).at("gcode").path, before);
  EXPECT_EQ(impl().active_file_types.at(s), "gcode");
  EXPECT_FALSE(impl().batch_merged.count(s));
  // With room again the same batch merges.
  merge(1, {{"batchId", "b"}});
  EXPECT_EQ(last(1)["type"], "GCODE_BATCH_MERGED");
  ASSERT_EQ(merged_files().size(), 1u);
  EXPECT_EQ(read(merged_files().front()), impl().files.at(s).at("batch").text());
}

TEST_F(BatchActions, ScopesNeverSeeEachOthersBatches) {
  ASSERT_TRUE(authenticate(1, "token-a"));
  ASSERT_TRUE(authenticate(2, "token-b"));
  ASSERT_TRUE(authenticate(3, "token-a"));  // shares client 1's scope
  send_file(1, {{"batchId", "b1"}, {"fileId", "a"}}, "G0 X1 Y1\n");
  merge(1, {{"batchId", "b1"}});
  ASSERT_EQ(last(1)["type"], "GCODE_BATCH_MERGED");

  get_merged(2, {{"batchId", "b1"}});
  EXPECT_EQ(refusal(2), "Merged G-code not found for the current batch. Call mergeGcodeBatch first.");
  merge(2, {{"batchId", "b1"}});
  EXPECT_EQ(last(2, "GCODE_BATCH_ERROR")["data"]["errors"][0]["code"], "BATCH_NOT_FOUND");
  send_file(2, {{"batchId", "b1"}, {"fileId", "a"}}, "G0 X5 Y5\n");
  EXPECT_EQ(impl().batch_projects.at(scope(2)).at("b1")->files.size(), 1u);
  EXPECT_EQ(impl().batch_projects.at(scope(1)).at("b1")->files.front().bounds.max_x, 1);
  EXPECT_FALSE(impl().files.count(scope(2)));
  EXPECT_TRUE(binaries(2).empty());

  get_merged(3);  // the shared scope's current batch
  ASSERT_EQ(binaries(3).size(), 1u);
  EXPECT_EQ(binaries(3).front().substr(0, 4), std::string("\x02"
                                                          "b1\x01",
                                                          4));
}

TEST_F(BatchActions, MergedBatchIsCarvedOnTheMachine) {
  owner_session();
  connect_fake_machine();
  ASSERT_TRUE(run_until([&] { return impl().machine_controls.availability().load; }));
  send_file(1, {{"batchId", "job"}, {"fileId", "a"}}, "G0 X0 Y0\nG1 X2 Y1 F3000\n");
  send_file(1, {{"fileId", "b"}}, "G0 X3 Y0\nG1 X4 Y1 F3000\n");
  merge(1);
  ASSERT_EQ(last(1)["type"], "GCODE_BATCH_MERGED") << last(1);
  const Impl::File& file = impl().files.at(scope()).at("batch");
  const std::vector<std::string> prepared = driver::normalize_gcode(file.text(), driver::kGrblReceiveWindow);
  const std::size_t before = fake->lines().size();

  control(1, "carve", {{"data", {{"fileType", "batch"}}}});
  const json started = last(1, "DEVICE_CONTROL_CARVE");
  ASSERT_EQ(started["status"], "success") << started;
  EXPECT_EQ(started["data"]["fileType"], "batch");
  ASSERT_TRUE(impl().loaded_program);
  EXPECT_EQ(*impl().loaded_program, file.path);
  ASSERT_TRUE(run_until([&] { return !last(1, "CARVE_SUCCESS").is_null(); }));
  const std::vector<std::string> lines = fake->lines();
  ASSERT_GE(lines.size(), before);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
            prepared);
}

// ---- What a worker's result meets when the loop takes it ----------------
//
// The analysis of an upload and the merge run on the file worker, and their
// results take effect only when the loop takes them (on a tick). Each case
// below asks, lets the state change before the next tick, and then has the
// loop take the result: the rules that held when it was asked are checked
// again against the state as it is then.

// Two uploads asked back to back both pass the checks made when they are
// asked; each row leaves room for exactly one of them, so the one taken
// second is refused when it is stored.
enum class LastRoom { file_of_the_batch, batch_of_the_scope, byte_of_the_quota, scope_of_the_driver };

struct LateUploadCase {
  const char* name;
  LastRoom room;
  const char* refusal;
};

class BatchUploadTaken : public BatchActions, public ::testing::WithParamInterface<LateUploadCase> {};

TEST_P(BatchUploadTaken, TheLaterOfTwoUploadsAskedBackToBackIsRefusedWhenTheRoomIsGone) {
  const LateUploadCase& c = GetParam();
  ASSERT_TRUE(authenticate(1, "token-a"));
  ASSERT_TRUE(authenticate(2, "token-b"));
  const std::string s = scope(1);
  // Two uploads: (client, metadata).
  std::vector<std::pair<std::uint64_t, json>> uploads;
  switch (c.room) {
    case LastRoom::file_of_the_batch: {
      auto project = std::make_shared<driver::batch::Project>();
      for (std::size_t i = 0; i + 1 < Impl::kMaxBatchFiles; ++i) {
        project->files.emplace_back();
        project->files.back().file_id = "held-" + std::to_string(i);
      }
      impl().batch_projects[s]["big"] = project;
      impl().batch_current[s] = "big";
      uploads = {{1, {{"batchId", "big"}, {"fileId", "n1"}}}, {1, {{"batchId", "big"}, {"fileId", "n2"}}}};
      break;
    }
    case LastRoom::batch_of_the_scope:
      for (std::size_t i = 0; i + 1 < Impl::kMaxBatchProjects; ++i)
        impl().batch_projects[s]["held-" + std::to_string(i)] = std::make_shared<driver::batch::Project>();
      impl().batch_current[s] = "held-0";
      uploads = {{1, {{"batchId", "new-1"}}}, {1, {{"batchId", "new-2"}}}};
      break;
    case LastRoom::byte_of_the_quota:
      // Each upload is stored as "G0 X1\n": 6 bytes; 8 are left.
      impl().batch_bytes = Impl::kMaxBatchBytes - 8;
      uploads = {{1, {{"fileId", "a"}}}, {1, {{"fileId", "b"}}}};
      break;
    case LastRoom::scope_of_the_driver:
      // Every scope but one is held by others; both tokens' scopes are new.
      for (int i = 0; i < 63; ++i) impl().batch_current["@plintera/token/held-" + std::to_string(i)] = "b";
      uploads = {{1, {{"fileId", "a"}}}, {2, {{"fileId", "a"}}}};
      break;
  }
  for (const auto& [client, metadata] : uploads)
    handle(binary_event(client, batch_frame(metadata.dump(), "G0 X1\n")));
  // Both were taken for analysis: nothing is answered before a tick.
  EXPECT_EQ(batch_answers(1) + batch_answers(2), 0u) << last(1) << last(2);
  drain();

  std::size_t saved = 0;
  std::vector<std::string> refusals;
  for (const std::uint64_t client : {1u, 2u}) {
    saved += outbound.of_type(client, "GCODE_BATCH_FILE_SAVED").size();
    for (const json& answer : outbound.of_type(client, "GCODE_BATCH_ERROR"))
      refusals.push_back(answer["data"].value("message", answer.dump()));
  }
  EXPECT_EQ(saved, 1u);
  EXPECT_EQ(refusals, std::vector<std::string>{c.refusal});
  switch (c.room) {
    case LastRoom::file_of_the_batch:
      EXPECT_EQ(file_ids("big").size(), Impl::kMaxBatchFiles);
      EXPECT_EQ(file_ids("big").back(), "n1");
      break;
    case LastRoom::batch_of_the_scope:
      EXPECT_EQ(impl().batch_projects.at(s).size(), Impl::kMaxBatchProjects);
      EXPECT_TRUE(impl().batch_projects.at(s).count("new-1"));
      break;
    case LastRoom::byte_of_the_quota:
      EXPECT_EQ(impl().batch_bytes, Impl::kMaxBatchBytes - 2);
      EXPECT_EQ(file_ids("default"), std::vector<std::string>{"a"});
      break;
    case LastRoom::scope_of_the_driver:
      EXPECT_EQ(impl().batch_current.size(), 64u);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    LastRoom, BatchUploadTaken,
    ::testing::Values(LateUploadCase{"TheLastFileOfTheBatch", LastRoom::file_of_the_batch,
                                     "Batch file capacity reached"},
                      LateUploadCase{"TheLastBatchOfTheScope", LastRoom::batch_of_the_scope,
                                     "Batch project capacity reached"},
                      LateUploadCase{"TheLastBytesOfTheQuota", LastRoom::byte_of_the_quota,
                                     "Batch G-code storage limit of 1 GiB reached"},
                      LateUploadCase{"TheLastScope", LastRoom::scope_of_the_driver,
                                     "Toolpath identity storage capacity reached"}),
    [](const ::testing::TestParamInfo<LateUploadCase>& info) { return std::string(info.param.name); });

// A merge is asked while the scope holds an ordinary task file; before the
// loop takes its result the state changes. The merge takes effect only when
// the machine is still free, no generation is pending, the task storage still
// has room and its batch is still there; and a merge never replaces task
// files that a later request made: it is answered as done and the newer
// files stay, as they would had it been taken first.
enum class Meanwhile {
  a_job_runs,
  a_generation_is_pending,
  an_assembly_is_pending,
  the_task_storage_is_used,
  the_scope_was_cleared,
  a_newer_upload_replaced_the_files,
};

struct LateMergeCase {
  const char* name;
  // The merge is asked right behind the upload that creates its batch, so
  // that it waits on the worker behind that upload; else the batch is stored
  // first.
  bool behind_its_upload;
  Meanwhile change;
  const char* code;  // of the merge's answer
  const char* text;  // the refusal's message, or the first error's code
};

class BatchMergeTaken : public BatchActions, public ::testing::WithParamInterface<LateMergeCase> {
 protected:
  // The loop's step that takes the worker's results, run alone until all
  // batch work is taken: the rest of a tick would end the states these cases
  // set by hand (a job without a machine, an assembly without a service).
  void take_batch_work() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!impl().batch_at_rest()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      impl().poll_batch_work(now());
      std::this_thread::yield();
    }
  }
  std::filesystem::path gcode_path() {
    const auto scope_files = impl().files.find(scope());
    if (scope_files == impl().files.end() || !scope_files->second.count("gcode")) return {};
    return scope_files->second.at("gcode").path;
  }
};

TEST_P(BatchMergeTaken, TheRulesHoldAsTheyStandWhenItsResultIsTaken) {
  const LateMergeCase& c = GetParam();
  owner_session();
  upload(1, "G1 X9\n");
  std::filesystem::path expected_gcode = gcode_path();
  ASSERT_FALSE(expected_gcode.empty()) << last(1);
  const std::string s = scope();
  const std::string upload_frame =
      batch_frame(json{{"batchId", "b1"}, {"fileId", "a"}}.dump(), "G0 X0 Y0\nG1 X10 Y10 F100\n");
  if (c.behind_its_upload) {
    handle(binary_event(1, upload_frame));
  } else {
    binary(1, upload_frame);
    ASSERT_EQ(last(1)["type"], "GCODE_BATCH_FILE_SAVED");
  }
  const std::size_t answers = batch_answers();
  handle(text_event(1, json{{"action", "mergeGcodeBatch"}, {"batchId", "b1"}}.dump()));
  ASSERT_EQ(batch_answers(), answers) << last(1);  // asked, not answered

  switch (c.change) {
    case Meanwhile::a_job_runs:
      impl().job = Impl::Job{};
      impl().job->running = true;
      break;
    case Meanwhile::a_generation_is_pending:
      impl().generations[s].running = true;
      break;
    case Meanwhile::an_assembly_is_pending:
      impl().assemblies[s] = Impl::Assembly{};
      break;
    case Meanwhile::the_task_storage_is_used: {
      Impl::File held;
      held.lease = impl().keep_task_file(impl().task_folder / "held.gc", Impl::kMaxTaskFileBytes);
      impl().files["@plintera/token/other"]["gcode"] = held;
      break;
    }
    case Meanwhile::the_scope_was_cleared:
      impl().clear_files(s);
      expected_gcode.clear();
      break;
    case Meanwhile::a_newer_upload_replaced_the_files:
      // Written on the worker behind the merge, and taken after it.
      handle(binary_event(1, std::string(1, '\x01') + "G1 X7\n"));
      break;
  }
  take_batch_work();
  if (c.change == Meanwhile::a_newer_upload_replaced_the_files) {
    const json saved = last(1, "GCODE_FILE_SAVED");
    ASSERT_EQ(saved["status"], "success") << last(1);
    expected_gcode = impl().task_folder / saved["data"]["fileName"].get<std::string>();
    // The merged file the upload replaced goes, removed on the worker.
    impl().sweep_task_files();
    take_batch_work();
  }

  // The merge's answer: the last batch answer (a running job reports its
  // progress as well).
  json answer;
  for (const json& message : outbound.messages(1)) {
    const std::string type = message.value("type", "");
    if (type == "GCODE_BATCH_ERROR" || type == "GCODE_BATCH_MERGED") answer = message;
  }
  ASSERT_FALSE(answer.is_null()) << last(1);
  EXPECT_EQ(answer.value("code", ""), c.code) << answer;
  if (std::string(c.code) == "23530001") {
    EXPECT_EQ(answer["data"].value("message", ""), c.text) << answer;
  } else if (std::string(c.code) == "23530002") {
    ASSERT_TRUE(answer["data"]["errors"].is_array() && !answer["data"]["errors"].empty()) << answer;
    EXPECT_EQ(answer["data"]["errors"][0].value("code", ""), c.text);
  }
  // The scope's task files are what the state made them, not the merge.
  EXPECT_EQ(gcode_path(), expected_gcode);
  EXPECT_FALSE(impl().files.count(s) && impl().files.at(s).count("batch"));
  EXPECT_FALSE(impl().batch_merged.count(s));
  if (impl().active_file_types.count(s)) {
    EXPECT_EQ(impl().active_file_types.at(s), "gcode");
  }
  EXPECT_TRUE(merged_files().empty());

  impl().job.reset();
  impl().generations.erase(s);
  impl().assemblies.erase(s);
}

INSTANTIATE_TEST_SUITE_P(
    Meanwhile, BatchMergeTaken,
    ::testing::Values(LateMergeCase{"AJobRuns", false, Meanwhile::a_job_runs, "23530001",
                                    "Cannot replace uploaded task files while the machine is active"},
                      LateMergeCase{"AJobRunsBehindItsUpload", true, Meanwhile::a_job_runs, "23530001",
                                    "Cannot replace uploaded task files while the machine is active"},
                      LateMergeCase{"AGenerationIsPending", false, Meanwhile::a_generation_is_pending,
                                    "23530001",
                                    "Cancel the pending toolpath generation before merging G-code"},
                      LateMergeCase{"AnAssemblyIsPending", false, Meanwhile::an_assembly_is_pending,
                                    "23530001",
                                    "Cancel the pending toolpath generation before merging G-code"},
                      LateMergeCase{"TheTaskStorageIsUsed", false, Meanwhile::the_task_storage_is_used,
                                    "23530001", "Task file storage limit of 512 MiB reached"},
                      LateMergeCase{"TheScopeWasCleared", false, Meanwhile::the_scope_was_cleared, "23530002",
                                    "BATCH_NOT_FOUND"},
                      LateMergeCase{"ANewerUploadReplacedTheFiles", false,
                                    Meanwhile::a_newer_upload_replaced_the_files, "23500003", ""},
                      LateMergeCase{"ANewerUploadReplacedTheFilesBehindItsUpload", true,
                                    Meanwhile::a_newer_upload_replaced_the_files, "23500003", ""}),
    [](const ::testing::TestParamInfo<LateMergeCase>& info) { return std::string(info.param.name); });

// A merge's answer grows with the batch (its placements, warnings and
// errors): the worker makes it as text and hands the loop only that text and
// the merged program, and the loop sends the text as it came.
TEST_F(BatchActions, TheLoopSendsTheMergeAnswerTheWorkerMade) {
  ASSERT_TRUE(authenticate(1));
  send_file(1, {{"batchId", "b1"}, {"fileId", "a"}}, "G0 X0 Y0\nG1 X10 Y10 F100\n");
  const std::string made = R"({"code":"23530002","data":{"note":"made on the worker"},"status":"error"})";
  impl().take_merge(1, scope(1), "b1", "", true, "", "", impl().next_file_change(), made);
  EXPECT_EQ(outbound.texts(1).back(), made);
}

// The file worker holds at most 256 MiB of one token's batch frames waiting
// or under way; what is over is refused at once for that token, never for
// another. A job of the test holds the worker's thread and the token's bytes
// (as a running analysis would), so nothing of 256 MiB is allocated.
TEST_F(BatchActions, ATokensWorkHoldsAtMost256MiBAndAnotherTokensIsAccepted) {
  constexpr std::uint64_t k256MiB = 256ull << 20;
  ASSERT_TRUE(authenticate(1, "token-a"));
  ASSERT_TRUE(authenticate(2, "token-b"));
  const std::string fits = batch_frame("{}", "G0 X1\n");
  const std::string one_more = batch_frame("{ }", "G0 X1\n");
  ASSERT_EQ(one_more.size(), fits.size() + 1);

  // Shared with the job, which ends when released or when the worker stops.
  const auto release = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(impl().batch_work.submit(scope(1), k256MiB - fits.size(),
                                       [release](const std::atomic<bool>& cancelled) {
                                         while (!*release && !cancelled) std::this_thread::yield();
                                         return driver::FileWorker::Finish([] {});
                                       }));

  GatewayFixture::binary(1, one_more);  // 256 MiB + 1 byte
  EXPECT_EQ(refusal(1), "Batch G-code work is still running; wait for its answers");
  GatewayFixture::binary(1, fits);  // 256 MiB exactly
  GatewayFixture::binary(2, one_more);
  EXPECT_EQ(batch_answers(1), 1u);
  EXPECT_EQ(batch_answers(2), 0u);

  *release = true;
  drain();
  EXPECT_EQ(outbound.of_type(1, "GCODE_BATCH_FILE_SAVED").size(), 1u) << last(1);
  EXPECT_EQ(outbound.of_type(2, "GCODE_BATCH_FILE_SAVED").size(), 1u) << last(2);
  EXPECT_EQ(batch_answers(1), 2u);
  EXPECT_EQ(batch_answers(2), 1u);
}

}  // namespace
}  // namespace plintera::testing
