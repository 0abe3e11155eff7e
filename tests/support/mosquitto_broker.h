// Debian's mosquitto as a real MQTT broker for tests: started as a child
// process with a generated configuration on free loopback ports (plain TCP,
// TLS with a test CA, TLS with a certificate for another name), a password
// file and an ACL; stopped by its pid. WebSocket listeners come from a small
// bridge under /usr/bin/python3 (python3-websockets) in front of the TCP
// listener, plain and over TLS, because this mosquitto build has none.
// Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "screen_link/mqtt_settings.h"
#include "support/python_server.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"

namespace plintera::testing {

class MosquittoBroker {
 public:
  static constexpr const char* kUser = "driver";
  static constexpr const char* kPassword = "Pw-7c41e9-secret";

  // Settings of a client of this broker at `uri`, with its credentials.
  static driver::MqttSettings client_settings(const std::string& uri, const std::string& client_id) {
    driver::MqttSettings settings;
    settings.broker = uri;
    settings.client_id = client_id;
    settings.username = kUser;
    settings.password = kPassword;
    return settings;
  }
  // Settings of a screen device or machine gateway on this broker's plain TCP
  // `port`: device "dev-1" only, no telemetry or log subscriptions.
  static driver::MqttSettings device_settings(std::uint16_t port, const std::string& client_id) {
    driver::MqttSettings settings = client_settings("tcp://127.0.0.1:" + std::to_string(port), client_id);
    settings.allowed_devices = {"dev-1"};
    settings.subscribe_telemetry = false;
    settings.subscribe_log = false;
    return settings;
  }

  // Throws std::runtime_error when the broker does not come up in 10 s.
  MosquittoBroker();
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  std::uint16_t tcp_port() const { return tcp_port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::uint16_t other_name_tls_port() const { return other_port_; }
  // Started on first use.
  std::uint16_t ws_port();
  std::uint16_t wss_port();

  const TestCertificates& certificates() const { return certificates_; }
  // PEM text of the CA and of the server certificate.
  std::string ca_pem() const;
  std::string server_pem() const;
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Ends the broker (SIGKILL when `hard`, else SIGTERM) and reaps it.
  void stop(bool hard = false);
  // Starts it again on the same ports.
  void start();
  // Freezes and thaws the process (SIGSTOP, SIGCONT).
  void freeze();
  void thaw();

 private:
  TempFolder folder_;
  TestCertificates certificates_;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::uint16_t other_port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<PythonServer> ws_;
  std::unique_ptr<PythonServer> wss_;
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t free_loopback_port();

}  // namespace plintera::testing
