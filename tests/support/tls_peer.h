// Test certificates made by the openssl command, and a scripted local HTTPS
// peer (tests/support/tls_server.py under /usr/bin/python3) that serves them.
// Both own a temporary folder that they remove. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace plintera::testing {

// A server's certificate chain file (leaf first) and its private key.
struct ServerCredentials {
  std::filesystem::path chain;
  std::filesystem::path key;
};

// root -> intermediate -> leaves; `other_root` is an unrelated CA.
// Throws std::runtime_error when the openssl command fails.
class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path root_pem() const { return folder_ / "root.pem"; }
  std::filesystem::path intermediate_pem() const { return folder_ / "intermediate.pem"; }
  std::filesystem::path other_root_pem() const { return folder_ / "other-root.pem"; }

  // serverAuth, DNS:localhost, IP:127.0.0.1, IP:::1; chain holds the intermediate.
  ServerCredentials leaf() const { return credentials("leaf"); }
  ServerCredentials dns_only() const { return credentials("dns-only"); }        // DNS:localhost only
  ServerCredentials expired() const { return credentials("expired"); }          // validity ended
  ServerCredentials client_only() const { return credentials("client-only"); }  // clientAuth EKU only
  ServerCredentials other_ca() const { return credentials("other"); }           // issued by other_root

 private:
  ServerCredentials credentials(const std::string& name) const;
  void make_leaf(const std::string& name, const std::string& issuer, const std::string& extensions,
                 const std::string& days);
  std::filesystem::path folder_;
};

// One scripted response: each chunk is one TLS record; then the ending.
struct ScriptedResponse {
  enum class End { close_notify, tcp_close, hold };
  std::vector<std::string> chunks;
  End end = End::hold;
};

struct TlsServerOptions {
  ServerCredentials credentials;
  bool tls13_only = false;
  std::filesystem::path client_ca;  // not empty: asks every client for a certificate
  bool silent = false;              // accepts TCP and never answers
  bool ipv6 = false;                // listens on ::1 instead of 127.0.0.1
};

class TlsTestServer {
 public:
  // Starts the peer; connection i answers with responses[min(i, last)].
  TlsTestServer(const TlsServerOptions& options, const std::vector<ScriptedResponse>& responses);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The request bytes connection `index` received; waits up to two seconds
  // for them, and returns "" when none arrived.
  std::string request(int index) const;

 private:
  void stop();
  std::filesystem::path folder_;
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

// The message of the exception `call` throws, or "no failure".
template <typename Call>
std::string failure_of(Call&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no failure";
}

// Advances by a fixed step on every reading, so waits of tens of seconds
// pass in a few 100 ms polls. One thread.
class SteppingClock : public platform::Clock {
 public:
  explicit SteppingClock(std::chrono::seconds step) : step_(step) {}
  platform::TimePoint now() const override { return time_ += step_; }

 private:
  std::chrono::seconds step_;
  mutable platform::TimePoint time_{};
};

}  // namespace plintera::testing
