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
#include <nlohmann/json.hpp>
#include <string>

namespace plintera::driver::checkpoint {

// Largest checkpoint file that is read, and largest recovery file that is
// opened.
inline constexpr std::size_t kCheckpointFileLimit = 16u << 20;
inline constexpr std::uint64_t kRecoveryFileLimit = 256ull << 20;
inline constexpr int kCheckpointJsonDepth = 64;

// The stored checkpoint at `storage_path`, upgraded in memory when it has no
// "recoveryFiles"; null when the path does not exist.
nlohmann::json load_checkpoint(const std::filesystem::path& storage_path);

// The parse of the checkpoint file's text, depth- and size-limited; throws
// for anything that is not well-formed JSON.
nlohmann::json parse_checkpoint_text(std::string_view text);

// The bytes of a recovery file, opened only when it is a regular file (no
// link followed) of `expected_size` bytes, at most kRecoveryFileLimit;
// anything else throws "Recovery file identity mismatch", except a regular
// file of another size, which throws `size_message` when one is given.
std::string read_recovery_file(const std::filesystem::path& path, std::uint64_t expected_size,
                               const char* size_message = nullptr);

// Throws "G-code file identity does not match checkpoint" or "Recovery file
// identity mismatch" when a file differs from what `checkpoint` records.
void validate_checkpoint_files(const nlohmann::json& checkpoint);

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
