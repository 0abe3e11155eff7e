// "checkpoint-load": the checkpoint actions on the largest program the driver
// takes, beside another page's cheap requests. Included by
// bench_serve_load.cpp after its helpers, inside its anonymous namespace.
//
// The owner uploads and carves a program of just under 100 MiB (short moves)
// on a 115200-baud link. Another token's tab sends a cheap request
// (checkDriverVersion) every 5 ms and times each answer. The owner then
// saves a checkpoint of the running job, checks it and recovers it, one
// after another, each answered before the next is sent.
//  <action>-cheap-answer  the slowest cheap request's answer while the
//                         action was under way (from sending it until its
//                         final answer). Goal: <= 100 ms.
//  <action>-answer        from sending the action to its final answer
//                         (printed, no goal).
// BENCH_SERVE_CHECKPOINT_BYTES=N uses a program of about N bytes instead.
#pragma once

constexpr std::size_t kCheckpointProgramBytes = 104'857'600 - 4096;

// The program: units and distance mode first, then short moves.
std::string checkpoint_program(std::size_t bytes) {
  std::string text = "G21\nG90\n";
  text.reserve(bytes + 64);
  char line[48];
  for (int i = 0; text.size() < bytes; ++i) {
    const int length =
        i == 0 ? std::snprintf(line, sizeof line, "G1 F3000 X0\n")
               : std::snprintf(line, sizeof line, "G1 X%.3f Y%d\n", (i % 100000) / 1000.0, i % 97);
    text.append(line, static_cast<std::size_t>(length));
  }
  return text;
}

// Cheap requests on a thread of their own, each answer's time kept with the
// moment it was sent.
class CheapAsker {
 public:
  explicit CheapAsker(Tab& tab) : tab_(tab) {
    thread_ = std::thread([this] {
      try {
        while (!stop_.load()) {
          const auto sent = Clock::now();
          tab_.answer({{"action", "checkDriverVersion"}});
          {
            std::lock_guard lock(mutex_);
            times_.emplace_back(sent, milliseconds(Clock::now() - sent));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      } catch (const std::exception& e) {
        std::printf("serve_checkpoint-load: cheap request: %s\n", e.what());
      }
    });
  }
  ~CheapAsker() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  CheapAsker(const CheapAsker&) = delete;
  CheapAsker& operator=(const CheapAsker&) = delete;

  // The slowest answer of a request sent from `from` on, or still waiting
  // at `to`; and the number of requests counted.
  std::pair<double, std::size_t> worst(Clock::time_point from, Clock::time_point to) {
    // A request sent before `to` and not yet answered counts with its wait.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!times_.empty() && times_.back().first >= to) break;
      }
      if (Clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mutex_);
    double slowest = 0;
    std::size_t count = 0;
    for (const auto& [sent, ms] : times_) {
      if (sent < from || sent >= to) continue;
      slowest = std::max(slowest, ms);
      ++count;
    }
    return {slowest, count};
  }

 private:
  Tab& tab_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, double>> times_;
  std::thread thread_;
};

int run_checkpoint_load() {
  const std::string label = "serve_checkpoint-load";
  std::size_t bytes = kCheckpointProgramBytes;
  if (const char* setting = std::getenv("BENCH_SERVE_CHECKPOINT_BYTES"); setting != nullptr && *setting) {
    bytes = std::clamp<std::size_t>(std::strtoull(setting, nullptr, 10), 100'000, kCheckpointProgramBytes);
  }
  const std::unique_ptr<CheapScenario> scenario =
      start_cheap_scenario(label, "bench-serve-checkpoint-", true);
  if (!scenario) return 1;
  FakeGrbl& fake = scenario->fake;
  Driver& driver = *scenario->driver;
  try {
    Tab& owner = *scenario->owner;
    Tab& cheap = *scenario->cheap;

    const std::string text = "\x01" + checkpoint_program(bytes);
    if (!upload(owner, text, label.c_str(), std::chrono::seconds(600))) return 1;
    const std::size_t before = fake.lines().size();
    const json carve = owner.answer({{"action", "carve"}});
    if (carve.value("status", "") != "success" || !fake.wait_for_lines(before + 200, kWait)) {
      std::printf("%s: the job did not start: %s\n", label.c_str(), carve.dump().c_str());
      return 1;
    }

    CheapAsker asker(cheap);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto final_answer = [&](const char* type) {
      return owner.expect(
          [type](const json& m) {
            const std::string status = m.value("status", "");
            return m.value("type", "") == type && (status == "success" || status == "error");
          },
          std::chrono::seconds(600));
    };
    struct Step {
      const char* name;
      const char* action;
      const char* type;
    };
    const Step steps[] = {{"save", "saveCheckpoint", "DEVICE_CONTROL_SAVE_CHECKPOINT"},
                          {"check", "checkCheckpoint", "DEVICE_CONTROL_CHECK_CHECKPOINT"},
                          {"recover", "recoverCheckpoint", "DEVICE_CONTROL_RECOVER_CHECKPOINT"}};
    bool all_answered = true;
    for (const Step& step : steps) {
      if (std::string(step.name) == "recover") {
        // The restore needs an idle machine at rest.
        fake.wait_for([](const FakeGrbl& f) { return f.status_reports() > 0; }, kWait);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      const auto sent = Clock::now();
      owner.send_text(json{{"action", step.action}}.dump());
      const json answer = final_answer(step.type);
      const auto answered = Clock::now();
      const auto [worst, count] = asker.worst(sent, answered);
      const std::string status = answer.value("status", "");
      std::printf(
          "%s: %s of a %.1f MiB program answered %s in %.0f ms; %zu cheap requests meanwhile, the "
          "slowest answered in %.0f ms; load %.1f\n",
          label.c_str(), step.action, static_cast<double>(bytes) / 1048576.0, status.c_str(),
          milliseconds(answered - sent), count, worst, load_average());
      if (status != "success") {
        std::printf("%s: %s answer: %s\n", label.c_str(), step.action, answer.dump().substr(0, 400).c_str());
        all_answered = false;
      }
      plintera::bench::report_result("serve_load/checkpoint-" + std::string(step.name) + "-cheap-answer",
                                     plintera::bench::format("%.0f ms", worst), "<= 100 ms", worst <= 100.0);
    }
    const std::optional<std::string> owner_closed = owner.closed();
    const bool stopped = driver.stop();
    if (!all_answered || owner_closed || !stopped) {
      std::printf("%s: an action failed, the owner's page closed or the driver did not stop cleanly:\n%s\n",
                  label.c_str(), driver.output().substr(0, 4000).c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", label.c_str(), e.what());
    return 1;
  }
}
