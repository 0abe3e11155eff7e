// Files and folders the driver owns: crash-safe replacement, exclusive
// creation, per-user private folders and the per-user data folder.
// Stateless functions; safe to call from any thread (two replacements of one
// target race, and the later rename wins whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/unique_fd.h"

namespace plintera::platform {

// The step of replace_file_atomically that failed. Before `sync_folder` the
// target is untouched; at `sync_folder` the target already holds the new
// bytes, but the rename may not yet be on disk.
enum class ReplaceStep { create_temporary, write, sync, rename, sync_folder };

// Thrown by replace_file_atomically: code() holds the errno value (system
// category); what() is "<message>: <path>: <strerror text>".
class FileReplaceError : public std::system_error {
 public:
  FileReplaceError(int error_number, ReplaceStep step, const std::string& what);
  ReplaceStep step() const noexcept { return step_; }

 private:
  ReplaceStep step_;
};

// Replaces `target` with `bytes` so that readers see the old file or the new
// one, never a mix: a new temporary sibling (O_EXCL|O_NOFOLLOW, mode 0600) is
// written whole, fsync'ed and renamed over `target`, then the folder is
// fsync'ed. On failure the temporary is removed, the old file is untouched
// (up to `sync_folder`) and FileReplaceError is thrown with `message`.
// Who may read the new file: `owner_only` gives it mode 0600; `shared` gives
// it the mode of the regular file it replaces, or 0666 less the umask when
// there is none, as a file created in place would have.
enum class FileAccess { owner_only, shared };

void replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             std::string_view message = "Cannot replace file",
                             FileAccess access = FileAccess::owner_only);

// Creates `path`, which must not exist yet (no symlink is followed), with
// mode 0600 and writes `bytes` to it. On failure a file this call created is
// removed and std::system_error (errno, system category) is thrown; an
// existing file is an error (EEXIST) and stays untouched.
void create_file_exclusively(const std::filesystem::path& path, std::string_view bytes);

// Opens the regular file `path` for appending, creating it (mode 0666 less
// the umask) when missing and emptying it first when `truncate`. A symbolic
// link at its last name is never followed, so nothing is written through a
// link planted there, nor is a dangling link's target created: that fails
// with ELOOP. A file with more than one link (a hard link planted at the
// name shares its bytes with another name) fails with EMLINK. A folder fails
// with EISDIR, a FIFO or device with ENXIO or EINVAL, without waiting for a
// reader. A refused file is left as it was, never emptied. Throws
// std::system_error (errno).
// `size`, when given, receives the size of the opened file.
UniqueFd open_for_append(const std::filesystem::path& path, bool truncate = false,
                         std::uint64_t* size = nullptr);

// Writes all of `bytes` to `fd`, retrying after a signal; returns 0 or the
// errno of the failed write.
int write_all(int fd, std::string_view bytes);

// Creates the one folder `folder` (its parent must exist) with mode 0700.
// Returns false, creating nothing, when an entry of that name already exists
// (a symlink or a folder planted in advance included), so a caller that gets
// true owns a fresh folder. Throws std::system_error (errno) otherwise.
bool create_folder_exclusively(const std::filesystem::path& folder);

// Reads the whole of `path`. Throws std::system_error (errno) when it cannot
// be opened or read, and std::length_error "File is too large" when it holds
// more than `max_bytes` bytes.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes);

// One state of a file as the system describes it: device and inode, size,
// and the modification and status-change times. A write, a truncation or a
// replacement of the file changes its stamp.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file `path` names (a link followed); nullopt when it
// cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Reads `path` from its start to its end in blocks of at most 64 KiB, handing
// each to `each_block` in order (valid during the call), without holding the
// whole file. Returns the stamp of the file taken once it has been read.
// Throws as read_file does.
FileStamp read_file_blocks(const std::filesystem::path& path, std::size_t max_bytes,
                           const std::function<void(std::string_view block)>& each_block);

// The temporary folder: std::filesystem::temp_directory_path() (honours
// TMPDIR). Shared between users: keep the driver's own files in a folder made
// by ensure_private_folder.
std::filesystem::path temp_folder();

// Creates `folder` (and missing parents) with mode 0700 when missing, then
// checks that it is a real folder (not a symlink) owned by the effective user;
// group and other permission bits are removed. Returns `folder`. Throws
// std::runtime_error when the folder is a symlink, not a folder, or owned by
// someone else, and std::system_error (errno) when it cannot be created.
std::filesystem::path ensure_private_folder(const std::filesystem::path& folder);

// Looks up one environment variable; nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char*)>;

// The process environment (getenv). Reading only; never call setenv while
// other threads use it.
EnvironmentLookup process_environment();

// The per-user data folder, from the first non-empty variable:
// LOCALAPPDATA/"Quillmoor-Driver", XDG_DATA_HOME/"Quillmoor-Driver",
// HOME/".local/share/Quillmoor-Driver", USERPROFILE/".Quillmoor-Driver".
// Creates nothing (ensure_private_folder does). With none, throws
// std::runtime_error "Cannot locate persistent checkpoint directory".
std::filesystem::path user_data_folder(const EnvironmentLookup& environment = process_environment());

}  // namespace plintera::platform
