/*
 * Exercises download_outputs, which reads a job reply's "outputs" manifest, checks every entry,
 * fetches each file through an injected fetch function and returns the verified G-code sorted for
 * the caller. Files stands in for the HTTP side: it answers by path and records each requested
 * path with its byte limit, so a test can prove how many fetches happened before a refusal. entry
 * builds a manifest entry whose size and fingerprint match a given body. The fixture's serve, run
 * and error tie that entry, the fetcher and last_status together.
 */
#include "toolpath/toolpath_outputs.h"

#include <gtest/gtest.h>

#include <map>

#include "gcode/fingerprint.h"

namespace plintera::driver::toolpath {
namespace {

using nlohmann::json;

// A file server keyed by path that records the requests and their limits.
struct Files {
  std::map<std::string, ToolpathHttpResponse> by_path;
  std::vector<std::pair<std::string, std::uint64_t>> fetched;
  // The returned function captures this, so a Files must outlive every fetch function it hands
  // out.
  OutputFetch fetch() {
    return [this](const std::string& path, std::uint64_t limit) {
      // Recorded before the lookup, so fetches of unknown paths are counted too.
      fetched.emplace_back(path, limit);
      auto found = by_path.find(path);
      return found == by_path.end() ? ToolpathHttpResponse{404, "{}"} : found->second;
    };
  }
};

// Example: entry(2, "finishing", body, "male") gives the url "/v1/jobs/job-1/files/male/2". Its
// bytes and sha256 are taken from body, so serving that same body passes the integrity check.
json entry(int tool, const std::string& type, const std::string& body, const std::string& side = "",
           const std::string& job = "job-1") {
  json e = {{"toolId", tool},
            {"fileType", type},
            {"url", "/v1/jobs/" + job + "/files/" + (side.empty() ? "" : side + "/") + std::to_string(tool)},
            {"bytes", body.size()},
            {"sha256", fingerprint_job(body)}};
  // Plain entries carry no "side" key at all; ManifestRefusals shows that a side on a plain job is
  // refused.
  if (!side.empty()) e["side"] = side;
  return e;
}

class ToolpathDownload : public ::testing::Test {
 protected:
  void serve(const json& e, const std::string& body) {
    files.by_path[e["url"].get<std::string>()] = {200, body};
  }
  std::vector<ToolpathOutput> run(const json& outputs, bool inlay = false) {
    // Wraps the array as {"outputs": ...} for job "job-1". Each call makes a fresh fetch function,
    // but all of them share files.
    return download_outputs(json{{"outputs", outputs}}, "job-1", inlay, files.fetch(), last_status);
  }
  // Returns the exception text, or an empty string when the download succeeds.
  std::string error(const json& outputs, bool inlay = false) {
    try {
      run(outputs, inlay);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  Files files;
  // 99 is never a status the fakes return, so a test can tell that the call wrote it.
  std::uint32_t last_status = 99;
};

TEST_F(ToolpathDownload, PlainJobSortedByToolWithManifestLimit) {
  const json one = entry(1, "roughing", "G0 X0\n");
  const json two = entry(2, "finishing", "G1 X2\n");
  serve(one, "G0 X0\n");
  serve(two, "G1 X2\n");
  // The manifest lists tool 2 first: fetches follow manifest order, while the result is sorted by
  // tool.
  const auto outputs = run(json::array({two, one}));
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].tool_id, 1);
  EXPECT_EQ(outputs[0].file_type, "roughing");
  EXPECT_EQ(outputs[0].gcode, "G0 X0\n");
  EXPECT_EQ(outputs[0].side, "");
  EXPECT_EQ(outputs[1].tool_id, 2);
  ASSERT_EQ(files.fetched.size(), 2u);
  // The limit given to the fetch is the manifest's byte count, here 6 for "G0 X0\n".
  EXPECT_EQ(files.fetched[0], (std::pair<std::string, std::uint64_t>{"/v1/jobs/job-1/files/2", 6}));
  EXPECT_EQ(last_status, 200u);
}

TEST_F(ToolpathDownload, InlayPairSortedBySideThenTool) {
  json manifest = json::array();
  // Entries arrive as male 2, female 1, male 1, female 2. Inlay entries use roughing for tool 1
  // and finishing for tool 2.
  for (auto [side, tool] : {std::pair{"male", 2}, {"female", 1}, {"male", 1}, {"female", 2}}) {
    const std::string body = std::string("G1 ") + side + std::to_string(tool) + "\n";
    json e = entry(tool, tool == 1 ? "roughing" : "finishing", body, side);
    serve(e, body);
    manifest.push_back(e);
  }
  const auto outputs = run(manifest, true);
  ASSERT_EQ(outputs.size(), 4u);
  // Female comes before male, then tools ascend within each side.
  const std::pair<std::string, int> expected[] = {{"female", 1}, {"female", 2}, {"male", 1}, {"male", 2}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(outputs[i].side, expected[i].first);
    EXPECT_EQ(outputs[i].tool_id, expected[i].second);
  }
  EXPECT_EQ(files.fetched[0].first, "/v1/jobs/job-1/files/male/2");
}

TEST_F(ToolpathDownload, ManifestRefusals) {
  const std::string body = "G0\n";
  const json good = entry(1, "gcode", body);
  serve(good, body);
  // with replaces one key of the valid entry and without drops one, so each case differs from good
  // in a single field.
  auto with = [&](const char* key, json value) {
    json e = good;
    e[key] = std::move(value);
    return e;
  };
  auto without = [&](const char* key) {
    json e = good;
    e.erase(key);
    return e;
  };
  const std::string none = "Toolpath succeeded without valid output files";
  const std::string manifest = "Toolpath output manifest is invalid";
  const std::string metadata = "Toolpath output metadata, URL or size is invalid";
  struct Case {
    const char* name;
    json outputs;
    bool inlay;
    std::string error;
    // Number of downloads that ran before the refusal; most rules are checked over the whole
    // manifest before any fetch.
    std::size_t fetched;
  } cases[] = {
      {"missing", nullptr, false, none, 0},
      {"empty", json::array(), false, none, 0},
      {"three plain", json::array({good, good, good}), false, none, 0},
      {"three inlay", json::array({good, good, good}), true, none, 0},
      {"not object", json::array({5}), false, manifest, 0},
      {"float tool", json::array({with("toolId", 1.0)}), false, manifest, 0},
      {"negative bytes", json::array({with("bytes", -3)}), false, manifest, 0},
      {"no sha", json::array({without("sha256")}), false, manifest, 0},
      {"tool 3", json::array({with("toolId", 3)}), false, "Toolpath output tool ID is invalid", 0},
      {"repeat", json::array({good, good}), false, metadata, 1},
      {"side on plain", json::array({with("side", "male")}), false, metadata, 0},
      {"bad type", json::array({with("fileType", "laser")}), false, metadata, 0},
      {"zero bytes", json::array({with("bytes", 0u)}), false, metadata, 0},
      {"over 256 MiB", json::array({with("bytes", 268435457u)}), false, metadata, 0},
      {"upper sha", json::array({with("sha256", fingerprint_job(body).substr(0, 63) + "A")}), false, metadata,
       0},
      {"host url", json::array({with("url", "https://x/v1/jobs/job-1/files/1")}), false, metadata, 0},
      {"slash url", json::array({with("url", "/v1/jobs/job-1/files/1/")}), false, metadata, 0},
      {"side type", json::array({with("side", 1)}), false,
       "[json.exception.type_error.302] type must be string, but is number", 0},
  };
  // From the cases: a plain job takes one or two entries and an inlay job four, and tool IDs other
  // than 1 or 2 are refused. Sizes of 0 and 268435457 bytes are refused, and so is an uppercase
  // fingerprint or a url with a host or a trailing slash. Two identical entries are refused only
  // after the first is fetched, and a non-string side surfaces the JSON library's own type error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so the count covers only this case's fetches.
    files.fetched.clear();
    EXPECT_EQ(error(c.outputs.is_null() ? json() : c.outputs, c.inlay), c.error);
    EXPECT_EQ(files.fetched.size(), c.fetched);
  }
  // Inlay entries must name a side and the file type of their tool.
  const json inlay_gcode = entry(1, "gcode", body, "female");
  const json inlay_swapped = entry(1, "finishing", body, "female");
  for (const json& e : {inlay_gcode, inlay_swapped}) {
    EXPECT_EQ(error(json::array({e, e, e, e}), true), metadata);
  }
}

TEST_F(ToolpathDownload, FileChecks) {
  const std::string body = "G0 X1\n";
  const json e = entry(1, "gcode", body);
  // Plain fields, the answer's body built in the loop: GCC 12 at -O3 reports
  // strings inside a table of cases as maybe uninitialised.
  const struct {
    int status;
    const char* body;  // null: the expected body with one byte more
    const char* error;
  } cases[] = {
      {404, "{}", "Toolpath output download returned HTTP 404"},
      {200, nullptr, "Toolpath output size/SHA-256 integrity verification failed"},
      {200, "G0 X2\n", "Toolpath output size/SHA-256 integrity verification failed"},
  };
  for (const auto& c : cases) {
    // The same url is served again each round, so every case replaces the previous answer.
    files.by_path[e["url"].get<std::string>()] = {c.status,
                                                  c.body != nullptr ? std::string(c.body) : body + "x"};
    EXPECT_EQ(error(json::array({e})), c.error);
    // The HTTP status is recorded even when the download is refused, including the 200 answers
    // that fail the integrity check.
    EXPECT_EQ(last_status, static_cast<std::uint32_t>(c.status));
  }
  // One body holds a NUL byte and the other bytes that valid_utf8 refuses. Each is served with a
  // matching size and fingerprint, so only the text check can refuse it.
  for (const std::string& bad : {std::string("G0\0X", 4), std::string("G0\xC0\x80")}) {
    json b = entry(1, "gcode", bad);
    serve(b, bad);
    EXPECT_EQ(error(json::array({b})), "Toolpath output is not valid UTF-8 G-code");
  }
  // A failure at the second file discards the first.
  const json two = entry(2, "gcode", "G2\n");
  // Only the first url is served again; the second is unknown to Files and answers 404.
  serve(e, body);
  EXPECT_EQ(error(json::array({e, two})), "Toolpath output download returned HTTP 404");
  // last_status keeps the failing fetch's status, not the earlier 200.
  EXPECT_EQ(last_status, 404u);
}

}  // namespace
}  // namespace plintera::driver::toolpath
