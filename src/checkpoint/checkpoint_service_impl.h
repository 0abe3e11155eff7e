// The state of JavaCheckpointService, shared by the files that implement its
// operations (core engine, save capture, restore and entry). Everything runs
// on the service loop, except the work a background step hands to
// io.offload, which touches only what it holds.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_replies.h"
#include "checkpoint/checkpoint_scan.h"
#include "checkpoint/checkpoint_service.h"
#include "checkpoint/checkpoint_storage.h"

namespace plintera::driver {

struct JavaCheckpointService::Impl {
  using TimePoint = platform::TimePoint;
  using Xyz = checkpoint::Xyz;

  // Work handed off the loop: done once it has run (`failure` then set when
  // it threw).
  struct Background {
    std::atomic<bool> done{false};
    std::exception_ptr failure;
  };

  // One queued step: a query when `command` is set, an idle wait when
  // `idle`, a wait for background work when `background`, an action
  // otherwise.
  struct Step {
    std::string command;
    bool idle = false;
    std::shared_ptr<Background> background;
    bool allow_failure = false;
    std::int32_t timeout_ms = 10000;
    std::function<void()> action;
    std::function<void(const CheckpointChannel&)> handler;
    // While failing: when the controller first refused the line because
    // another was still in flight.
    std::optional<TimePoint> refused_since;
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
  checkpoint::SaveCheck checked;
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
  // Hands `work` to io.offload now and queues the wait for it; `then` runs
  // on the loop once it is done (a failure of `work` fails the operation
  // instead). While it waits the service sends nothing and checks nothing.
  void background(std::function<void()> work, std::function<void()> then);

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
  // Throws what reading the request's options for a save would throw, so
  // that it is refused before the machine stops.
  static void check_settings(const nlohmann::json& settings);
  void prepare_save();
  // The checkpoint document and the steps up to the stop, from the capture.
  void plan_save(const checkpoint::CapturedProgram& captured, const nlohmann::json& recovery);
  void shutdown_plan();
  // Compares where the program text puts the machine at the cut (`place`,
  // the replay up to it) with where the machine stands, on the axes the
  // text gives.
  void feedback_gate(const checkpoint::ResumePlace& place);
  void persist_and_complete();
  void complete_save();
};

}  // namespace plintera::driver
