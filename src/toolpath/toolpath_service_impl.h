// State of the toolpath client, shared by the request table (submit, poll,
// cancel), the job protocol, the downloads and the trace reports. Internal to
// src/toolpath/.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "toolpath/toolpath_service.h"

namespace plintera::driver {

struct ToolpathService::Impl {
  struct Slot {
    std::atomic<int> state{0};  // 0 free, 1 queued, 2 running, 3 finished
    std::atomic<std::uint64_t> id{0};
    std::atomic<bool> cancel{false};
    ToolpathRequest request;
    std::optional<ToolpathEvent> progress;
    std::optional<ToolpathEvent> result;
    platform::TimePoint queued_at{};
    std::uint64_t input_bytes = 0;  // counted against the input budget while busy
  };

  struct Report {
    std::string user_token;
    std::string trace_id;
    std::string body;
  };

  // What one job knows about itself; read by the finishing step.
  struct Job {
    std::uint64_t id = 0;
    std::string user_token;
    std::string trace_id;
    platform::TimePoint start{};
    platform::TimePoint deadline{};
    std::string stage = "prepare";
    platform::TimePoint stage_start{};
    std::uint32_t last_status = 0;
    bool trace_acknowledged = false;
    nlohmann::json trace;
  };

  Impl(ToolpathHttpAdapter adapter, bool reserve_protocol, ToolpathServiceOptions options);
  ~Impl();

  // Sets `stopping` and every slot's `cancel`, wakes both threads and joins them.
  void stop();

  void run();
  ToolpathEvent generate(Slot& slot, ToolpathRequest request);
  ToolpathEvent run_job(Slot& slot, ToolpathRequest& request, Job& job,
                        const std::function<bool()>& predicate);
  nlohmann::json upload(Job& job, ToolpathRequest& request, const std::string& job_id,
                        const nlohmann::json& reply, Slot& slot, double highest, int& upload_failures,
                        const std::function<bool()>& predicate);
  bool cancel_on_server(Slot& slot, Job& job, const std::string& job_id);
  std::vector<ToolpathOutput> download(const nlohmann::json& reply, const std::string& job_id,
                                       const std::function<bool()>& cancelled, const std::string& user_token,
                                       const std::string& trace_id, std::uint32_t& last_status,
                                       bool inlay_pair);

  ToolpathHttpResponse http(const std::string& method, const std::string& path, std::string body,
                            std::uint64_t response_limit, const std::function<bool()>& cancelled,
                            const std::string& user_token, const std::string& trace_id,
                            std::string content_type, bool client_lease);

  void publish_progress(Slot& slot, double percent, std::string message, std::string queue);
  // Sleeps up to `ms` on `work`; returns early once `predicate` holds.
  void wait(long long ms, const std::function<bool()>& predicate);

  void notify_trace(const nlohmann::json& trace);
  ToolpathEvent finish(Job& job, ToolpathEvent event, const std::string& status_word);
  void report_loop();

  void record_stage(Job& job);
  void begin_stage(Job& job, const char* stage);
  long long elapsed_ms(platform::TimePoint since) const;

  ToolpathHttpAdapter adapter;
  std::array<Slot, 4> slots;
  std::mutex mutex;
  std::condition_variable work;
  std::atomic<bool> stopping{false};
  std::thread worker;
  std::thread reporter;
  std::condition_variable reports_ready;
  std::deque<Report> reports;
  std::function<void(const std::string&)> trace_observer;
  bool reserve_protocol = true;
  ToolpathClock* clock = nullptr;
};

}  // namespace plintera::driver
