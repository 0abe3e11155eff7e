// Interim definitions of gateway members whose own source files are not in
// this build yet, so that serve mode links and runs end to end. Each block
// goes away when its file arrives (named above each block); none of them
// drives the machine.
#include <set>
#include <stdexcept>
#include <string>

#include "checkpoint/checkpoint_service.h"
#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"

namespace plintera::driver {

// ---- gateway_checkpoint.cpp ------------------------------------------------------

void DriverWebSocketGateway::Impl::checkpoint_request(std::uint64_t, const std::string&,
                                                      const nlohmann::json&, TimePoint) {
  throw std::logic_error("Checkpoint actions are not available");
}

// No checkpoint service is made before the checkpoint actions exist.
bool DriverWebSocketGateway::Impl::checkpoint_active() const {
  return false;
}

// ---- gateway_screen_transfer.cpp ---------------------------------------------------------

void DriverWebSocketGateway::Impl::begin_screen_transfer(const File&, const std::string&, bool, TimePoint) {
  throw std::logic_error("Screen file transfer requires an idle machine and an available transfer port");
}

void DriverWebSocketGateway::Impl::poll_screen_transfer(TimePoint) {}

}  // namespace plintera::driver
