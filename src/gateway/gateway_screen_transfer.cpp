// Transfer of a task file to the storage of a machine's own screen. The
// carve of such a machine hands the serial port to the download: the USB
// machine session is closed first, the download runs on a thread of its
// own, and the service loop follows it without ever waiting: it publishes
// each new percentage, and once the download has ended reports the stored
// file (and opens the USB session again) or the failure (and keeps new
// connections away for 11 s while the screen's download session expires).
// The only value the download's thread shares with the loop is the atomic
// percentage; its outcome is collected only after it is ready.
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "checkpoint/checkpoint_service.h"
#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"
#include "platform/files.h"

namespace plintera::driver {

namespace {

constexpr std::chrono::nanoseconds kScreenSessionExpiry{11'000'000'000};
constexpr std::int32_t kConnected = 2;
constexpr std::uint32_t kScreenBaud = 115200;

}  // namespace

// Refused while the undo of the firmware's start-up lines runs: a dwell
// among them keeps the firmware from reading lines while it reports Idle,
// what follows the dwell may still switch an output on, and the controller
// goes on writing to the port until the undo ends. Refused too where a line
// that may move the machine was answered after the latest report: that
// report's Idle predates the line, which GRBL starts right after its reply.
void DriverWebSocketGateway::Impl::begin_screen_transfer(const File& file, const std::string& user_id,
                                                         bool compress, TimePoint now) {
  const MachineSnapshot& snapshot = controller.snapshot();
  const bool ready = callbacks.transfer_screen && !screen_transfer &&
                     !(checkpoint_service && checkpoint_service->active()) && !controller.active() &&
                     !controller.has_manual_operation() && !controller.unlocking() &&
                     !controller.undoing_startup_lines() && !controller.report_precedes_action() &&
                     !(job && job->running) && !cancel_id && controller.fresh_status(now) &&
                     snapshot.connection == kConnected && snapshot.status &&
                     snapshot.status->state == "Idle" && !snapshot.status->tool_change.value_or(false);
  if (!ready) {
    throw std::logic_error("Screen file transfer requires an idle machine and an available transfer port");
  }

  auto record = std::make_unique<ScreenTransfer>();
  record->task_id = "task-" + std::to_string(++task_counter);
  record->user_id = user_id;

  // The port now belongs to the download. A spindle, laser or coolant a
  // page switched on goes off first: nobody is at the machine's USB session
  // any more to switch it off.
  switch_outputs_off();
  // The download opens the port at once, and the machine was found idle.
  if (controller.native() != nullptr) controller.native()->LetGoAtNextDisconnect();
  callbacks.disconnect();
  controller.disconnected("Serial port reserved for screen download", false);
  machine_controls.disconnected();
  loaded_program.reset();
  job.reset();
  commands.clear();

  std::packaged_task<std::string()> task(
      [transfer = callbacks.transfer_screen, port = connection_info, path = file.path, lease = file.lease,
       text = file.screen_text, line_feed = file.screen_line_feed, compress, percent = &record->percent]() {
        std::shared_ptr<const std::string> content = text;
        if (!content && line_feed) {
          // A file that cannot be read here is left to the transfer, which
          // refuses it with its own message.
          try {
            std::string bytes = platform::read_file(path, kMaxUploadBytes);
            bytes.push_back('\n');
            content = std::make_shared<const std::string>(std::move(bytes));
          } catch (const std::exception&) {
          }
        }
        return transfer(port, path, content, compress, [percent](int value) { percent->exchange(value); });
      });
  record->result = task.get_future();
  record->worker = std::thread(std::move(task));
  screen_transfer = std::move(record);
  poll_screen_transfer(now);
}

void DriverWebSocketGateway::Impl::poll_screen_transfer(TimePoint now) {
  if (!screen_transfer) return;
  ScreenTransfer& transfer = *screen_transfer;
  const std::int32_t percent = transfer.percent.load();
  if (percent != transfer.reported_percent) {
    transfer.reported_percent = percent;
    publish(api::response("progress", "CARVE_PROGRESS", "23340001",
                          nlohmann::json{{"taskId", transfer.task_id},
                                         {"phase", "screenTransfer"},
                                         {"transferPercent", percent},
                                         {"canCancel", false}}),
            transfer.user_id);
  }
  // A record without a task (none started yet) counts as still running.
  if (!transfer.result.valid() ||
      transfer.result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return;
  }

  std::string stored;
  std::string failure;
  try {
    stored = transfer.result.get();
    // A download that names no stored file cannot be started at the machine.
    if (stored.empty()) failure = "Screen did not report the stored file name";
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Screen file transfer failed";
  }
  // The record (and its finished thread) goes before anything is published.
  const std::unique_ptr<ScreenTransfer> done = std::move(screen_transfer);
  if (done->worker.joinable()) done->worker.join();

  // The owner's pages all closed while the transfer ran (the machine is not
  // released during one): nobody is left to use the USB session, so the
  // machine is released for other users instead of opened again.
  const bool owner_gone = !has_page(done->user_id);
  if (!failure.empty()) {
    screen_lock_until = now + kScreenSessionExpiry;
    publish(api::response("error", "CARVE_ERROR", "23330007",
                          nlohmann::json{{"taskId", done->task_id},
                                         {"phase", "screenTransferFailed"},
                                         {"interrupted", true},
                                         {"message", failure}}),
            done->user_id);
    if (owner_gone) release_machine(now);
    return;
  }
  publish(api::response(
              "error", "CARVE_ERROR", "23330007",
              nlohmann::json{{"taskId", done->task_id},
                             {"fileName", stored},
                             {"phase", "screenFileSaved"},
                             {"started", false},
                             {"interrupted", false},
                             {"message", "File saved to screen SD; USB machining start is not available"}}),
          done->user_id);
  if (owner_gone) {
    release_machine(now);
    return;
  }
  try {
    callbacks.connect(connection_info, kScreenBaud);
    machine_controls.set_connection_info(connection_info, kScreenBaud);
    controller.begin_session(now);
  } catch (const std::exception& e) {
    publish(api::response("error", "DEVICE_CONNECT", "21030001", nlohmann::json{{"message", e.what()}}),
            done->user_id);
  }
}

}  // namespace plintera::driver
