// The MQTT 3.1.1 client of the screen link: one connection to the configured
// broker kept on a thread of its own (TCP, TLS 1.2, WebSocket or WebSocket
// over TLS), reconnecting by itself, subscribing the wanted filters on every
// connection and publishing at QoS 0 or 1. Its user (the service loop) never
// waits for the network: `publish` and `subscribe` queue, and everything that
// happens comes back as events through `poll`. The thread blocks until its
// socket has input, a call of the user needs it or its next deadline comes.
//
// The operations are virtual so that users can be tested against a fake that
// derives from this class (its base part then holds the settings and never
// starts a thread unless the fake calls the base `start`).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "screen_link/mqtt_settings.h"

namespace plintera::driver {

struct MqttTransportEvent {
  static constexpr std::int32_t connected = 0;     // a CONNACK with return code 0 was accepted
  static constexpr std::int32_t disconnected = 1;  // start-up, an attempt or a session failed: `text`
  static constexpr std::int32_t message = 2;    // a PUBLISH arrived: topic, payload, qos, retained, duplicate
  static constexpr std::int32_t published = 3;  // QoS 0 written / QoS 1 acknowledged: token, topic, qos
  static constexpr std::int32_t publish_failed = 4;  // undelivered: token, topic, qos, text
  // A PUBLISH over the packet limit was read past without being kept, and
  // acknowledged as its QoS asks: topic, qos, retained, duplicate, size.
  static constexpr std::int32_t dropped = 5;

  std::int32_t kind = 0;
  std::uint64_t token = 0;  // the token given to `publish`; 0 for kinds 0 to 2
  std::string topic;
  std::string payload;
  std::string text;  // failure text (kinds 1 and 4); never holds a credential
  std::int32_t qos = 0;
  bool retained = false;
  bool duplicate = false;
  std::uint64_t size = 0;  // dropped: the packet's remaining length in bytes
};

// Hooks for tests; a default-constructed value is what production uses.
struct MqttTransportSeams {
  // The clock of keep-alive, CONNACK, attempt deadline and reconnect pause.
  // Must outlive the transport. Null: the process's steady clock.
  const platform::Clock* clock = nullptr;
  // PEM certificates trusted in addition to the system's roots when the
  // broker's certificate is checked against the system chain.
  std::string extra_trusted_pem;
  // Replaces the built-in pinned broker certificate (PEM; empty: none pinned)
  // when `replace_pinned_leaf` is set.
  bool replace_pinned_leaf = false;
  std::string pinned_leaf_pem;
};

class MqttTransport {
 public:
  explicit MqttTransport(MqttSettings settings);
  MqttTransport(MqttSettings settings, MqttTransportSeams seams);
  // Stops as `stop` does; events not polled are dropped.
  virtual ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Starts the transport thread; nothing when `settings().enabled` is false or
  // the thread already runs. A thread that ended by itself (unusable broker
  // URI) is joined and a new one started. Thread creation failures propagate.
  virtual void start();

  // Ends the thread's network work, joins it and queues one `publish_failed`
  // event per undelivered message ("MQTT transport stopped" for queued ones in
  // queue order, then "MQTT transport stopped before PUBACK" for those in
  // flight in packet identifier order). Safe without a start and when repeated.
  virtual void stop();

  // A CONNACK was accepted on the current connection.
  virtual bool connected() const;

  // Remembers a wanted subscription, subscribed on every connection. Throws
  // std::invalid_argument "Invalid MQTT subscription" (filter empty, over
  // 65,535 bytes or holding NUL; qos not 0 or 1) and std::runtime_error "MQTT
  // subscription limit exceeded" (a 257th filter). Works in every state.
  virtual void subscribe(const std::string& filter, std::int32_t qos);

  // Queues one message; false (nothing queued) unless running and connected,
  // the topic is 1 to 65,535 bytes without "+", "#" and NUL, qos is 0 or 1,
  // and the queue keeps within 256 messages and 8,388,608 bytes.
  virtual bool publish(std::uint64_t token, const std::string& topic, const std::string& payload,
                       std::int32_t qos, bool retain);

  // Every queued event, oldest first; the queue is emptied. While 1,024
  // events wait, an incoming message waits too: the client reads no more
  // from the broker, and acknowledges nothing more, until `poll` takes them
  // (the session stays up; the broker keeps what follows).
  virtual std::vector<MqttTransportEvent> poll();

  // A descriptor for the user's own wait (poll(2)): readable while events
  // wait for `poll`, from the moment one is queued until `poll` takes them.
  // It stays valid for the transport's life. A derived fake that queues
  // events of its own never makes it readable.
  int events_descriptor() const;

  const MqttSettings& settings() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::driver
