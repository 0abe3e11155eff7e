// Process-wide facts and settings: ids, the executable's folder, signals.
#pragma once

#include <cstdint>
#include <filesystem>

namespace plintera::platform {

// Ignores SIGPIPE for the whole process; call once at start-up. Sockets also
// send with MSG_NOSIGNAL, so a closed peer is an error code, never a signal.
void ignore_sigpipe();

std::uint32_t process_id();
std::uint32_t thread_id();
// The effective user id (geteuid).
std::uint32_t effective_user_id();

// Folder that holds the running executable (from /proc/self/exe).
// Throws std::runtime_error when it cannot be read.
std::filesystem::path executable_folder();

}  // namespace plintera::platform
