// The fault-only capture: a folder "fault-session-<steady us>-<pid>" under the
// log folder holding "mode.txt" and copies of loaded programs, with no
// background writer. Started once from the start-up thread; it never turns
// off. The queries are lock-free and safe from any thread afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace plintera::driver::serial_flight::fault_probe {

// The one line of "mode.txt".
inline constexpr char kModeText[] =
    "Fault-only native write capture; no background logger; last 64 writes per thread.\n";

// "fault-session-" + mono_us + "-" + pid, both unsigned decimal.
std::string folder_name(std::uint64_t mono_us, std::uint32_t pid);

// Does nothing when enabled is false or the capture is already on. Creates
// the folder (and missing parents; their file-system error propagates), then
// writes "mode.txt"; a failure there throws std::runtime_error "Cannot create
// fault capture directory". The capture is on only after both succeeded.
void initialize(const std::filesystem::path& log_dir, bool enabled);

bool enabled() noexcept;

// The capture folder (absolute); empty while the capture was never started.
std::filesystem::path directory();

}  // namespace plintera::driver::serial_flight::fault_probe
