// The state of JavaCheckpointService, shared by the files that implement its
// operations (core engine, save capture, restore and entry). Single-threaded:
// everything runs on the service loop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_replies.h"
#include "checkpoint/checkpoint_scan.h"
#include "checkpoint/checkpoint_service.h"

namespace plintera::driver {

struct JavaCheckpointService::Impl {
  using TimePoint = platform::TimePoint;
  using Xyz = checkpoint::Xyz;

  // One queued step: a query when `command` is set, an idle wait when
  // `idle`, an action otherwise.
  struct Step {
    std::string command;
    bool idle = false;
    bool allow_failure = false;
    std::int32_t timeout_ms = 10000;
    std::function<void()> action;
    std::function<void(const CheckpointChannel&)> handler;
  };

  Impl(CheckpointIo io_in, std::filesystem::path storage_path_in, CheckpointSink sink_in)
      : io(std::move(io_in)), storage_path(std::move(storage_path_in)), sink(std::move(sink_in)) {}

  CheckpointIo io;
  std::filesystem::path storage_path;
  std::filesystem::path program_path;
  CheckpointSink sink;
  nlohmann::json checkpoint;
  nlohmann::json settings;
  nlohmann::json metadata;
  std::string file_hash;
  std::uint64_t file_size = 0;
  std::vector<std::string> prepared_lines;
  CheckpointIdleWaiter waiter;
  std::deque<Step> steps;
  bool active = false;
  bool draining = false;
  bool step_started = false;
  bool saving = false;
  bool failing = false;
  bool safe_z_planned = false;
  std::optional<Xyz> idle_position;
  std::optional<Xyz> cut_wpos;
  std::int32_t completed_line = 0;
  TimePoint started_at{};
  TimePoint step_started_at{};
  TimePoint next_status_poll{};
  TimePoint last_tick{};
  std::string error;
  // The drain's own watch: since when the latest reports have been Idle
  // while lines were still unanswered (zero: not Idle).
  TimePoint drain_idle_since{};
  std::uint64_t drain_sequence = 0;

  // Builders: append a step at the back of the queue.
  void query(std::string command, std::function<void(const CheckpointChannel&)> handler, bool allow_failure,
             std::int32_t timeout_ms);
  void idle(std::function<void()> action);
  void action(std::function<void()> action);

  void tick(TimePoint now);
  void run_tick(TimePoint now);
  void watch_drain(const CheckpointChannel& ch, TimePoint now);
  void fail(const std::string& message);
  void finish(const std::string& kind, nlohmann::json payload);
  void phase(const std::string& name);
  // The common start of restore and entry, after their own checks.
  void start_operation(TimePoint now);
  void queue_safe_z_raise(bool verify);

  // Save (capture and safe stop).
  void prepare_save();
  void shutdown_plan();
  // Compares where the program text puts the machine at the cut (`place`,
  // the replay up to it) with where the machine stands, on the axes the
  // text gives.
  void feedback_gate(const checkpoint::ResumePlace& place);
  void persist_and_complete();
};

}  // namespace plintera::driver
