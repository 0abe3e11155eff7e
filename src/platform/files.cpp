#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "platform/unique_fd.h"

namespace plintera::platform {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

namespace {

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// Names the temporary sibling: "<name>.tmp.<pid>.<n>". The counter keeps
// two replacements in one process apart; O_EXCL and a retry handle the rest.
std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  static std::atomic<unsigned long long> counter{0};
  const auto n = counter.fetch_add(1, std::memory_order_relaxed);
  auto name = target.filename().string();
  name += ".tmp.";
  name += std::to_string(::getpid());
  name += '.';
  name += std::to_string(n);
  return folder_of(target) / name;
}

[[noreturn]] void throw_replace(int error_number, ReplaceStep step, std::string_view message,
                                const std::filesystem::path& target) {
  std::string what(message);
  what += ": ";
  what += target.string();
  throw FileReplaceError(error_number, step, what);
}

// Creates `folder` with mode 0700, and its missing parents the same way.
void make_folders(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
    return;
  }
  const auto parent = folder.parent_path();
  if (errno == ENOENT && !parent.empty() && parent != folder) {
    make_folders(parent);
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
      return;
    }
  }
  throw std::system_error(errno, std::system_category(), "Cannot create private folder " + folder.string());
}

[[noreturn]] void refuse_folder(const char* reason, const std::filesystem::path& folder) {
  throw std::runtime_error(std::string("Private folder ") + reason + ": " + folder.string());
}

}  // namespace

FileReplaceError::FileReplaceError(int error_number, ReplaceStep step, const std::string& what)
    : std::system_error(error_number, std::system_category(), what), step_(step) {}

void replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             std::string_view message, FileAccess access) {
  if (target.filename().empty()) {
    throw_replace(EISDIR, ReplaceStep::create_temporary, message, target);
  }
  std::filesystem::path temporary;
  UniqueFd file;
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    temporary = temporary_sibling(target);
    // For shared access the kernel applies the umask to 0666.
    file.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      access == FileAccess::shared ? 0666 : 0600));
    if (!file.valid() && errno != EEXIST) {
      throw_replace(errno, ReplaceStep::create_temporary, message, target);
    }
  }
  if (!file.valid()) {
    throw_replace(EEXIST, ReplaceStep::create_temporary, message, target);
  }

  // From here on the temporary exists and must not outlive a failure.
  auto fail = [&](int error_number, ReplaceStep step) {
    file.reset();
    ::unlink(temporary.c_str());
    throw_replace(error_number, step, message, target);
  };
  struct stat existing {};
  if (access == FileAccess::shared && ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      ::fchmod(file.get(), existing.st_mode & 0777) != 0) {
    fail(errno, ReplaceStep::create_temporary);
  }
  if (const int error = write_all(file.get(), bytes)) {
    fail(error, ReplaceStep::write);
  }
  if (const int error = fsync_retrying(file.get())) {
    fail(error, ReplaceStep::sync);
  }
  if (const int error = file.close_now()) {
    fail(error, ReplaceStep::write);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    fail(errno, ReplaceStep::rename);
  }

  // The rename is durable only once the folder's entry is on disk.
  UniqueFd folder(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    throw_replace(errno, ReplaceStep::sync_folder, message, target);
  }
  if (const int error = fsync_retrying(folder.get())) {
    throw_replace(error, ReplaceStep::sync_folder, message, target);
  }
}

void create_file_exclusively(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) {
    throw std::system_error(errno, std::system_category(), "Cannot create file " + path.string());
  }
  int error = write_all(file.get(), bytes);
  if (const int close_error = file.close_now(); error == 0) {
    error = close_error;
  }
  if (error != 0) {
    ::unlink(path.c_str());
    throw std::system_error(error, std::system_category(), "Cannot write file " + path.string());
  }
}

UniqueFd open_for_append(const std::filesystem::path& path, bool truncate, std::uint64_t* size) {
  // O_NONBLOCK keeps a FIFO planted at the name from holding the open until
  // some reader comes; it is cleared again once the file is known to be a
  // regular one. Emptying waits for the same checks, so a file that is
  // refused is never emptied either.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd file(::open(path.c_str(), flags, 0666));
  if (!file.valid()) {
    throw std::system_error(errno, std::system_category(), "Cannot open file " + path.string());
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    throw std::system_error(errno, std::system_category(), "Cannot open file " + path.string());
  }
  if (!S_ISREG(info.st_mode)) {
    throw std::system_error(EINVAL, std::system_category(), "Cannot open file " + path.string());
  }
  if (info.st_nlink > 1) {
    throw std::system_error(EMLINK, std::system_category(), "Cannot open file " + path.string());
  }
  if (::fcntl(file.get(), F_SETFL, O_APPEND) != 0) {
    throw std::system_error(errno, std::system_category(), "Cannot open file " + path.string());
  }
  if (truncate) {
    if (::ftruncate(file.get(), 0) != 0) {
      throw std::system_error(errno, std::system_category(), "Cannot open file " + path.string());
    }
    info.st_size = 0;
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(info.st_size);
  return file;
}

bool create_folder_exclusively(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    return false;
  }
  throw std::system_error(errno, std::system_category(), "Cannot create folder " + folder.string());
}

namespace {

FileStamp stamp_of(const struct stat& info) {
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  return stamp;
}

// read_file_blocks, also telling `opened_size` (when given) the size the
// file had when it was opened, before the first block is handed over.
FileStamp read_blocks(const std::filesystem::path& path, std::size_t max_bytes,
                      const std::function<void(std::string_view block)>& each_block,
                      std::uint64_t* opened_size) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    throw std::system_error(errno, std::system_category(), "Cannot open file " + path.string());
  }
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
    if (static_cast<unsigned long long>(info.st_size) > max_bytes) {
      throw std::length_error("File is too large");
    }
    if (opened_size != nullptr) *opened_size = static_cast<std::uint64_t>(info.st_size);
  }
  // The size is only a hint: the file may grow or shrink while it is read.
  std::size_t total = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::system_category(), "Cannot read file " + path.string());
    }
    if (got == 0) {
      break;
    }
    if (static_cast<std::size_t>(got) > max_bytes - total) {
      throw std::length_error("File is too large");
    }
    total += static_cast<std::size_t>(got);
    each_block(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  if (::fstat(file.get(), &info) != 0) {
    throw std::system_error(errno, std::system_category(), "Cannot read file " + path.string());
  }
  return stamp_of(info);
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return stamp_of(info);
}

FileStamp read_file_blocks(const std::filesystem::path& path, std::size_t max_bytes,
                           const std::function<void(std::string_view block)>& each_block) {
  return read_blocks(path, max_bytes, each_block, nullptr);
}

std::string read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::string bytes;
  std::uint64_t size = 0;
  read_blocks(
      path, max_bytes,
      [&](std::string_view block) {
        // One allocation of the size the file had when opened, so a large
        // file is not copied again at every growth of the buffer.
        if (bytes.empty() && size > block.size()) bytes.reserve(static_cast<std::size_t>(size));
        bytes.append(block);
      },
      &size);
  return bytes;
}

std::filesystem::path temp_folder() {
  return std::filesystem::temp_directory_path();
}

std::filesystem::path ensure_private_folder(const std::filesystem::path& folder) {
  make_folders(folder);
  // "dir/link/" would make lstat and O_NOFOLLOW resolve a final link, so the
  // checks look at the name without its trailing separators.
  std::filesystem::path entry = folder;
  while (!entry.has_filename() && entry.has_relative_path()) entry = entry.parent_path();
  struct stat info {};
  if (::lstat(entry.c_str(), &info) != 0) {
    throw std::system_error(errno, std::system_category(),
                            "Cannot inspect private folder " + folder.string());
  }
  if (S_ISLNK(info.st_mode)) {
    refuse_folder("is a symbolic link", folder);
  }
  // Checked again on the opened folder, so a swap after lstat changes nothing.
  UniqueFd handle(::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle.valid()) {
    if (errno == ELOOP) {
      refuse_folder("is a symbolic link", folder);
    }
    if (errno == ENOTDIR) {
      refuse_folder("is not a folder", folder);
    }
    throw std::system_error(errno, std::system_category(), "Cannot open private folder " + folder.string());
  }
  if (::fstat(handle.get(), &info) != 0) {
    throw std::system_error(errno, std::system_category(),
                            "Cannot inspect private folder " + folder.string());
  }
  if (!S_ISDIR(info.st_mode)) {
    refuse_folder("is not a folder", folder);
  }
  if (info.st_uid != ::geteuid()) {
    refuse_folder("is owned by another user", folder);
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(handle.get(), info.st_mode & 0700) != 0) {
    throw std::system_error(errno, std::system_category(),
                            "Cannot restrict private folder " + folder.string());
  }
  return folder;
}

EnvironmentLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name)) {
      return std::string(value);
    }
    return std::nullopt;
  };
}

std::filesystem::path user_data_folder(const EnvironmentLookup& environment) {
  struct Base {
    const char* variable;
    const char* below;
  };
  static constexpr Base kBases[] = {
      {"LOCALAPPDATA", "Quillmoor-Driver"},
      {"XDG_DATA_HOME", "Quillmoor-Driver"},
      {"HOME", ".local/share/Quillmoor-Driver"},
      {"USERPROFILE", ".Quillmoor-Driver"},
  };
  for (const auto& base : kBases) {
    if (const auto value = environment(base.variable); value && !value->empty()) {
      return std::filesystem::path(*value) / base.below;
    }
  }
  throw std::runtime_error("Cannot locate persistent checkpoint directory");
}

}  // namespace plintera::platform
