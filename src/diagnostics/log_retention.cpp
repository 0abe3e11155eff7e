#include "diagnostics/log_retention.h"

#include <algorithm>
#include <system_error>

namespace plintera::driver::serial_flight {

namespace {

namespace fs = std::filesystem;

bool digits_then(std::string_view& text, char end) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0) return false;
  text.remove_prefix(n);
  if (end == '\0') return text.empty();
  if (text.empty() || text.front() != end) return false;
  text.remove_prefix(1);
  return true;
}

struct SessionFolder {
  fs::path path;
  fs::file_time_type modified;
  std::uintmax_t bytes = 0;
  bool kept = false;
};

// The bytes of the regular files below `folder`; symbolic links are neither
// followed nor counted.
std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec) && !it->is_symlink(entry_ec)) {
      const auto size = it->file_size(entry_ec);
      if (!entry_ec) total += size;
    }
  }
  return total;
}

}  // namespace

bool is_session_folder_name(std::string_view name) {
  for (const std::string_view prefix :
       {std::string_view("serial-session-"), std::string_view("fault-session-")}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    return digits_then(rest, '-') && digits_then(rest, '\0');
  }
  return false;
}

std::vector<fs::path> prune_session_folders(const fs::path& log_dir, const std::vector<fs::path>& keep,
                                            std::size_t max_sessions, std::uintmax_t max_bytes) {
  std::vector<fs::path> removed;
  try {
    std::error_code ec;
    std::vector<SessionFolder> folders;
    for (fs::directory_iterator it(log_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      const fs::file_status status = it->symlink_status(entry_ec);
      if (entry_ec || status.type() != fs::file_type::directory) continue;
      if (!is_session_folder_name(it->path().filename().string())) continue;
      SessionFolder folder{it->path(), it->last_write_time(entry_ec), 0, false};
      if (entry_ec) continue;
      for (const auto& kept : keep) {
        std::error_code same_ec;
        if (!kept.empty() && fs::equivalent(kept, folder.path, same_ec)) folder.kept = true;
      }
      folder.bytes = folder_bytes(folder.path);
      folders.push_back(std::move(folder));
    }
    // Newest first: the folders past the limits are the oldest.
    std::sort(folders.begin(), folders.end(), [](const SessionFolder& a, const SessionFolder& b) {
      if (a.modified != b.modified) return a.modified > b.modified;
      return a.path.filename() > b.path.filename();
    });
    std::size_t count = 0;
    std::uintmax_t bytes = 0;
    for (const auto& folder : folders) {
      if (!folder.kept) continue;
      ++count;
      bytes += folder.bytes;
    }
    bool full = false;  // once one folder is past a limit, every older one is too
    for (const auto& folder : folders) {
      if (folder.kept) continue;
      full = full || count + 1 > max_sessions || bytes + folder.bytes > max_bytes;
      if (!full) {
        ++count;
        bytes += folder.bytes;
        continue;
      }
      // remove_all removes a link met inside the folder, never its target;
      // the folder itself is checked again just before.
      std::error_code remove_ec;
      if (fs::symlink_status(folder.path, remove_ec).type() != fs::file_type::directory) continue;
      fs::remove_all(folder.path, remove_ec);
      if (!remove_ec) removed.push_back(folder.path);
    }
  } catch (...) {
    // Retention only frees space; a failure leaves the folders as they are.
  }
  return removed;
}

}  // namespace plintera::driver::serial_flight
