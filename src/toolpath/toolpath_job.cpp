// The job protocol: admission and reservation, submission, model upload,
// status polling with leases, downloads, and server-side cancellation.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "gcode/fingerprint.h"
#include "platform/base64.h"
#include "toolpath/toolpath_outputs.h"
#include "toolpath/toolpath_reply.h"
#include "toolpath/toolpath_service_impl.h"

namespace plintera::driver {

namespace {

using nlohmann::json;
using toolpath::kJsonReplyLimit;
using toolpath::message_value;
using toolpath::parse_json;

// The 30-minute job limit from the deadline message; generate counts it from its own start.
constexpr auto kJobDeadline = std::chrono::seconds(1800);
// Total time that cancel_on_server keeps trying to get a confirmation.
constexpr auto kCancelWindow = std::chrono::seconds(15);
// Limit for a single cancellation request within that window.
constexpr auto kCancelAttempt = std::chrono::seconds(3);
// Pause in milliseconds between cancellation attempts.
constexpr long long kCancelPauseMs = 250;
constexpr std::size_t kBase64Slice = 196608;  // 65,536 groups of three bytes

const char* const kCancelled = "Toolpath generation cancelled";
// Reported when the user cancelled but cancel_on_server returned false.
const char* const kUnconfirmed = "刀路取消尚未获服务器确认；已停止续期，支持失联清理的服务器将自动终止任务";
// Fixed queue JSON published while admission is retried, with no real position known.
const char* const kAdmissionQueue = "{\"position\":0,\"reason\":\"admission\"}";

[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(message);
}

// Restricting ids to non-empty runs of at most 128 letters, digits, '_' and '-' lets the id follow
// "/v1/jobs/" as one path segment.
bool valid_job_id(const json& value) {
  if (!value.is_string()) return false;
  const auto& id = value.get_ref<const std::string&>();
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A missing or non-string field yields false instead of a type error.
bool string_equals(const json& object, const char* key, const std::string& expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// Swapping with a temporary frees the buffer's capacity, which clear() need not do; the model
// input can be large.
void release(std::string& text) {
  std::string().swap(text);
}

// The direct-submission body: the compact object of "fileId", "kind" and
// "toolConfig" with "contentBase64" appended as its last key, built in one
// buffer; the predicate is consulted every 196,608 input bytes.
std::string direct_body(const ToolpathRequest& request, const json& config,
                        const std::function<bool()>& cancelled) {
  // Removing the closing '}' of the compact dump lets the base64 member be appended inside the
  // same object.
  std::string head = json{{"fileId", request.file_id}, {"kind", request.kind}, {"toolConfig", config}}.dump();
  head.pop_back();
  static constexpr std::string_view kKey = ",\"contentBase64\":\"";
  std::string body;
  // Base64 takes 4*ceil(n/3) bytes, so 10 input bytes need 16; the extra 2 bytes are for the
  // closing quote and brace, which keeps the body to one allocation.
  body.reserve(head.size() + kKey.size() + 4 * ((request.input.size() + 2) / 3) + 2);
  body += head;
  body += kKey;
  const std::string_view input = request.input;
  // 196,608 is a multiple of 3, so only the last slice can carry padding, and the joined slices
  // equal the encoding of the whole input.
  for (std::size_t offset = 0; offset < input.size(); offset += kBase64Slice) {
    if (cancelled()) fail(kCancelled);
    body += platform::base64_encode(input.substr(offset, kBase64Slice));
  }
  body += "\"}";
  return body;
}

}  // namespace

// Stores the milliseconds spent in the current stage under its name; a second call for the same
// stage overwrites the value.
void ToolpathService::Impl::record_stage(Job& job) {
  job.trace["durationsMs"][job.stage] = elapsed_ms(job.stage_start);
}

void ToolpathService::Impl::begin_stage(Job& job, const char* stage) {
  job.stage = stage;
  job.stage_start = clock->now();
}

// Runs run_job and maps any exception to a failed event through finish, after first trying to
// cancel on the server a job it has already learnt.
ToolpathEvent ToolpathService::Impl::generate(Slot& slot, ToolpathRequest request) {
  Job job;
  job.id = request.id;
  job.user_token = std::move(request.user_token);
  job.start = clock->now();
  job.trace_id = request.trace_id;
  // Without a caller trace id, the id is the first 32 characters of fingerprint_job over the
  // request id and the start time in nanoseconds, so two runs of one request differ.
  if (job.trace_id.empty()) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(job.start.time_since_epoch()).count();
    job.trace_id = fingerprint_job(std::to_string(request.id) + "/" + std::to_string(ns)).substr(0, 32);
  }
  // "driverQueue" is the time from slot.queued_at to this start.
  job.trace =
      json{{"traceId", job.trace_id},
           {"kind", request.kind},
           {"inputBytes", static_cast<std::uint64_t>(request.input.size())},
           {"status", "running"},
           {"durationsMs",
            {{"driverQueue",
              std::chrono::duration_cast<std::chrono::milliseconds>(job.start - slot.queued_at).count()},
             {"browserUpload", request.browser_upload_ms}}},
           {"detail", {{"cloudUploadMs", 0}, {"serverDurationsMs", json::object()}}}};
  notify_trace(job.trace);
  job.stage = "prepare";
  job.stage_start = job.start;
  job.deadline = clock->now() + kJobDeadline;
  // Every wait and HTTP call gets this predicate, so service shutdown, user cancellation and the
  // deadline all stop the job the same way.
  const std::function<bool()> predicate = [this, &slot, &job] {
    return stopping || slot.cancel || clock->now() >= job.deadline;
  };

  std::string job_id;
  try {
    // The outer catch takes exceptions of other types, and anything thrown while the inner handler
    // runs.
    try {
      return run_job(slot, request, job, predicate);
    } catch (const std::exception& e) {
      // Part of the failure handling needs the job id the protocol learnt.
      job_id = job.trace.contains("jobId") ? job.trace["jobId"].get<std::string>() : std::string();
      const std::string what = e.what();
      record_stage(job);
      release(request.input);
      bool confirmed = true;
      // Without a job id, there is nothing to cancel and confirmed stays true; while stopping, no
      // attempt is made and the cancellation counts as unconfirmed.
      if (!job_id.empty()) confirmed = stopping ? false : cancel_on_server(slot, job, job_id);
      const bool user_cancel = slot.cancel;
      std::string message;
      std::string word = "failed";
      // For example, a user cancel with a job id and no confirmation gives kUnconfirmed with
      // "failed"; a confirmed user cancel gives kCancelled with "cancelled"; a shutdown gives
      // kCancelled with "failed".
      if (user_cancel && !confirmed) {
        message = kUnconfirmed;
      } else {
        if (stopping || user_cancel) {
          message = kCancelled;
        } else if (clock->now() < job.deadline) {
          message = what;
        } else {
          message = "Toolpath generation exceeded the 30-minute deadline";
        }
        if (user_cancel && confirmed) word = "cancelled";
      }
      return finish(job, ToolpathEvent{job.id, kToolpathFailed, 0, std::move(message), {}, {}, {}}, word);
    }
  } catch (...) {
    return finish(
        job, ToolpathEvent{job.id, kToolpathFailed, 0, "Unexpected toolpath service failure", {}, {}, {}},
        "failed");
  }
}

ToolpathEvent ToolpathService::Impl::run_job(Slot& slot, ToolpathRequest& request, Job& job,
                                             const std::function<bool()>& predicate) {
  // (A) Preparation.
  if (predicate()) fail(kCancelled);
  const json config = parse_json(request.tool_config);
  // An inlay pair changes the output manifest that download_outputs expects: four files under side
  // paths.
  const bool inlay_pair =
      string_equals(config, "operation", "v_inlay") && string_equals(config, "inlaySide", "both");
  // Only SVG input is checked for UTF-8; other kinds pass through as bytes.
  if (request.kind == "svg" && !toolpath::valid_utf8(request.input)) {
    fail("SVG content must be valid UTF-8 without NUL bytes");
  }
  record_stage(job);
  begin_stage(job, "submit");

  auto exchange = [&](const char* method, const std::string& path, std::string body, std::string content_type,
                      bool lease, std::uint64_t limit = kJsonReplyLimit) {
    return http(method, path, std::move(body), limit, predicate, job.user_token, job.trace_id,
                std::move(content_type), lease);
  };

  // (B) Reservation and admission.
  ToolpathHttpResponse response;
  bool reserved = false;
  // With the reserve protocol off, the job goes straight to direct submission.
  bool direct = !reserve_protocol;
  if (reserve_protocol) {
    // A reservation sends only the size of the input; the model itself is uploaded later, once the
    // service asks for it.
    const std::string reservation = json{
        {"fileId", request.file_id},
        {"inputBytes", static_cast<std::uint64_t>(request.input.size())},
        {"kind", request.kind},
        {"toolConfig", config}}.dump();
    // Transport errors and 503 replies share this counter: two are retried, and a third exception
    // fails with its own message, while a third 503 ends the loop and fails in (D).
    int admission_failures = 0;
    while (!predicate()) {
      try {
        response = exchange("POST", "/v1/jobs/reserve", reservation, {}, true);
      } catch (const std::exception& e) {
        // A request interrupted by cancellation rethrows its error instead of counting as a retry.
        if (predicate()) throw;
        if (++admission_failures > 2) fail(e.what());
        publish_progress(slot, 0, "连接服务器暂时失败，正在重试排队", {});
        wait(500, predicate);
        continue;
      }
      // A 429 is retried every 2 s with no count, limited only by the predicate and so by the
      // deadline.
      if (response.status == 429) {
        publish_progress(slot, 0, "服务器繁忙，正在等待排队位置", kAdmissionQueue);
        wait(2000, predicate);
        continue;
      }
      if (response.status == 503 && ++admission_failures <= 2) {
        publish_progress(slot, 0, "服务器繁忙，正在等待排队位置", kAdmissionQueue);
        wait(500, predicate);
        continue;
      }
      // Any other status ends admission: 202 reserves, 404 falls back to direct submission, and
      // the rest fail in (D).
      reserved = response.status == 202;
      direct = response.status == 404;
      break;
    }
    // A 202 that arrives as the predicate turns true is kept, so its job id is recorded and the
    // handler can cancel it on the server.
    if (predicate() && response.status != 202) fail(kCancelled);
  }

  // (C) Direct submission.
  if (direct) {
    // The body is built before the input is released, so from then on the body holds the only
    // copy.
    std::string body = direct_body(request, config, predicate);
    release(request.input);
    response = exchange("POST", "/v1/jobs", std::move(body), {}, false);
  }

  // (D) Submission reply.
  record_stage(job);
  job.last_status = static_cast<std::uint32_t>(response.status);
  // The refusal's message and traceId are read on a best-effort basis; a body that cannot be
  // parsed still reports the HTTP status.
  if (response.status != 202) {
    std::string message;
    try {
      const json refused = parse_json(response.body);
      message = message_value(refused);
      if (refused.contains("traceId") && refused["traceId"] == job.trace_id) job.trace_acknowledged = true;
    } catch (const std::exception&) {
      message.clear();
    }
    fail("Toolpath task submission returned HTTP " + std::to_string(response.status) +
         (message.empty() ? "" : ": " + message));
  }
  json reply = parse_json(response.body);
  if (!reply.contains("jobId") || !valid_job_id(reply["jobId"]))
    fail("Toolpath service returned an invalid job ID");
  const std::string job_id = reply["jobId"].get<std::string>();
  // A positive numeric "clientLeaseSeconds" switches polling from GET to POST on "/lease".
  const bool lease = reply.contains("clientLeaseSeconds") && reply["clientLeaseSeconds"].is_number() &&
                     reply["clientLeaseSeconds"].get<double>() > 0;
  // Recording the id here is what lets generate cancel this job on the server after a later
  // failure.
  job.trace["jobId"] = job_id;
  job.trace_acknowledged = reply.contains("traceId") && reply["traceId"] == job.trace_id;
  begin_stage(job, "wait");

  // (E) Status loop.
  double highest = 0;
  // Counts failed uploads across calls to upload, so the limit of three applies to the whole job.
  int upload_failures = 0;
  // The first poll after a reservation runs without delay; every later poll, and every poll of a
  // direct job, waits first.
  bool status_sent = false;
  std::string message;
  const std::string job_path = "/v1/jobs/" + job_id;
  while (true) {
    if (predicate()) fail(kCancelled);
    // Each reply, whether from submission, polling or upload, must echo the same jobId.
    if (!string_equals(reply, "jobId", job_id) || !reply.contains("state") || !reply["state"].is_string()) {
      fail("Toolpath task response identity/state is invalid");
    }
    if (!reply.contains("progress") || !reply["progress"].is_number()) {
      fail("Toolpath response progress is missing or invalid");
    }
    const double progress = reply["progress"].get<double>();
    if (!std::isfinite(progress) || progress < 0 || progress > 100)
      fail("Toolpath response progress is out of range");
    message = message_value(reply);
    const std::string state = reply["state"].get<std::string>();
    // On success the latest message is kept for the success event.
    if (state == "succeeded") break;
    if (state == "failed" || state == "cancelled")
      fail(message.empty() ? "Toolpath generation " + state : message);
    if (state != "queued" && state != "running" && state != "publishing") {
      fail("Toolpath response has an unknown task state");
    }
    // Both upload flags must be set; a non-boolean "uploadReady" is refused by the library's type
    // error. The upload's reply goes back through the checks at the top of the loop without a
    // poll.
    if (reserved && reply.value("uploadRequired", false) && reply.contains("uploadReady") &&
        reply["uploadReady"].get<bool>()) {
      reply = upload(job, request, job_id, reply, slot, highest, upload_failures, predicate);
      continue;
    }
    // Published progress never goes down, even if the service reports a lower value.
    highest = std::max(highest, progress);
    const auto queue = reply.find("queue");
    publish_progress(slot, highest, message, queue != reply.end() && queue->is_object() ? queue->dump() : "");
    if (!reserved || status_sent) {
      long long delay = 500;
      const auto retry = reply.find("retryAfterMs");
      // "retryAfterMs" is clamped to 100..5000; 20000 gives 5000, a negative value takes the
      // signed branch and gives 100, and a non-integer keeps 500.
      if (retry != reply.end() && retry->is_number_unsigned()) {
        delay = static_cast<long long>(std::clamp<std::uint64_t>(retry->get<std::uint64_t>(), 100, 5000));
      } else if (retry != reply.end() && retry->is_number_integer()) {
        delay = std::clamp<long long>(retry->get<long long>(), 100, 5000);
      }
      wait(delay, predicate);
    }
    if (predicate()) fail(kCancelled);
    // Two 503 replies are retried; on the third, tries reaches 0 and polling fails.
    for (int tries = 3;;) {
      // last_status stays 0 while the request is outstanding.
      job.last_status = 0;
      response = lease ? exchange("POST", job_path + "/lease", {}, {}, false)
                       : exchange("GET", job_path, {}, {}, false);
      status_sent = true;
      if (response.status == 503) {
        if (--tries == 0) {
          job.last_status = 503;
          fail("Toolpath task polling returned HTTP 503");
        }
        publish_progress(slot, highest, "服务器验证暂时繁忙，正在重试", {});
        wait(500, predicate);
        continue;
      }
      job.last_status = static_cast<std::uint32_t>(response.status);
      if (response.status != 200)
        fail("Toolpath task polling returned HTTP " + std::to_string(response.status));
      reply = parse_json(response.body);
      break;
    }
  }

  // (G) Success.
  const auto durations = reply.find("durationsMs");
  // Server durations are copied only as integers from 0 to 3,600,000 ms; other values are dropped
  // without error.
  if (durations != reply.end() && durations->is_object()) {
    for (const char* key : {"receive", "queue", "compute", "publish", "total"}) {
      const auto value = durations->find(key);
      if (value == durations->end() || !value->is_number_integer()) continue;
      const bool in_range = value->is_number_unsigned()
                                ? value->get<std::uint64_t>() <= 3600000
                                : value->get<long long>() >= 0 && value->get<long long>() <= 3600000;
      if (in_range) job.trace["detail"]["serverDurationsMs"][key] = *value;
    }
  }
  record_stage(job);
  begin_stage(job, "download");
  job.last_status = 0;
  // last_status is passed by reference, so it holds the status of the last file request.
  std::vector<ToolpathOutput> outputs =
      download(reply, job_id, predicate, job.user_token, job.trace_id, job.last_status, inlay_pair);
  record_stage(job);
  return finish(job, ToolpathEvent{job.id, kToolpathSucceeded, 100, message, std::move(outputs), {}, {}},
                "received");
}

// Makes one upload attempt and returns the reply that the status loop checks next, releasing the
// input once the service has it.
json ToolpathService::Impl::upload(Job& job, ToolpathRequest& request, const std::string& job_id,
                                   const json& reply, Slot& slot, double highest, int& upload_failures,
                                   const std::function<bool()>& predicate) {
  const std::string job_path = "/v1/jobs/" + job_id;
  const auto url = reply.find("uploadUrl");
  // A non-string "uploadUrl" is refused by the library's type error.
  if (url == reply.end() || url->get<std::string>() != job_path + "/input" || request.input.empty()) {
    fail("Toolpath upload identity/state is invalid");
  }
  publish_progress(slot, highest, "已轮到您的任务，正在上传模型", {});
  const auto started = clock->now();
  ToolpathHttpResponse response;
  // A transport error not caused by cancellation becomes status 0 and goes to recovery.
  try {
    response = http("PUT", job_path + "/input", request.input, kJsonReplyLimit, predicate, job.user_token,
                    job.trace_id, "application/octet-stream", false);
  } catch (const std::exception&) {
    if (predicate()) throw;
    response = ToolpathHttpResponse{0, {}};
  }
  auto& upload_ms = job.trace["detail"]["cloudUploadMs"];
  // Upload time adds up across attempts.
  upload_ms = upload_ms.get<long long>() + elapsed_ms(started);
  job.last_status = static_cast<std::uint32_t>(response.status);
  if (response.status == 202) {
    json next = parse_json(response.body);
    release(request.input);
    return next;
  }
  // Only status 0, 429 and 503 can be recovered; any other status fails at once.
  if (response.status != 0 && response.status != 429 && response.status != 503) {
    fail("Toolpath model upload returned HTTP " + std::to_string(response.status));
  }
  // The GET shows whether the model arrived despite the failed reply; errors here are not caught.
  const ToolpathHttpResponse recovery =
      http("GET", job_path, {}, kJsonReplyLimit, predicate, job.user_token, job.trace_id, {}, false);
  if (recovery.status != 200) {
    job.last_status = static_cast<std::uint32_t>(recovery.status);
    fail("Toolpath upload recovery returned HTTP " + std::to_string(recovery.status));
  }
  json next = parse_json(recovery.body);
  // Here a missing "uploadRequired" means the service still needs the model.
  if (!next.value("uploadRequired", true)) {
    release(request.input);
    return next;
  }
  // A 429 does not count toward the limit; with three 503 or transport failures, the count reaches
  // 3 and the upload fails.
  if (response.status != 429 && ++upload_failures > 2)
    fail("Toolpath model upload failed after three attempts");
  publish_progress(slot, highest, "模型上传暂时繁忙，正在等待重试", {});
  wait(500, predicate);
  return next;
}

// Sends DELETE until a 202 with a matching id and a non-terminal state, then polls with GET. It
// returns true on a 404 or a terminal state, and false once stopping is set or the 15 s window
// ends.
bool ToolpathService::Impl::cancel_on_server(Slot& slot, Job& job, const std::string& job_id) {
  publish_progress(slot, 0, "正在取消刀路任务，等待服务器确认", {});
  const auto window_end = clock->now() + kCancelWindow;
  const std::string path = "/v1/jobs/" + job_id;
  bool accepted = false;
  while (!stopping && clock->now() < window_end) {
    const auto attempt_end = std::min(clock->now() + kCancelAttempt, window_end);
    // The attempt ignores user cancellation and the job deadline, which have usually already
    // fired.
    const std::function<bool()> attempt = [&] { return stopping || clock->now() >= attempt_end; };
    try {
      const ToolpathHttpResponse response = http(accepted ? "GET" : "DELETE", path, {}, kJsonReplyLimit,
                                                 attempt, job.user_token, job.trace_id, {}, false);
      if (response.status == 404) return true;
      if (response.status == 200 || response.status == 202) {
        const json reply = parse_json(response.body);
        // Through the "" defaults, a missing or non-string id or state counts as a mismatch.
        const json id = reply.value("jobId", json(""));
        const json state = reply.value("state", json(""));
        if (id.is_string() && state.is_string() && id.get<std::string>() == job_id) {
          const auto& word = state.get_ref<const std::string&>();
          if (word == "cancelled" || word == "failed" || word == "succeeded") return true;
          // Only a 202 switches to polling; a 200 with a running state sends DELETE again.
          if (response.status == 202) accepted = true;
        }
      }
    } catch (const std::exception&) {
      // A failed attempt is retried within the window.
    }
    // The inner loop waits again after any wake until the pause ends or stopping is set.
    std::unique_lock lock(mutex);
    const auto pause_end = clock->now() + std::chrono::milliseconds(kCancelPauseMs);
    while (!stopping && clock->now() < pause_end) clock->wait_until(lock, work, pause_end);
  }
  return false;
}

std::vector<ToolpathOutput> ToolpathService::Impl::download(const json& reply, const std::string& job_id,
                                                            const std::function<bool()>& cancelled,
                                                            const std::string& user_token,
                                                            const std::string& trace_id,
                                                            std::uint32_t& last_status, bool inlay_pair) {
  // The fetch callback turns each manifest path and byte limit into a GET with this job's
  // predicate, token and trace id.
  return toolpath::download_outputs(
      reply, job_id, inlay_pair,
      [&](const std::string& path, std::uint64_t limit) {
        return http("GET", path, {}, limit, cancelled, user_token, trace_id, {}, false);
      },
      last_status);
}

}  // namespace plintera::driver
