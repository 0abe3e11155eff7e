// The controller's entry points of the serial connection diagnosis.
#include "controller/cnc_controller.h"

void CncController::StartDiagnosis() {
  diagnosis_->Start();
}

DiagResult CncController::GetDiagResult() const {
  return diagnosis_->Result();
}

std::string CncController::CheckForMissingDriverDevices() const {
  return diagnosis_->CheckForMissingDriverDevices();
}
