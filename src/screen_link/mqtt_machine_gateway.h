// MqttMachineGateway serves the browser clients that chose the MQTT
// connection type (3): their requests become commands to a machine's own
// screen controller (the device) published through the MQTT broker, and the
// device's status, acknowledgements and the carve delivery come back to them
// as replies and events in the gateway's reply envelope.
//
// Threads: the object has no thread and no lock. Every operation runs on the
// service loop thread; the transport and the publisher are reached only
// through their own thread-safe calls, and `tick` drains their events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "screen_link/gcode_artifact_publisher.h"
#include "screen_link/mqtt_transport.h"

namespace plintera::driver {

// The callables of the browser gateway, called on the service loop. Any of
// them may be empty: an empty `send` drops every reply, an empty `log` every
// log line, an empty `resolve_file` makes every carve fail, and an empty
// `behind` counts every client as keeping up, and an empty `allow_user` lets a
// client register any user id.
struct MqttGatewayCallbacks {
  // Sends one message to one browser client; expected not to throw.
  std::function<void(std::uint64_t client, const nlohmann::json& message)> send;
  // The client's uploaded task file of that type ("gcode", "roughing",
  // "finishing"), or nothing; never throws for an unknown client.
  std::function<std::optional<GcodeArtifactFile>(std::uint64_t client, const std::string& file_type)>
      resolve_file;
  // Writes one line to the service log; exceptions from it are swallowed.
  std::function<void(const std::string& line)> log;
  // Whether the client has fallen behind with what it was sent. Such a
  // client gets no bridge events, and of the device status only the newest,
  // once it has caught up; replies, errors and job events still reach it.
  std::function<bool(std::uint64_t client)> behind;
  // Whether the client may register `user_id` (the binding of user ids to
  // account tokens lives in the browser gateway). False: the client has
  // already been answered with the refusal, and the registration stops.
  std::function<bool(std::uint64_t client, const std::string& user_id)> allow_user;
};

class MqttMachineGateway {
 public:
  // Keeps both references (they must outlive the gateway) and takes the
  // callables; checks nothing and starts nothing.
  MqttMachineGateway(MqttTransport& transport, GcodeArtifactPublisher& publisher,
                     MqttGatewayCallbacks callbacks);
  // Shuts down as `shutdown` does.
  ~MqttMachineGateway();
  MqttMachineGateway(const MqttMachineGateway&) = delete;
  MqttMachineGateway& operator=(const MqttMachineGateway&) = delete;

  // Offers one parsed request of an authenticated client. True: the gateway
  // took the request and answers it itself (possibly later); false: the
  // browser gateway handles it. Always false after `shutdown`.
  bool handle(std::uint64_t client, const nlohmann::json& request, const std::string& auth_token,
              platform::TimePoint now);
  // As `handle`, for a stop control (a cancel, a soft reset, a reset byte)
  // that has already acted on the machine on the serial link: it did what it
  // was asked there, so where the device does not take it (this gateway
  // refuses it, or the device's acknowledgement refuses it or does not come
  // in time) the client is answered with the action's success code, status
  // "success" and the data the refusal would carry. The device's success
  // stands as its own.
  bool handle_stop_done_elsewhere(std::uint64_t client, const nlohmann::json& request,
                                  const std::string& auth_token, platform::TimePoint now);

  // The periodic step: transport events, upload results, acknowledgement
  // time-outs. Does nothing after `shutdown`.
  void tick(platform::TimePoint now);

  // Whether `tick` has nothing to step until the transport queues an event
  // (MqttTransport::events_descriptor) or `next_deadline` comes: no client
  // session, no carve being delivered (its upload reports through the
  // publisher, which wakes nobody) and no status held back; or the gateway
  // was shut down.
  bool at_rest() const;
  // The earliest moment at which `tick` times out a pending command, on the
  // clock of the `now` it is given; nothing when no command can time out.
  std::optional<platform::TimePoint> next_deadline() const;

  // The client has a session in MQTT mode (connection type 3).
  bool owns_client(std::uint64_t client) const;
  // The recorded connection type, 1 for a client without a session.
  std::int32_t connection_type(std::uint64_t client) const;
  // Whether the last request `handle` left to the caller asked for the CNC
  // TCP connection type (2) outside MQTT mode: a registration or a type
  // change that the caller refuses. Such a request changes no session here.
  bool asked_tcp_mode(std::uint64_t client) const;
  // The caller refused the registration that the last `handle` of `client`
  // stored for the caller's own modes and left to it: the session and the
  // user's stored state return to what they were before it.
  void refused(std::uint64_t client);
  // The registered user id, empty when none.
  std::string user_id(std::uint64_t client) const;
  // The user whose page `request` would put in MQTT mode, read as `handle`
  // reads it: a registration for connection type 3 (its "userId"), or the
  // registered user of a client outside MQTT mode that changes to type 3 or
  // selects a device. Empty for every other request, and after `shutdown`.
  std::string enters_mqtt_mode(std::uint64_t client, const nlohmann::json& request) const;

  // Forgets a closed client: its session and its device subscriptions. Its
  // pending commands and carves run on; their replies are dropped.
  void detach(std::uint64_t client);

  // Runs once: cancels the carves' uploads at the publisher, stops the MQTT
  // transport and forgets every pending command and carve without replies.
  void shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::driver
