// A stop control that has already acted on the machine on the serial link
// is offered to the MQTT gateway with handle_stop_done_elsewhere: the device
// still gets it, its success stands, and every way the device does not take
// it (a refusal here, a refusing, late or missing acknowledgement) is
// answered as the action's success with the data the refusal carries. A
// request offered with `handle` afterwards is answered as before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "screen_link/mqtt_gateway_fakes.h"

namespace plintera::testing {
namespace {

using namespace std::chrono_literals;

class MqttStopDone : public MqttGatewayFixture {
 protected:
  bool stop_done(std::uint64_t client, const json& body) {
    return gateway->handle_stop_done_elsewhere(client, body, "acct-1", now);
  }
  static json reply(const char* status, const char* type, const char* code, json data) {
    return {{"status", status}, {"type", type}, {"code", code}, {"data", std::move(data)}};
  }
};

TEST_F(MqttStopDone, ARefusalHereIsTheActionsSuccessAndLeavesTheNextRequestAsItWas) {
  mqtt_client(1);  // the device has sent no status: it is offline
  EXPECT_TRUE(stop_done(1, {{"action", "cancel"}}));
  EXPECT_TRUE(stop_done(1, {{"action", "softReset"}}));
  EXPECT_TRUE(stop_done(1, {{"action", "manualCommand"}, {"command", std::string(1, '\x18')}}));
  EXPECT_EQ(replies(1), (std::vector<json>{
                            reply("success", "DEVICE_CONTROL_CARVE_CANCEL", "23300005", nullptr),
                            reply("success", "DEVICE_CONTROL_SOFT_RESET", "21100005", nullptr),
                            reply("success", "MACHINE_COMMAND_SENT", "22000001", nullptr),
                        }));
  EXPECT_TRUE(transport.publishes.empty());
  // The gateway does not serve the realtime byte: the caller answers it.
  EXPECT_FALSE(stop_done(1, {{"action", "realtimeCommand"}, {"byte", 0x18}}));

  EXPECT_TRUE(request(1, {{"action", "cancel"}}));
  EXPECT_EQ(replies(1), (std::vector<json>{error_reply("DEVICE_CONTROL_CARVE_CANCEL", "23330006")}));
}

TEST_F(MqttStopDone, TheDeviceStillGetsTheStopAndWhatItDoesNotTakeIsAnsweredAsDone) {
  mqtt_client(1);
  idle_device();

  // The device takes it: its own success.
  ASSERT_TRUE(stop_done(1, {{"action", "cancel"}}));
  std::string req_id = last_req_id();
  EXPECT_EQ(transport.last_payload().value("action", ""), "stop");
  ack("dev-1", req_id, true);
  EXPECT_EQ(replies(1),
            (std::vector<json>{
                reply("success", "DEVICE_CONTROL_CARVE_CANCEL", "23300005",
                      {{"deviceId", "dev-1"}, {"cmd", "job"}, {"action", "stop"}, {"reqId", req_id}})}));

  // The device refuses it: the refusal's data, with the success code.
  ASSERT_TRUE(stop_done(1, {{"action", "softReset"}}));
  req_id = last_req_id();
  ack("dev-1", req_id, false, {{"code", "E_BUSY"}});
  EXPECT_EQ(replies(1), (std::vector<json>{reply(
                            "success", "DEVICE_CONTROL_SOFT_RESET", "21100005",
                            {{"reqId", req_id}, {"cmd", "softReset"}, {"ok", false}, {"code", "E_BUSY"}})}));
  ASSERT_TRUE(stop_done(1, {{"action", "cancel"}}));
  ack("dev-1", last_req_id(), false);
  EXPECT_EQ(replies(1),
            (std::vector<json>{reply("success", "DEVICE_CONTROL_CARVE_CANCEL", "23300005", nullptr)}));

  // Its acknowledgement comes after the time-out.
  ASSERT_TRUE(stop_done(1, {{"action", "cancel"}}));
  req_id = last_req_id();
  advance(10s);
  ack("dev-1", req_id, true);
  EXPECT_EQ(replies(1),
            (std::vector<json>{reply("success", "DEVICE_CONTROL_CARVE_CANCEL", "23300005", nullptr)}));

  // None comes: the time-out's data, with the success code.
  idle_device();
  ASSERT_TRUE(stop_done(1, {{"action", "softReset"}}));
  req_id = last_req_id();
  advance(11s);
  tick();
  EXPECT_EQ(replies(1), (std::vector<json>{reply("success", "DEVICE_CONTROL_SOFT_RESET", "21100005",
                                                 {{"reqId", req_id},
                                                  {"cmd", "softReset"},
                                                  {"ok", false},
                                                  {"code", "ETIMEOUT"},
                                                  {"message", "命令等待小屏回执超时"}})}));

  // A stop offered with `handle` meanwhile keeps its refusal.
  idle_device();
  ASSERT_TRUE(request(1, {{"action", "softReset"}}));
  ack("dev-1", last_req_id(), false, {{"code", "E_BUSY"}});
  const std::vector<json> refused = replies(1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].value("status", ""), "error");
  EXPECT_EQ(refused[0].value("code", ""), "21130005");
}

}  // namespace
}  // namespace plintera::testing
