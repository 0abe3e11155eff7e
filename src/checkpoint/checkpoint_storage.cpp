/*
 * Implements the checkpoint file's storage and the checks around it: loading with an in-memory
 * upgrade of files that lack "recoveryFiles", identity checks of the job and recovery files, the
 * save-time check and capture passes, persistence with private copies of the job files, and
 * clean-up of old task files. A FileIdentities instance lives for one operation and is passed
 * down, so recovery_file_fingerprint and validate_checkpoint_files reuse a fingerprint while the
 * file's stamp is unchanged. persist_checkpoint validates, copies, points the document at the
 * copies, validates again and only then replaces the checkpoint file. Failures are reported as
 * runtime_error with fixed messages.
 */
#include "checkpoint/checkpoint_storage.h"

#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "checkpoint/checkpoint_service.h"
#include "checkpoint/resume_analysis.h"
#include "gcode/fingerprint.h"
#include "platform/files.h"
#include "service/json_screen.h"

namespace plintera::driver {

namespace fs = std::filesystem;

// The checkpoint always sits in the user data folder that `environment` resolves, under the fixed
// name checkpoint-current.json.
std::filesystem::path java_checkpoint_storage_path(const platform::EnvironmentLookup& environment) {
  return platform::user_data_folder(environment) / "checkpoint-current.json";
}

// Same path, resolved from the running process's environment.
std::filesystem::path java_checkpoint_storage_path() {
  return java_checkpoint_storage_path(platform::process_environment());
}

namespace checkpoint {

namespace {

constexpr const char* kRecoveryMismatch = "Recovery file identity mismatch";
constexpr const char* kChangedBeforePersistence = "Recovery file changed before checkpoint persistence";

// Like std::stoull on a decimal text: leading blanks skipped, an optional
// "+", the digits up to the first other character.
std::uint64_t unsigned_text(const std::string& text) {
  std::size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
  if (pos < text.size() && text[pos] == '+') ++pos;
  // As with stoull, text with no digit after the blanks and sign throws invalid_argument; the
  // first non-digit after them only ends the number.
  if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') throw std::invalid_argument("stoull");
  std::uint64_t value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Refuses a step whose result would pass UINT64_MAX. With value 1844674407370955161: digit 5
    // gives (UINT64_MAX-5)/10 = 1844674407370955161, not greater, so 18446744073709551615 is
    // accepted; digit 6 gives ...160, which is smaller, so it throws.
    if (value > (UINT64_MAX - digit) / 10) throw std::out_of_range("stoull");
    value = value * 10 + digit;
  }
  return value;
}

// A legacy recovery file: it must be a regular file within the size limit,
// and of the recorded size when one is recorded.
std::string read_legacy_file(const fs::path& path) {
  std::error_code error;
  // symlink_status does not follow a link, so a link is not a regular file and is refused as a
  // mismatch, while a missing path reports "not found".
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) throw std::runtime_error("Checkpoint G-code file not found");
  if (!fs::is_regular_file(status) || fs::file_size(path) > kRecoveryFileLimit) {
    throw std::runtime_error(kRecoveryMismatch);
  }
  return read(path);
}

fs::path utf8_path(const nlohmann::json& value) {
  return fs::path(value.get<std::string>());
}

}  // namespace

nlohmann::json parse_checkpoint_text(std::string_view text) {
  // The bracket screen refuses nesting deeper than the limit, or unbalanced text, before the
  // recursive parser runs on it.
  switch (screen_json_brackets(text, kCheckpointJsonDepth)) {
    case JsonScreen::ok:
      break;
    case JsonScreen::too_deep:
      throw std::runtime_error("Checkpoint JSON nesting exceeds limit");
    case JsonScreen::unbalanced:
    case JsonScreen::open_at_end:
      throw std::runtime_error("Malformed checkpoint JSON");
  }
  // The parser would take a NUL byte for the end of the text.
  if (text.find('\0') != std::string_view::npos) throw std::runtime_error("Malformed checkpoint JSON");
  bool too_deep = false;
  // The callback is a second depth guard: returning false for a value deeper than the limit drops
  // it, and the flag turns that drop into an error.
  const nlohmann::json::parser_callback_t limit = [&](int depth, nlohmann::json::parse_event_t,
                                                      nlohmann::json&) {
    if (depth > kCheckpointJsonDepth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json result = nlohmann::json::parse(text.begin(), text.end(), limit);
  if (too_deep) throw std::runtime_error("Checkpoint JSON nesting exceeds limit");
  return result;
}

nlohmann::json load_checkpoint(const fs::path& storage_path) {
  // A missing checkpoint file is no error: the null tells the caller there is nothing to resume.
  if (!fs::exists(storage_path)) return nullptr;
  std::string text;
  try {
    // The read is capped at kCheckpointFileLimit; the cap's length_error and any system_error
    // become this function's own messages.
    text = platform::read_file(storage_path, kCheckpointFileLimit);
  } catch (const std::length_error&) {
    throw std::runtime_error("Checkpoint file is too large");
  } catch (const std::system_error&) {
    throw std::runtime_error("Checkpoint G-code file not found");
  }
  nlohmann::json checkpoint = parse_checkpoint_text(text);
  // A file already in the current layout is returned unchanged; everything below only upgrades
  // legacy files.
  if (checkpoint.is_object() && checkpoint.contains("recoveryFiles")) return checkpoint;

  nlohmann::json& metadata = checkpoint["sessionMetadata"];
  // Legacy metadata that is absent or not an object is treated as empty, so the loop below finds
  // no named files.
  if (!metadata.is_object()) metadata = nlohmann::json::object();
  nlohmann::json files = nlohmann::json::array();
  // Each legacy kind named by a non-empty "<kind>GcodeFile" becomes one element; its file is read
  // even when hash and size are recorded.
  for (const std::string kind : {"roughing", "finishing"}) {
    const auto named = metadata.find(kind + "GcodeFile");
    if (named == metadata.end() || !named->is_string() || named->get_ref<const std::string&>().empty()) {
      continue;
    }
    const std::string path = named->get<std::string>();
    const std::string bytes = read_legacy_file(fs::path(path));
    nlohmann::json element = nlohmann::json::object();
    element["fileType"] = kind;
    element["path"] = path;
    const auto hash = metadata.find(kind + "Hash");
    // A recorded "<kind>Hash" is kept as it stands; only a missing one is computed from the file's
    // bytes.
    element["fileHash"] = hash != metadata.end() ? hash->get<std::string>() : fingerprint_job(bytes);
    const auto size = metadata.find(kind + "Size");
    // Legacy sizes are decimal strings. For example "roughingSize": "1234" gives fileSize 1234,
    // and with no size recorded the byte count of the file read is used.
    element["fileSize"] = size != metadata.end() ? unsigned_text(size->get<std::string>())
                                                 : static_cast<std::uint64_t>(bytes.size());
    files.push_back(std::move(element));
  }
  // With neither kind named, the single element comes from the top-level "originalFileName",
  // "fileHash" and "fileSize", and at() throws when any is absent; the type is "activeFileType" or
  // "gcode".
  if (files.empty()) {
    nlohmann::json element = nlohmann::json::object();
    const auto active = metadata.find("activeFileType");
    element["fileType"] = active != metadata.end() ? active->get<std::string>() : std::string("gcode");
    element["path"] = checkpoint.at("originalFileName");
    element["fileHash"] = checkpoint.at("fileHash");
    element["fileSize"] = checkpoint.at("fileSize");
    files.push_back(std::move(element));
  }
  checkpoint["recoveryFiles"] = std::move(files);
  return checkpoint;
}

namespace {

[[noreturn]] void wrong_size(const char* size_message) {
  // A null message falls back to the generic identity mismatch.
  throw std::runtime_error(size_message != nullptr ? size_message : kRecoveryMismatch);
}

// What read_recovery_file checks before it opens the file.
void check_recovery_entry(const fs::path& path, std::uint64_t expected_size, const char* size_message) {
  // The recorded size is checked against the limit first, so an oversized entry is refused without
  // touching the file.
  if (expected_size > kRecoveryFileLimit) throw std::runtime_error(kRecoveryFileTooLarge);
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::is_regular_file(status)) throw std::runtime_error(kRecoveryMismatch);
  const std::uint64_t size = fs::file_size(path, error);
  if (error) throw std::runtime_error(kRecoveryMismatch);
  // The size check comes before any read, so a file of the wrong length is refused without opening
  // it.
  if (size != expected_size) wrong_size(size_message);
}

// The fingerprint and stamp of a file read in blocks of at most `limit`
// bytes in all; any failure to read throws "Recovery file identity mismatch".
FileIdentities::Identity fingerprint_file(const fs::path& path, std::uint64_t limit) {
  JobFingerprint fingerprint;
  FileIdentities::Identity identity;
  try {
    // The limit bounds the bytes read in total. The size is summed from the blocks themselves, so
    // callers compare what was actually read, and the returned stamp belongs to the same read.
    identity.stamp =
        platform::read_file_blocks(path, static_cast<std::size_t>(limit), [&](std::string_view block) {
          fingerprint.update(block);
          identity.size += block.size();
        });
  } catch (const std::exception&) {
    throw std::runtime_error(kRecoveryMismatch);
  }
  identity.sha256 = fingerprint.digest();
  return identity;
}

}  // namespace

void FileIdentities::remember(const fs::path& path, Identity identity, bool analysed) {
  // The analysed mark is kept by fingerprint, not by path, so any later path with the same bytes
  // counts as analysed.
  if (analysed) analysed_.insert(identity.sha256);
  // A second read of the same path replaces the earlier entry.
  files_[path] = std::move(identity);
}

const FileIdentities::Identity* FileIdentities::current(const fs::path& path) const {
  const auto found = files_.find(path);
  if (found == files_.end()) return nullptr;
  // The file is stamped again now; a missing stamp or a different one makes the entry unusable,
  // though it stays stored.
  const std::optional<platform::FileStamp> now = platform::file_stamp(path);
  return now && *now == found->second.stamp ? &found->second : nullptr;
}

bool FileIdentities::analysed(const std::string& sha256) const {
  return analysed_.count(sha256) > 0;
}

std::string read_recovery_file(const fs::path& path, std::uint64_t expected_size, const char* size_message) {
  // The size is checked before the read and again after it, since the file may change in between.
  check_recovery_entry(path, expected_size, size_message);
  std::string bytes;
  try {
    bytes = platform::read_file(path, static_cast<std::size_t>(kRecoveryFileLimit));
  } catch (const std::exception&) {
    throw std::runtime_error(kRecoveryMismatch);
  }
  if (bytes.size() != expected_size) wrong_size(size_message);
  return bytes;
}

std::string recovery_file_fingerprint(const fs::path& path, std::uint64_t expected_size,
                                      const char* size_message, FileIdentities* known) {
  // The entry checks run even on a cache hit, so a file replaced by a link or resized is still
  // refused.
  check_recovery_entry(path, expected_size, size_message);
  if (known != nullptr) {
    if (const FileIdentities::Identity* identity = known->current(path)) {
      if (identity->size != expected_size) wrong_size(size_message);
      return identity->sha256;
    }
  }
  // On a cache miss the file is hashed in blocks and remembered as not analysed, because only the
  // job file goes through the resume analysis.
  FileIdentities::Identity identity = fingerprint_file(path, kRecoveryFileLimit);
  if (identity.size != expected_size) wrong_size(size_message);
  std::string sha256 = identity.sha256;
  if (known != nullptr) known->remember(path, std::move(identity), false);
  return sha256;
}

void validate_checkpoint_files(const nlohmann::json& checkpoint, FileIdentities* known) {
  const fs::path program = utf8_path(checkpoint.at("originalFileName"));
  const FileIdentities::Identity* identity = known != nullptr ? known->current(program) : nullptr;
  // A file whose bytes are those of an analysed file needs no analysis.
  if (identity == nullptr || !known->analysed(identity->sha256)) {
    const ResumeFileAnalysis analysis = analyze_resume_file(program, false);
    if (known != nullptr) known->remember(program, {analysis.sha256, analysis.size, analysis.stamp}, true);
    if (checkpoint.at("fileHash").get<std::string>() != analysis.sha256 ||
        checkpoint.at("fileSize").get<std::uint64_t>() != analysis.size) {
      throw std::runtime_error("G-code file identity does not match checkpoint");
    }
  } else if (checkpoint.at("fileHash").get<std::string>() != identity->sha256 ||
             checkpoint.at("fileSize").get<std::uint64_t>() != identity->size) {
    throw std::runtime_error("G-code file identity does not match checkpoint");
  }
  const nlohmann::json& files = checkpoint.at("recoveryFiles");
  // A null "recoveryFiles" means nothing to check, while a missing key makes at() throw.
  if (files.is_null()) return;
  if (!files.is_array()) throw std::runtime_error(kRecoveryMismatch);
  for (const nlohmann::json& element : files) {
    const fs::path path = utf8_path(element.at("path"));
    const std::string sha256 =
        recovery_file_fingerprint(path, element.at("fileSize").get<std::uint64_t>(), nullptr, known);
    if (element.at("fileHash").get<std::string>() != sha256) throw std::runtime_error(kRecoveryMismatch);
  }
}

void check_recovery_sizes(const nlohmann::json& recovery) {
  // Only an array is checked. Elements that are not objects, or lack a numeric size, are passed
  // over and left to later checks.
  if (!recovery.is_array()) return;
  for (const nlohmann::json& file : recovery) {
    const auto size = file.is_object() ? file.find("fileSize") : file.end();
    if (size != file.end() && size->is_number() &&
        size->get<double>() > static_cast<double>(kRecoveryFileLimit)) {
      throw std::runtime_error(kSaveTooLarge);
    }
  }
}

SaveCheck check_save(const fs::path& program_path, const ProgramText* stream, nlohmann::json recovery) {
  // The cheap size check runs first, so an oversized job file is refused before any file is read.
  check_recovery_sizes(recovery);
  // One pass over the job: each prepared line is compared with the
  // controller's, without keeping it.
  std::size_t count = 0;
  bool differs = false;
  const ResumeFileAnalysis analysis = analyze_resume_file(program_path, [&](std::string_view line) {
    // A line differs once the job has more lines than the stream or a text differs; scanning
    // continues so the count covers the whole file.
    if (stream != nullptr && (count >= stream->size() || stream->Text(count) != line)) differs = true;
    ++count;
  });
  // The count catches a shorter job: a 9-line file against a 10-line stream never marks a line,
  // but 9 != 10 throws.
  if (stream != nullptr && (differs || count != stream->size())) {
    throw std::runtime_error("Loaded stream and Java prepared-line sequence differ");
  }
  // A fresh cache, so nothing this check read is trusted by a later operation.
  FileIdentities known;
  fingerprint_recovery_files(recovery, known);
  SaveCheck out;
  out.sha256 = analysis.sha256;
  out.size = analysis.size;
  out.lines = count;
  out.recovery = std::move(recovery);
  return out;
}

CapturedProgram capture_program(const fs::path& program_path, const SaveCheck& checked,
                                std::int32_t completed_line, FileIdentities& known) {
  // One pass over the job, replaying it up to the cut without keeping it.
  CapturedProgram out;
  std::size_t count = 0;
  ResumeReplayer replayer;
  std::exception_ptr replay_failure;
  // A negative completed_line replays nothing here and is refused after the pass.
  const std::size_t replayed = static_cast<std::size_t>(std::max(completed_line, 0));
  const ResumeFileAnalysis analysis = analyze_resume_file(program_path, [&](std::string_view line) {
    // Only the first replay failure is kept, and the callback never throws, so the pass still
    // reads the whole file and the hash covers all of it.
    if (count < replayed && !replay_failure) {
      try {
        replayer.feed(line);
      } catch (const std::exception&) {
        replay_failure = std::current_exception();
      }
    }
    ++count;
  });
  // The analysis succeeded, so the bytes are remembered as analysed even if the checks below then
  // throw.
  known.remember(program_path, {analysis.sha256, analysis.size, analysis.stamp}, true);
  // The loaded lines were compared with the file as it was then.
  if (analysis.sha256 != checked.sha256 || analysis.size != checked.size) {
    throw std::runtime_error("Loaded stream and Java prepared-line sequence differ");
  }
  // The cut must lie within the file: 120 completed lines on a 100-line file throws here.
  if (completed_line < 0 || static_cast<std::size_t>(completed_line) > count) {
    throw std::runtime_error("Prepared command boundary mismatch");
  }
  // The replay's own error is raised only after the identity and boundary checks, which take
  // precedence.
  if (replay_failure) std::rethrow_exception(replay_failure);
  out.sha256 = analysis.sha256;
  out.size = analysis.size;
  out.lines = count;
  out.replay = replayer.result();
  return out;
}

void fingerprint_recovery_files(nlohmann::json& recovery, FileIdentities& known) {
  // A null recovery list passes and iterates no elements; any other non-array is refused.
  if (!recovery.is_null() && !recovery.is_array()) throw std::runtime_error("Recovery file changed");
  for (nlohmann::json& element : recovery) {
    const std::string path = element.at("path").get<std::string>();
    const std::string sha256 = recovery_file_fingerprint(path, element.at("fileSize").get<std::uint64_t>(),
                                                         "Recovery file changed", &known);
    // A recorded hash must match the file, and an element without one gets the computed hash
    // written in.
    if (element.contains("fileHash") && element.at("fileHash") != sha256) {
      throw std::runtime_error("Recovery file changed");
    }
    element["fileHash"] = sha256;
  }
}

namespace {

// True when `copy` already is a regular file holding the bytes of `sha256`;
// it is then remembered in `known`. An unreadable copy is not right.
bool copy_is_right(const fs::path& copy, std::uint64_t size, const std::string& sha256,
                   FileIdentities& known) {
  std::error_code error;
  // Cheap checks first: a link, an unreadable entry or a size mismatch means the copy is rewritten
  // without reading it.
  if (!fs::is_regular_file(fs::symlink_status(copy, error)) || error || fs::file_size(copy, error) != size ||
      error) {
    return false;
  }
  if (const FileIdentities::Identity* identity = known.current(copy)) {
    return identity->sha256 == sha256 && identity->size == size;
  }
  try {
    // The read is bounded by the expected size, and a copy that matches is remembered for the
    // revalidation that follows.
    FileIdentities::Identity identity = fingerprint_file(copy, size);
    if (identity.sha256 != sha256 || identity.size != size) return false;
    known.remember(copy, std::move(identity), false);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Writes a temporary sibling of `copy`, syncs it and renames it over the
// copy's name.
void write_copy(const fs::path& copy, const std::string& bytes) {
  try {
    // The copy gets owner-only access, and any failure, whatever its kind, becomes one message.
    platform::replace_file_atomically(copy, bytes, "Cannot persist recovery G-code",
                                      platform::FileAccess::owner_only);
  } catch (const std::exception&) {
    throw std::runtime_error("Cannot persist recovery G-code");
  }
}

const char* current_file_kind(const std::string& type) {
  if (type == "roughing") return "ROUGHING_GCODE";
  if (type == "finishing") return "FINISHING_GCODE";
  // Any type other than roughing or finishing, such as the legacy default "gcode", is reported as
  // a user file.
  return "USER_GCODE";
}

}  // namespace

std::string checkpoint_text(const nlohmann::json& checkpoint) {
  // With ensure_ascii false, UTF-8 in paths is written unescaped; key order comes from the json
  // object's sorted map.
  return checkpoint.dump(2, ' ', false);
}

void persist_checkpoint(nlohmann::json& checkpoint, const fs::path& storage_path,
                        const fs::path& program_path, const PersistFault& fault) {
  // The fault hook is called before each step, so a step can be made to fail without touching any
  // file.
  const auto at = [&](PersistStep step) {
    if (fault) fault(step);
  };
  // The files read here are read once: a later check of a file that is
  // unchanged since uses what was read.
  FileIdentities known;
  at(PersistStep::validate);
  // Validation runs first, so a changed job file throws before any folder or copy is written.
  validate_checkpoint_files(checkpoint, &known);
  at(PersistStep::copies_folder);
  const fs::path copies = storage_path.parent_path() / "checkpoint-files";
  platform::ensure_private_folder(copies);
  nlohmann::json& files = checkpoint.at("recoveryFiles");
  nlohmann::json& metadata = checkpoint.at("sessionMetadata");
  if (files.is_array()) {
    for (nlohmann::json& element : files) {
      at(PersistStep::copy);
      const fs::path source = utf8_path(element.at("path"));
      const std::uint64_t size = element.at("fileSize").get<std::uint64_t>();
      // Usually answered from `known` by the validation above; the hash is then compared with what
      // the element recorded.
      const std::string sha256 = recovery_file_fingerprint(source, size, kChangedBeforePersistence, &known);
      if (element.at("fileHash").get<std::string>() != sha256) {
        throw std::runtime_error(kChangedBeforePersistence);
      }
      // An existing copy with the right content is kept; otherwise the copy
      // is written from the source as read now, which must still be the
      // fingerprinted bytes.
      const fs::path copy = copies / (sha256 + ".gcode");
      if (!copy_is_right(copy, size, sha256, known)) {
        // The source is read whole and hashed again, because it may have changed after it was
        // fingerprinted; only bytes that match are written.
        const std::string bytes = read_recovery_file(source, size, kChangedBeforePersistence);
        if (fingerprint_job(bytes) != sha256) throw std::runtime_error(kChangedBeforePersistence);
        write_copy(copy, bytes);
      }
      element["path"] = copy.string();
      const std::string type = element.at("fileType").get<std::string>();
      // The legacy fields are mirrored so a reader of the old layout finds the copies; the size is
      // a decimal string, as load_checkpoint expects.
      if (type == "roughing" || type == "finishing") {
        metadata[type + "GcodeFile"] = copy.string();
        metadata[type + "Hash"] = sha256;
        metadata[type + "Size"] = std::to_string(size);
      }
      // fs::path equality is a lexical comparison, so only the element whose path is spelt like
      // `program_path` retargets "originalFileName".
      if (source == program_path) {
        checkpoint["originalFileName"] = copy.string();
        metadata["currentFile"] = copy.string();
        metadata["currentFileKind"] = current_file_kind(type);
      }
    }
  }
  at(PersistStep::revalidate);
  // Validation runs again on the rewritten document, which now names the copies; `known` spares
  // rereading what was just hashed or written.
  validate_checkpoint_files(checkpoint, &known);
  at(PersistStep::storage_folder);
  platform::ensure_private_folder(storage_path.parent_path());
  // The text is built before the replace step, so a failure to serialise leaves the old file
  // untouched.
  const std::string text = checkpoint_text(checkpoint);
  at(PersistStep::replace);
  try {
    platform::replace_file_atomically(storage_path, text, "Cannot write checkpoint",
                                      platform::FileAccess::owner_only);
  } catch (const platform::FileReplaceError& e) {
    // Failures at rename or folder sync report errno and the path; failures at any earlier step
    // get the generic message.
    if (e.step() == platform::ReplaceStep::rename || e.step() == platform::ReplaceStep::sync_folder) {
      throw std::runtime_error("Cannot atomically replace checkpoint: errno=" +
                               std::to_string(e.code().value()) + " path=" + storage_path.string());
    }
    throw std::runtime_error("Cannot write checkpoint");
  }
}

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Flooring, rather than truncating, keeps the day right before 1970 and drops the fraction:
  // 1970-01-02 03:04:05.9 prints "1970-01-02T03:04:05Z".
  const auto seconds = floor<std::chrono::seconds>(when);
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss<std::chrono::seconds> time(seconds - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

namespace {

bool lower_hex_run(std::string_view text, std::size_t pos, std::size_t count) {
  // Bounds are checked first, and only lowercase hex digits count.
  if (text.size() < pos + count) return false;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "-", one or more decimal digits and `suffix`, exactly to the end.
bool digits_then(std::string_view text, std::size_t pos, std::string_view suffix) {
  if (pos >= text.size() || text[pos] != '-') return false;
  std::size_t end = pos + 1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // At least one digit is required, and the suffix must end the name exactly.
  return end > pos + 1 && text.substr(end) == suffix;
}

}  // namespace

bool is_task_file_name(std::string_view name) {
  constexpr std::string_view kTask = "gcode-";
  constexpr std::string_view kBatch = "batch-gcode-merged-";
  // Task names are "gcode-", 24 hex digits, "-", 16 hex digits, "-", digits and ".gc"; with a = 6
  // the second dash sits at 30 and the digits start at 47.
  if (name.substr(0, kTask.size()) == kTask) {
    const std::size_t a = kTask.size();
    return lower_hex_run(name, a, 24) && name.size() > a + 24 && name[a + 24] == '-' &&
           lower_hex_run(name, a + 25, 16) && digits_then(name, a + 41, ".gc");
  }
  if (name.substr(0, kBatch.size()) == kBatch) {
    // Batch names are "batch-gcode-merged-", 24 hex digits, then "-", digits and ".gcode".
    const std::size_t a = kBatch.size();
    return lower_hex_run(name, a, 24) && digits_then(name, a + 24, ".gcode");
  }
  return false;
}

void clean_expired_task_files(const fs::path& storage_path, const fs::path& task_folder) {
  try {
    // A task folder that is missing or reached through a link leaves everything in place.
    if (!fs::is_directory(fs::symlink_status(task_folder))) return;
    std::vector<fs::path> protected_files;
    if (fs::exists(storage_path)) {
      const nlohmann::json checkpoint = load_checkpoint(storage_path);
      const nlohmann::json& files = checkpoint.at("recoveryFiles");
      // A checkpoint whose recovery list is not a non-empty array ends the walk before anything is
      // deleted.
      if (!files.is_array() || files.empty()) return;
      protected_files.push_back(utf8_path(checkpoint.at("originalFileName")));
      for (const nlohmann::json& element : files) protected_files.push_back(utf8_path(element.at("path")));
      for (const fs::path& file : protected_files) {
        // If any file the checkpoint needs is missing, nothing is deleted.
        if (!fs::is_regular_file(file)) return;
      }
    }
    // The cutoff is 604800 seconds, seven days, before now.
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(604'800);
    for (const fs::directory_entry& entry : fs::directory_iterator(task_folder)) {
      if (!is_task_file_name(entry.path().filename().string())) continue;
      if (!fs::is_regular_file(entry.symlink_status())) continue;
      if (!(fs::last_write_time(entry.path()) < cutoff)) continue;
      bool needed = false;
      for (const fs::path& file : protected_files) {
        // equivalent compares the files themselves, so a protected file reached under another name
        // is still kept.
        if (fs::equivalent(entry.path(), file)) {
          needed = true;
          break;
        }
      }
      if (needed) continue;
      std::error_code ignored;
      // A failed removal is ignored and the walk goes on to the next entry.
      fs::remove(entry.path(), ignored);
    }
  } catch (const std::exception&) {
    // Keeping files is the safe side: any doubt ends the walk.
  }
}

}  // namespace checkpoint
}  // namespace plintera::driver
