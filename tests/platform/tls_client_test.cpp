#include "platform/tls_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "platform/base64.h"
#include "support/tls_peer.h"

namespace plintera::platform {
namespace {

using plintera::testing::failure_of;
using plintera::testing::ScriptedResponse;
using plintera::testing::ServerCredentials;
using plintera::testing::SteppingClock;
using plintera::testing::TestPki;
using plintera::testing::TlsServerOptions;
using plintera::testing::TlsTestServer;

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

const std::function<bool()> kNeverCancelled;

class TlsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  static const TestPki& pki() { return *pki_; }

  std::filesystem::path file(const std::string& name) const { return pki().folder() / name; }

  static std::unique_ptr<TestPki> pki_;
};

std::unique_ptr<TestPki> TlsClientTest::pki_;

TEST_F(TlsClientTest, CaFileReadingRulesAndLimits) {
  const std::string root = read_bytes(pki().root_pem());
  const std::string inter = read_bytes(pki().intermediate_pem());
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += root;
  std::string damaged = root;
  damaged[40] = '!';
  // The root's DER followed by three bytes that belong to no certificate.
  const std::size_t body_start = root.find('\n') + 1;
  std::string root_base64 = root.substr(body_start, root.find("-----END") - body_start);
  std::erase(root_base64, '\n');
  const std::string trailing = "-----BEGIN CERTIFICATE-----\n" +
                               base64_encode(base64_decode(root_base64).value() + std::string(3, '\0')) +
                               "\n-----END CERTIFICATE-----\n";
  const std::string padding_line = "# padding outside any block\n";
  std::string exactly_limit = "comment before\n" + root + inter;
  exactly_limit.append(1'048'576 - exactly_limit.size(), '#');

  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // empty: accepted
    bool invalid_argument;
  };
  const Case cases[] = {
      {"root only", root, "", false},
      {"root and intermediate with text around", "label\n" + root + "\n\n" + padding_line + inter, "", false},
      {"other label before", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + root, "",
       false},
      {"sixteen copies", sixteen, "", false},
      {"seventeen copies", sixteen + root, "Too many private CA certificates", true},
      {"exactly 1 MiB", exactly_limit, "", false},
      {"1 MiB and one byte", exactly_limit + "#", "Private CA PEM exceeds 1 MiB", true},
      {"empty file", "", "No certificates in private CA PEM", true},
      {"text without a block", padding_line, "No certificates in private CA PEM", true},
      {"begin without end", root + "-----BEGIN CERTIFICATE-----\nMIIB\n",
       "Incomplete private CA PEM certificate", true},
      {"damaged base64", damaged, "Invalid private CA PEM encoding", true},
      {"base64 that is no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "Invalid private CA certificate", true},
      {"certificate with trailing bytes", trailing, "Invalid private CA certificate", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = file("case.pem");
    write_bytes(path, c.content);
    if (c.expected.empty()) {
      EXPECT_NO_THROW(PrivateCaTrustStore{path});
      continue;
    }
    EXPECT_EQ(failure_of([&] { PrivateCaTrustStore{path}; }), c.expected);
    if (c.invalid_argument) {
      EXPECT_THROW(PrivateCaTrustStore{path}, std::invalid_argument);
    }
  }
  EXPECT_EQ(failure_of([&] { PrivateCaTrustStore{file("missing.pem")}; }), "Cannot open private CA PEM file");
  EXPECT_EQ(failure_of([&] { PrivateCaTrustStore{pki().folder()}; }), "Cannot open private CA PEM file");
}

// Connects, sends one line, and reads until the scripted answer is complete.
std::string round_trip(TlsClientConnection& connection, std::size_t expected_size) {
  connection.send_plain("PING\r\n\r\n");
  std::string received;
  while (received.size() < expected_size) {
    received += connection.read_plain();
  }
  return received;
}

TEST_F(TlsClientTest, ChainThroughIntermediateIsAcceptedOnEveryLoopbackName) {
  const PrivateCaTrustStore trust(pki().root_pem());
  for (const std::string host : {"localhost", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    TlsServerOptions options;
    options.credentials = pki().leaf();
    options.ipv6 = host == "::1";
    TlsTestServer server(options, {{{"PO", "NG"}, ScriptedResponse::End::hold}});
    TlsClientConnection connection(trust, host, server.port(), kNeverCancelled, std::chrono::seconds(30));
    EXPECT_EQ(round_trip(connection, 4), "PONG");
    EXPECT_EQ(server.request(0), "PING\r\n\r\n");
  }
}

TEST_F(TlsClientTest, LargeWritesGoOutWhole) {
  const PrivateCaTrustStore trust(pki().root_pem());
  TlsServerOptions options;
  options.credentials = pki().leaf();
  TlsTestServer server(options, {{{"OK"}, ScriptedResponse::End::hold}});
  TlsClientConnection connection(trust, "localhost", server.port(), kNeverCancelled,
                                 std::chrono::seconds(30));
  std::string body(200'000, 'x');
  for (std::size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('a' + i % 26);
  const std::string head = "PUT / HTTP/1.1\r\nContent-Length: 200000\r\n\r\n";
  connection.send_plain(head);
  connection.send_plain(body);
  std::string received;
  while (received.size() < 2) received += connection.read_plain();
  EXPECT_EQ(server.request(0), head + body);
}

TEST_F(TlsClientTest, ServerCertificateRefusals) {
  struct Case {
    const char* name;
    ServerCredentials credentials;
    std::string host;
    bool tls13_only;
    bool asks_client_certificate;
    std::string expected;
  };
  // Verify results and OpenSSL 3 error codes: 20 no local issuer, 64 IP
  // address mismatch, 10 expired, 26 unsuitable purpose; 167773230 is the
  // peer's protocol-version alert, 167772394 the refused client certificate.
  const Case cases[] = {
      {"other CA", pki().other_ca(), "localhost", false, false,
       "Local HTTPS certificate or hostname rejected (20)"},
      {"name only, reached by address", pki().dns_only(), "127.0.0.1", false, false,
       "Local HTTPS certificate or hostname rejected (64)"},
      {"name only, reached by IPv6 address", pki().dns_only(), "::1", false, false,
       "Local HTTPS certificate or hostname rejected (64)"},
      {"expired", pki().expired(), "localhost", false, false,
       "Local HTTPS certificate or hostname rejected (10)"},
      {"client authentication only", pki().client_only(), "localhost", false, false,
       "Local HTTPS certificate or hostname rejected (26)"},
      {"TLS 1.3 only server", pki().leaf(), "localhost", true, false, "TLS handshake failed (167773230)"},
      {"server asks for a client certificate", pki().leaf(), "localhost", false, true,
       "TLS handshake failed (167772394)"},
  };
  // The other CA is what the library's default trust would load: it must
  // play no part.
  ::setenv("SSL_CERT_FILE", pki().other_root_pem().c_str(), 1);
  const PrivateCaTrustStore trust(pki().root_pem());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServerOptions options;
    options.credentials = c.credentials;
    options.tls13_only = c.tls13_only;
    options.ipv6 = c.host == "::1";
    if (c.asks_client_certificate) options.client_ca = pki().root_pem();
    TlsTestServer server(options, {{{"NO"}, ScriptedResponse::End::hold}});
    EXPECT_EQ(failure_of([&] {
                TlsClientConnection(trust, c.host, server.port(), kNeverCancelled, std::chrono::seconds(30));
              }),
              c.expected);
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(TlsClientTest, OnlyLoopbackNamesAreReached) {
  const PrivateCaTrustStore trust(pki().root_pem());
  for (const std::string host : {"LOCALHOST", "127.0.0.2", "[::1]", "example.com", ""}) {
    SCOPED_TRACE(host);
    EXPECT_THROW(TlsClientConnection(trust, host, 443, kNeverCancelled, std::chrono::seconds(30)),
                 std::invalid_argument);
  }
}

TEST_F(TlsClientTest, RefusedConnectionFails) {
  // A port that was free a moment ago and has no listener now.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  const PrivateCaTrustStore trust(pki().root_pem());
  EXPECT_EQ(failure_of([&] {
              TlsClientConnection(trust, "127.0.0.1", ntohs(address.sin_port), kNeverCancelled,
                                  std::chrono::seconds(30));
            }),
            "Local HTTPS socket failed");
}

TEST_F(TlsClientTest, CancellationDuringHandshakeEndsWithinASlice) {
  const PrivateCaTrustStore trust(pki().root_pem());
  TlsServerOptions options;
  options.silent = true;
  TlsTestServer server(options, {});
  const auto start = std::chrono::steady_clock::now();
  const std::function<bool()> cancelled = [&] {
    return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(150);
  };
  EXPECT_EQ(failure_of([&] {
              TlsClientConnection(trust, "localhost", server.port(), cancelled, std::chrono::seconds(30));
            }),
            "Toolpath HTTPS request cancelled");
  // Generous bound: one 100 ms slice after the predicate turned true.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1'000));
}

TEST_F(TlsClientTest, SilentServerHitsStallOrDeadline) {
  const PrivateCaTrustStore trust(pki().root_pem());
  TlsServerOptions options;
  options.silent = true;
  TlsTestServer server(options, {});
  {
    SteppingClock clock(std::chrono::seconds(10));
    EXPECT_EQ(failure_of([&] {
                TlsClientConnection(trust, "localhost", server.port(), kNeverCancelled,
                                    std::chrono::seconds(180), clock);
              }),
              "Local HTTPS request stalled for 30 seconds");
  }
  {
    SteppingClock clock(std::chrono::seconds(10));
    EXPECT_EQ(failure_of([&] {
                TlsClientConnection(trust, "localhost", server.port(), kNeverCancelled,
                                    std::chrono::seconds(30), clock);
              }),
              "Local HTTPS request timed out");
  }
}

}  // namespace
}  // namespace plintera::platform
