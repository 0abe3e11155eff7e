// Bounds the diagnostics log folder: every session leaves a folder behind,
// so start-up removes the oldest ones. Only folders whose names the recorder
// and the fault capture make are touched; nothing is followed through a
// symbolic link. Call from the start-up thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace plintera::driver::serial_flight {

inline constexpr std::size_t kKeptSessions = 32;
inline constexpr std::uintmax_t kKeptSessionBytes = std::uintmax_t{1} << 30;  // 1 GiB

// True for "serial-session-<digits>-<digits>" and
// "fault-session-<digits>-<digits>".
bool is_session_folder_name(std::string_view name);

// Removes the oldest session folders directly under `log_dir` (oldest by
// modification time, then by name) until at most `max_sessions` remain and
// their regular files hold at most `max_bytes`. Folders in `keep` (the
// running session's) are never removed but count toward both limits.
// Entries that are symbolic links, not folders, or not named by the recorder
// are left alone. Never throws: a folder that cannot be read or removed is
// skipped. Returns the folders removed.
std::vector<std::filesystem::path> prune_session_folders(const std::filesystem::path& log_dir,
                                                         const std::vector<std::filesystem::path>& keep,
                                                         std::size_t max_sessions = kKeptSessions,
                                                         std::uintmax_t max_bytes = kKeptSessionBytes);

}  // namespace plintera::driver::serial_flight
