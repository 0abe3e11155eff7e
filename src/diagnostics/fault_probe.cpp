#include "diagnostics/fault_probe.h"

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "diagnostics/recorder_clock.h"
#include "diagnostics/serial_flight_test_seam.h"
#include "platform/process.h"

namespace plintera::driver::serial_flight::fault_probe {

namespace {

struct Probe {
  std::atomic<bool> active{false};
  std::filesystem::path folder;
};

// Created on first use and never destroyed, so late readers on other threads
// never see it torn down.
Probe& probe() {
  static Probe* const state = new Probe;
  return *state;
}

}  // namespace

std::string folder_name(std::uint64_t mono_us, std::uint32_t pid) {
  return "fault-session-" + std::to_string(mono_us) + "-" + std::to_string(pid);
}

void initialize(const std::filesystem::path& log_dir, bool enabled) {
  if (!enabled) return;
  Probe& state = probe();
  if (state.active.load()) return;
  const auto now = detail::mono_us();
  state.folder = std::filesystem::absolute(log_dir) /
                 folder_name(static_cast<std::uint64_t>(now < 0 ? 0 : now), platform::process_id());
  // Only a folder made here is written into: one that already stands under
  // the name may hold links planted by someone else.
  std::filesystem::create_directories(state.folder.parent_path());
  if (!std::filesystem::create_directory(state.folder)) {
    throw std::runtime_error("Cannot create fault capture directory");
  }
  // A text stream: on this platform the line end of text files is one LF.
  std::ofstream mode(state.folder / "mode.txt", std::ios::out | std::ios::trunc);
  if (mode) {
    mode << kModeText;
    mode.flush();
  }
  if (!mode) throw std::runtime_error("Cannot create fault capture directory");
  state.active.store(true);
}

bool enabled() noexcept {
  return probe().active.load();
}

std::filesystem::path directory() {
  return probe().folder;
}

}  // namespace plintera::driver::serial_flight::fault_probe

namespace plintera::driver::serial_flight {

void initialize_faults(const std::filesystem::path& log_dir, bool enabled) {
  fault_probe::initialize(log_dir, enabled);
}

std::filesystem::path fault_directory() {
  return fault_probe::directory();
}

void test_seam::reset_fault_capture() {
  auto& state = fault_probe::probe();
  state.active.store(false);
  state.folder.clear();
}

}  // namespace plintera::driver::serial_flight
