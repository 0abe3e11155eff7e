/*
 * Checks the signed text form of a Checkpoint record. encode_checkpoint writes a version line,
 * then one "key value" line per field in a fixed order, then a trailer: "SHA256 ", the 64-digit
 * lowercase fingerprint of everything before it, and a line feed. decode_checkpoint refuses
 * damaged text in a fixed order: size, trailer, digest, version, each field in turn, then record
 * validation. Helpers strip and re-sign bodies so that tampered text gets past the digest and
 * reaches the later checks. The file tests save over an existing file and then inspect what the
 * folder holds.
 */
#include "gcode/checkpoint_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <system_error>

#include "gcode/fingerprint.h"
#include "gcode/refusal.h"
#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

using testing::refusal;

// Shared message for records that parse but break a validity rule; a record whose stable flag is
// false is refused with it too.
constexpr const char* kInvalid = "Invalid checkpoint or missing drained stable-Idle boundary";

// A valid record whose fields all differ from a fresh Checkpoint, so a field dropped in either
// direction shows up in the round trip. The device keeps its leading, doubled and trailing blanks.
Checkpoint sample() {
  Checkpoint c;
  c.job = fingerprint_job("G1 X1\n");
  c.device = " shop  router ";
  c.next = 5;
  c.total = 9;
  c.work = {0.1, -2.5, 1e-05};
  c.machine = {10.1, 7.5, -99.99999};
  c.offset = {10.0, 10.0, -100.00000};
  // Sets the third offset to exactly machine minus work (-99.99999 - 0.00001), so it agrees with
  // the coordinates validation compares it to; the golden text shows it printed as -100.
  c.offset[2] = c.machine[2] - c.work[2];
  c.aux = {1.5, -3};
  c.frame = "G55";
  c.motion = "G0";
  c.feed = 800;
  c.speed = 12000.5;
  c.tool = 6;
  c.spindle = true;
  c.clockwise = false;
  c.coolant = true;
  c.mist = true;
  c.confirm_tool = true;
  c.stable = true;
  return c;
}

// Drops the 72-byte trailer: 7 bytes for "SHA256 ", 64 hex digits and the final line feed.
std::string body_of(const std::string& text) {
  return text.substr(0, text.size() - 72);
}
// Appends a correct trailer to any body, so a tampered body passes the digest check and reaches
// the field checks.
std::string signed_text(const std::string& body) {
  return body + "SHA256 " + fingerprint_job(body) + "\n";
}

// Re-signs the encoded sample after replacing the text of one line.
std::string with_line(const std::string& key, const std::string& replacement) {
  std::string body = body_of(encode_checkpoint(sample()));
  // Searching for a line feed before the key matches whole keys at line starts only, so the
  // version line is never replaced; the +1 skips that line feed.
  const std::size_t start = body.find("\n" + key + " ") + 1;
  const std::size_t end = body.find('\n', start);
  body.replace(start, end - start, replacement);
  return signed_text(body);
}

TEST(CheckpointText, FreshRecord) {
  // A default-constructed record holds version 1, G54, G1, clockwise and no job, and is not
  // stable, so it cannot be encoded as it is.
  const Checkpoint fresh;
  EXPECT_EQ(fresh.version, 1);
  EXPECT_EQ(fresh.frame, "G54");
  EXPECT_EQ(fresh.motion, "G1");
  EXPECT_TRUE(fresh.clockwise);
  EXPECT_FALSE(fresh.stable);
  EXPECT_EQ(fresh.next, 0u);
  EXPECT_TRUE(fresh.job.empty());
}

TEST(CheckpointText, GoldenTextAndRoundTrip) {
  const Checkpoint c = sample();
  const std::string text = encode_checkpoint(c);
  const std::string body =
      "PLINTERA_CHECKPOINT 1\n"
      "job " +
      c.job +
      "\n"
      "device  shop  router \n"
      "next 5\n"
      "total 9\n"
      "work 0.10000000000000001 -2.5 1.0000000000000001e-05\n"
      "machine 10.1 7.5 -99.999989999999997\n"
      "offset 10 10 -100\n"
      "aux 2 1.5 -3\n"
      "frame G55\n"
      "motion G0\n"
      "feed 800\n"
      "speed 12000.5\n"
      "tool 6\n"
      "spindle 1\n"
      "clockwise 0\n"
      "coolant 1\n"
      "mist 1\n"
      "confirm_tool 1\n"
      "stable 1\n";
  // The whole text is compared, so any change to spacing, key order or number formatting fails
  // here; 0.1, for example, is written as 0.10000000000000001 and decodes to the same double.
  EXPECT_EQ(text, signed_text(body));
  EXPECT_EQ(decode_checkpoint(text), c);

  Checkpoint plain = sample();
  plain.aux.clear();
  plain.next = plain.total;  // nothing left is still a valid record
  const std::string plain_text = encode_checkpoint(plain);
  // An empty aux list is still written, as a count of 0.
  EXPECT_NE(plain_text.find("\naux 0\n"), std::string::npos);
  EXPECT_EQ(decode_checkpoint(plain_text), plain);
}

TEST(CheckpointText, DecodeRefusalsInOrder) {
  const std::string good = encode_checkpoint(sample());
  std::string crlf;
  // Turns every body line feed into CRLF and ends the kept trailer with CRLF too; the digest still
  // matches the LF body, so this text is refused at the trailer check, which runs first.
  for (const char ch : body_of(good)) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  crlf += good.substr(good.size() - 72, 71) + "\r\n";
  std::string changed = good;
  // Index 30 lies inside the job fingerprint, because the version line and "job " take 26 bytes.
  // Swapping a and b keeps it a hex digit, so only the digest check can notice.
  changed[30] = changed[30] == 'a' ? 'b' : 'a';
  std::string upper = good;
  // Upper-cases the 64 trailer digits, from size-65 up to the final line feed; only lowercase
  // digests are accepted, so this fails integrity rather than parsing.
  for (std::size_t i = good.size() - 65; i < good.size() - 1; ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  const std::string body = body_of(good);
  // Replaces the version line of the body and re-signs the result.
  const auto replace_first = [&](const std::string& line) {
    return signed_text(line + body.substr(body.find('\n')));
  };
  std::string empty_before_device = body;
  // An empty line before device makes that field fail; the message names the key the decoder
  // expected.
  empty_before_device.insert(empty_before_device.find("device "), "\n");
  std::string swapped = body;  // next and total swapped
  // Both strings are 14 bytes, so the rest of the body is unchanged. The decoder reports the first
  // key out of place, which is next.
  swapped.replace(swapped.find("next 5\ntotal 9"), 14, "total 9\nnext 5");
  // Each text breaks a single rule, listed in the order the decoder checks them, so the message
  // shows which check fires first.
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"71 bytes", std::string(71, '\n'), "Checkpoint size is invalid"},
      {"16385 bytes", std::string(16385, '\n'), "Checkpoint size is invalid"},
      {"crlf", crlf, "Checkpoint checksum record is missing"},
      {"byte appended", good + "x", "Checkpoint checksum record is missing"},
      {"no trailer", std::string(100, 'x') + "\n", "Checkpoint checksum record is missing"},
      {"trailer alone", good.substr(good.size() - 72), "Checkpoint checksum record is missing"},
      {"changed body byte", changed, "Checkpoint integrity check failed"},
      {"upper-case digest", upper, "Checkpoint integrity check failed"},
      {"version 2", replace_first("PLINTERA_CHECKPOINT 2"), "Unsupported checkpoint version"},
      {"blank after version", replace_first("PLINTERA_CHECKPOINT 1 "), "Unsupported checkpoint version"},
      {"empty line before device", signed_text(empty_before_device), "Malformed checkpoint field: device "},
      {"keys out of order", signed_text(swapped), "Malformed checkpoint field: next "},
      {"job key missing", with_line("job", "jobs 1"), "Malformed checkpoint field: job "},
      {"two numbers", with_line("next", "next 5 6"), "Extra checkpoint numeric token"},
      {"trailing letters", with_line("next", "next 5x"), "Extra checkpoint numeric token"},
      {"negative next", with_line("next", "next -1"), "Malformed checkpoint number"},
      {"next too large", with_line("next", "next 18446744073709551616"), "Malformed checkpoint number"},
      {"work two axes", with_line("work", "work 1 2"), "Malformed checkpoint position"},
      {"work four axes", with_line("work", "work 1 2 3 4"), "Extra checkpoint position axis"},
      {"work infinity", with_line("work", "work inf 2 3"), "Malformed checkpoint position"},
      {"work hexadecimal", with_line("work", "work 0x10 2 3"), "Malformed checkpoint position"},
      {"aux count 4", with_line("aux", "aux 4 1 2 3 4"), "Invalid checkpoint auxiliary axis count"},
      {"aux count missing", with_line("aux", "aux x"), "Invalid checkpoint auxiliary axis count"},
      {"aux missing value", with_line("aux", "aux 2 1"), "Missing checkpoint auxiliary machine axis"},
      {"aux extra value", with_line("aux", "aux 1 1 2"), "Extra checkpoint auxiliary axis"},
      {"feed text", with_line("feed", "feed fast"), "Malformed checkpoint number"},
      {"tool out of int range", with_line("tool", "tool 99999999999"), "Malformed checkpoint number"},
      {"spindle 2", with_line("spindle", "spindle 2"), "Malformed checkpoint boolean"},
      {"spindle -1", with_line("spindle", "spindle -1"), "Malformed checkpoint boolean"},
      {"spindle true", with_line("spindle", "spindle true"), "Malformed checkpoint number"},
      {"blank line after stable", signed_text(body + "\n"), "Unexpected checkpoint data"},
      {"stable 0", with_line("stable", "stable 0"), kInvalid},
      {"frame G53", with_line("frame", "frame G53"), kInvalid},
      {"frame g54", with_line("frame", "frame g54"), kInvalid},
      {"motion G00", with_line("motion", "motion G00"), kInvalid},
      {"tool -1", with_line("tool", "tool -1"), kInvalid},
      {"negative feed", with_line("feed", "feed -1"), kInvalid},
      {"next above total", with_line("next", "next 10"), kInvalid},
      {"offset off by 0.02", with_line("offset", "offset 10.02 10 -100.00000999999999"),
       "Checkpoint work/machine coordinates and offset are inconsistent"},
  };
  for (const auto& c : cases) {
    // Names the case in any failing assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal<std::invalid_argument>([&] { decode_checkpoint(c.text); }), c.message);
  }
  // Blanks around a number and a leading plus are read.
  EXPECT_EQ(decode_checkpoint(with_line("next", "next   5  ")).next, 5u);
  EXPECT_EQ(decode_checkpoint(with_line("tool", "tool +6")).tool, 6);
  // 10.005 is 0.005 away from machine minus work (10.1 - 0.1 = 10), inside the 0.01 allowed; the
  // 10.02 case above is refused.
  EXPECT_EQ(decode_checkpoint(with_line("offset", "offset 10.005 10 -100.00000999999999")).offset[0], 10.005);
}

TEST(CheckpointText, Validation) {
  // Each change breaks one rule of a valid sample. "work beyond 1e9" moves machine and zeroes
  // offset as well, so only the range limit fails. "total too large" raises next too, so next
  // never exceeds total.
  const struct {
    const char* name;
    std::function<void(Checkpoint&)> change;
  } invalid[] = {
      {"version", [](Checkpoint& c) { c.version = 2; }},
      {"short job", [](Checkpoint& c) { c.job.pop_back(); }},
      {"upper-case job", [](Checkpoint& c) { c.job[0] = 'A'; }},
      {"empty device", [](Checkpoint& c) { c.device.clear(); }},
      {"long device", [](Checkpoint& c) { c.device = std::string(129, 'd'); }},
      {"tab in device", [](Checkpoint& c) { c.device = "a\tb"; }},
      {"total too large", [](Checkpoint& c) { c.total = c.next = 10000001; }},
      {"work beyond 1e9", [](Checkpoint& c) { c.work[0] = 2e9, c.machine[0] = 2e9, c.offset[0] = 0; }},
      {"nan machine", [](Checkpoint& c) { c.machine[1] = NAN; }},
      {"four aux",
       [](Checkpoint& c) {
         c.aux = {1, 2, 3, 4};
       }},
      {"infinite aux", [](Checkpoint& c) { c.aux = {INFINITY}; }},
      {"frame G60", [](Checkpoint& c) { c.frame = "G60"; }},
      {"motion G2", [](Checkpoint& c) { c.motion = "G2"; }},
      {"speed above 1e9", [](Checkpoint& c) { c.speed = 1.5e9; }},
      {"tool above 1e6", [](Checkpoint& c) { c.tool = 1000001; }},
      {"not stable", [](Checkpoint& c) { c.stable = false; }},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    Checkpoint record = sample();
    c.change(record);
    // Encoding validates first, so every case is refused with the shared message.
    EXPECT_EQ(refusal<std::invalid_argument>([&] { encode_checkpoint(record); }), kInvalid);
  }
  // Offset must equal machine minus work within 0.01: on X the difference here is exactly 0.01 and
  // passes, and at 0.0101 it is refused.
  Checkpoint edge = sample();
  edge.work = {0, 0, 0};
  edge.machine = {0.01, 0, 0};
  edge.offset = {0, 0, 0};
  EXPECT_NO_THROW(validate_checkpoint(edge));  // exactly 0.01 passes
  edge.machine[0] = 0.0101;
  EXPECT_EQ(refusal<std::invalid_argument>([&] { validate_checkpoint(edge); }),
            "Checkpoint work/machine coordinates and offset are inconsistent");
}

using plintera::testing::TempFolder;

class CheckpointFiles : public ::testing::Test {
 protected:
  // Each test gets its own fresh folder.
  TempFolder folder;
};

TEST_F(CheckpointFiles, SaveAndLoad) {
  const auto path = folder.path() / "data.ckpt";
  // An existing file is replaced, not refused.
  TempFolder::write(path, "old");
  save_checkpoint(path, sample());
  EXPECT_EQ(load_checkpoint(path), sample());
  // Only the target remains, so no temporary file from the save is left behind.
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"data.ckpt"}));

  Checkpoint invalid = sample();
  invalid.stable = false;
  EXPECT_EQ(refusal<std::invalid_argument>([&] { save_checkpoint(path, invalid); }), kInvalid);
  // A refused save leaves the earlier saved file readable and unchanged.
  EXPECT_EQ(load_checkpoint(path), sample());
}

TEST_F(CheckpointFiles, FailedSaveLeavesOldFileAndNoTemporary) {
  const auto path = folder.path() / "data.ckpt";
  // Making the target a non-empty folder lets the temporary be written but makes the replacement
  // fail with a system_error.
  std::filesystem::create_directories(path / "inside");
  try {
    save_checkpoint(path, sample());
    FAIL() << "saved";
  } catch (const std::system_error& e) {
    // rfind at position 0 tests for a prefix, so further detail may follow in the message.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot replace checkpoint", 0), 0u) << e.what();
  }
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"data.ckpt"}));
  EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
}

TEST_F(CheckpointFiles, TemporaryFileThatCannotBeCreatedIsReportedAsSuch) {
  const auto path = folder.path() / "missing" / "data.ckpt";
  // The missing parent folder stops the temporary from being created, which is a runtime_error,
  // and nothing is left in the folder.
  EXPECT_EQ(refusal<std::runtime_error>([&] { save_checkpoint(path, sample()); }),
            "Cannot persist checkpoint temporary file");
  EXPECT_TRUE(folder.entries().empty());
}

TEST_F(CheckpointFiles, LoadRefusals) {
  EXPECT_EQ(refusal<std::runtime_error>([&] { load_checkpoint(folder.path() / "missing.ckpt"); }),
            "Cannot open checkpoint");
  const auto large = folder.path() / "large.ckpt";
  TempFolder::write(large, std::string(16385, '\n'));
  // Loading refuses an oversize file with a length_error of its own; an empty file passes that
  // check and fails decode's size check.
  EXPECT_EQ(refusal<std::length_error>([&] { load_checkpoint(large); }), "Checkpoint is too large");
  const auto empty = folder.path() / "empty.ckpt";
  TempFolder::write(empty, "");
  EXPECT_EQ(refusal<std::invalid_argument>([&] { load_checkpoint(empty); }), "Checkpoint size is invalid");
}

}  // namespace
}  // namespace plintera::driver
