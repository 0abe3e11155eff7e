// Machine configuration: the "$$" read into an exportable configuration
// text and validated setting writes. Both run through the blocking queue one
// line at a time; the I/O loop marks the read and write lines when it sends
// them and reports their replies into the result.
#include <chrono>

#include "controller/cnc_controller_impl.h"
#include "controller/i18n.h"

void CncController::RequestMachineConfiguration() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (!s.CanSetZeroLocked()) {
    s.AddLog(I18n::T("log.config_export_skipped"), false, -1);
    return;
  }
  s.config = MachineConfigurationResult{};
  s.config.state = 1;
  s.config.operation = 1;
  s.config.total = 1;
  s.config_read_pending = true;
  s.QueueBlockingCommandLocked("$$\n");
}

void CncController::WriteMachineConfiguration(const std::vector<GrblMachineSetting>& settings) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (!s.CanSetZeroLocked()) {
    s.AddLog(I18n::T("log.config_export_skipped"), false, -1);
    return;
  }
  std::string message;
  if (!ValidateGrblSettings(settings, message)) {
    // The previous text and settings stay: nothing was written.
    s.config.state = 3;
    s.config.operation = 2;
    s.config.message = message;
    return;
  }
  s.config = MachineConfigurationResult{};
  s.config.state = 1;
  s.config.operation = 2;
  s.config.total = static_cast<std::int32_t>(settings.size());
  for (const auto& setting : settings) s.QueueBlockingCommandLocked(BuildGrblSettingWriteLine(setting));
}

MachineConfigurationResult CncController::GetMachineConfigurationResult() const {
  std::lock_guard<std::mutex> lock(impl_->state_mutex);
  return impl_->config;
}

void CncController::Impl::BuildConfigurationTextLocked(const SentCommand& command) {
  if (config.state != 1 || config.operation != 1) return;
  config.text =
      BuildGrblConfigurationText(command.replies, port_name, baud_rate, std::chrono::system_clock::now());
  if (config.text.empty()) {
    config.state = 3;
    config.message = I18n::T("log.config_export_empty");
    return;
  }
  if (ParseGrblConfigurationText(config.text, config.settings, config.message)) {
    config.state = 2;
    config.completed = 1;
    config.message.clear();
  } else {
    config.state = 3;
  }
}
