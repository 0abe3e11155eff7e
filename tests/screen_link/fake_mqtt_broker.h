// A scripted MQTT broker in the test process for what a real broker never
// sends: a loopback listener whose connections the test thread drives
// packet by packet (blocking calls with a 10 s limit, so a broken test fails
// instead of hanging). Not thread-safe; one test thread uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plintera::testing {

class FakeMqttClientLink {
 public:
  explicit FakeMqttClientLink(int descriptor) : descriptor_(descriptor) {}
  ~FakeMqttClientLink();
  FakeMqttClientLink(FakeMqttClientLink&& other) noexcept;
  FakeMqttClientLink(const FakeMqttClientLink&) = delete;
  FakeMqttClientLink& operator=(const FakeMqttClientLink&) = delete;
  FakeMqttClientLink& operator=(FakeMqttClientLink&&) = delete;

  // One whole packet the client sent (first byte, length, body); throws
  // std::runtime_error when the client closed or 10 s passed.
  std::string read_packet();
  // `count` raw bytes.
  std::string read_bytes(std::size_t count);
  void send(const std::string& bytes);
  // Waits up to 10 s for the client to close the connection.
  bool closed_by_client();
  // Whether bytes (or the client's close) arrive within `ms` milliseconds.
  bool readable(int ms);
  // Closes with a reset instead of an orderly close.
  void reset();
  void close();

 private:
  std::string buffered_;
  int descriptor_ = -1;
};

class FakeMqttBroker {
 public:
  FakeMqttBroker();  // listens on 127.0.0.1 on a free port
  ~FakeMqttBroker();
  FakeMqttBroker(const FakeMqttBroker&) = delete;
  FakeMqttBroker& operator=(const FakeMqttBroker&) = delete;

  std::uint16_t port() const { return port_; }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // Waits up to 10 s for the next connection; throws when none comes.
  FakeMqttClientLink accept();
  // accept(), then reads CONNECT and answers CONNACK 0.
  FakeMqttClientLink accept_session();
  // Whether a connection waits to be accepted within `ms` milliseconds.
  bool waiting(int ms);

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

// Helpers that build broker packets.
std::string wire(std::initializer_list<int> values);
std::string connack(int return_code = 0);
std::string suback_for(const std::string& subscribe, int return_code = 0);
std::string puback(std::uint16_t id);
std::string publish_packet(const std::string& topic, const std::string& payload, int qos, std::uint16_t id,
                           bool retain = false, bool duplicate = false);
// The packet identifier of a client SUBSCRIBE or QoS 1 PUBLISH.
std::uint16_t packet_id_of(const std::string& packet);

}  // namespace plintera::testing
