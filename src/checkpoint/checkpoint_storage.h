// The checkpoint file: its location, its legacy-compatible JSON layout,
// loading with the upgrade of files without "recoveryFiles", the identity
// check of the job files it names, its crash-safe replacement together with
// copies of those files, and the clean-up of expired task files. Internal to
// the checkpoint subsystem; every function runs on the caller's thread and
// blocks it for the file operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "checkpoint/resume_analysis.h"
#include "controller/program_lines.h"
#include "platform/files.h"

namespace plintera::driver::checkpoint {

// Largest checkpoint file that is read, and largest recovery file: the most
// a recovery reads back and sends to the browser, so a save refuses bigger
// job files before the machine stops and no checkpoint naming one is valid.
inline constexpr std::size_t kCheckpointFileLimit = 16u << 20;
inline constexpr std::uint64_t kRecoveryFileLimit = 100ull << 20;
inline constexpr const char* kRecoveryFileTooLarge = "Recovery file exceeds 100 MiB";
inline constexpr int kCheckpointJsonDepth = 64;

// The stored checkpoint at `storage_path`, upgraded in memory when it has no
// "recoveryFiles"; null when the path does not exist.
nlohmann::json load_checkpoint(const std::filesystem::path& storage_path);

// The parse of the checkpoint file's text, depth- and size-limited; throws
// for anything that is not well-formed JSON.
nlohmann::json parse_checkpoint_text(std::string_view text);

// The bytes of a recovery file, opened only when it is a regular file (no
// link followed) of `expected_size` bytes, at most kRecoveryFileLimit
// (kRecoveryFileTooLarge otherwise); anything else throws "Recovery file
// identity mismatch", except a regular file of another size, which throws
// `size_message` when one is given.
std::string read_recovery_file(const std::filesystem::path& path, std::uint64_t expected_size,
                               const char* size_message = nullptr);

// The fingerprints of files read during one operation, so that a file it
// has just read is not read again: an entry serves only while the file's
// stamp is the one it had when it was read. Single-threaded.
class FileIdentities {
 public:
  struct Identity {
    std::string sha256;
    std::uint64_t size = 0;
    platform::FileStamp stamp;
  };

  // `analysed`: the bytes passed the resume analysis, so every file with
  // the same fingerprint would too.
  void remember(const std::filesystem::path& path, Identity identity, bool analysed);
  // The entry of `path` when its file is still as it was read; else null.
  const Identity* current(const std::filesystem::path& path) const;
  bool analysed(const std::string& sha256) const;

 private:
  std::map<std::filesystem::path, Identity> files_;
  std::set<std::string> analysed_;
};

// The SHA-256 of a recovery file, under the checks and messages of
// read_recovery_file, read in blocks instead of whole. With `known`, a file
// read earlier in the operation and unchanged since is not read again, and
// a file read now is remembered.
std::string recovery_file_fingerprint(const std::filesystem::path& path, std::uint64_t expected_size,
                                      const char* size_message = nullptr, FileIdentities* known = nullptr);

// Throws "G-code file identity does not match checkpoint" or "Recovery file
// identity mismatch" when a file differs from what `checkpoint` records, and
// kRecoveryFileTooLarge for a recovery file above kRecoveryFileLimit.
// With `known`, files read earlier in the same operation and unchanged
// since are not read again (the job file only when bytes of its
// fingerprint passed the resume analysis), and the files read are
// remembered.
void validate_checkpoint_files(const nlohmann::json& checkpoint, FileIdentities* known = nullptr);

// Everything that can refuse a save and is known before the machine stops,
// checked while the job still runs: no job file above the recovery limit
// (the text of save_too_large), the program analysed (the analysis'
// messages: refused words, missing declarations, an unreadable file), each
// prepared line compared with `stream`, the lines the controller loaded,
// when known ("Loaded stream and Java prepared-line sequence differ"), and
// every recovery file fingerprinted ("Recovery file changed"). Any thread.
struct SaveCheck {
  std::string sha256;  // of the program as analysed
  std::uint64_t size = 0;
  std::size_t lines = 0;
  nlohmann::json recovery;  // `recovery` with each element's "fileHash"
};
inline constexpr const char* kSaveTooLarge =
    "Cannot save checkpoint: a job file exceeds 100 MiB, more than recovery can send back";
// Throws kSaveTooLarge when an element of `recovery` records a larger size.
void check_recovery_sizes(const nlohmann::json& recovery);
SaveCheck check_save(const std::filesystem::path& program_path, const ProgramText* stream,
                     nlohmann::json recovery);

// What a save captures of its program once the machine has stopped: the
// file analysed again in one pass, in which the first `completed_line`
// prepared lines are replayed; the analysis is remembered in `known`. Throws
// the analysis' messages, "Loaded stream and Java prepared-line sequence
// differ" when the file is no longer the one `checked` compared with the
// loaded lines, "Prepared command boundary mismatch" and then the replay's.
struct CapturedProgram {
  std::string sha256;
  std::uint64_t size = 0;
  std::size_t lines = 0;  // prepared lines of the program
  ResumeReplay replay;    // the state after `completed_line` lines
};
CapturedProgram capture_program(const std::filesystem::path& program_path, const SaveCheck& checked,
                                std::int32_t completed_line, FileIdentities& known);

// Writes the fingerprint of each element of `recovery` (a "recoveryFiles"
// array or null) to its "fileHash"; throws "Recovery file changed" for a
// file of another size or fingerprint than the element records.
void fingerprint_recovery_files(nlohmann::json& recovery, FileIdentities& known);

// The points of persist_checkpoint at which a test may inject a failure.
enum class PersistStep { validate, copies_folder, copy, revalidate, storage_folder, replace };
using PersistFault = std::function<void(PersistStep)>;

// Copies the recovery files into "checkpoint-files" beside the checkpoint
// file (an existing copy with the right size and SHA-256 is kept), points
// the checkpoint at the copies, completes "sessionMetadata" and replaces the
// checkpoint file atomically (mode 0600, folders 0700). On any failure the
// previous checkpoint file is untouched.
void persist_checkpoint(nlohmann::json& checkpoint, const std::filesystem::path& storage_path,
                        const std::filesystem::path& program_path, const PersistFault& fault = {});

// The file text: keys sorted at every level, 2-space indent, UTF-8 written
// as is, no final line break.
std::string checkpoint_text(const nlohmann::json& checkpoint);

// "%Y-%m-%dT%H:%M:%SZ" in UTC.
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// True for the names of the gateway's task files and merged batch files.
bool is_task_file_name(std::string_view name);

void clean_expired_task_files(const std::filesystem::path& storage_path,
                              const std::filesystem::path& task_folder);

}  // namespace plintera::driver::checkpoint
