/*
 * Tests the private-CA HTTPS client: origin parsing, request-target checks, exact request heads,
 * the incremental response reader, and whole exchanges against a local scripted TLS peer. The pure
 * checks are table-driven, and each refusal is matched by its exact message through expect_refusal
 * or failure_of. The exchange tests share one TestPki built once per suite and serve its leaf from
 * a fresh TlsTestServer. They trust only the root, so the peer's chain must supply the
 * intermediate. They then compare the bytes the peer stored for each connection with the expected
 * request text.
 */
#include "toolpath/private_ca_http.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "support/manual_clock.h"
#include "support/tls_peer.h"
#include "toolpath/private_ca_adapter.h"
#include "toolpath/toolpath_service.h"

namespace plintera::driver {
namespace {

using plintera::testing::failure_of;
using plintera::testing::ScriptedResponse;
using plintera::testing::SteppingClock;
using plintera::testing::TestPki;
using plintera::testing::TlsServerOptions;
using plintera::testing::TlsTestServer;

// `call` passes when `expected` is empty, else throws std::invalid_argument
// with exactly that message.
template <typename Call>
void expect_refusal(Call&& call, const std::string& expected) {
  // Only std::invalid_argument is caught; any other exception leaves the test as an unexpected
  // throw, and a call that returns when a refusal was expected fails the check below.
  try {
    call();
    EXPECT_EQ(expected, "") << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(error.what(), expected);
  }
}

// Without a port the authority gets 443; the authority brackets an IPv6 host while host holds it
// bare, a trailing slash is dropped, and leading zeros in the port are dropped, so 08080 becomes
// 8080.
TEST(PrivateCaOrigin, AcceptedOrigins) {
  struct Case {
    const char* url;
    const char* host;
    const char* authority;
    std::uint16_t port;
    bool ipv6;
  };
  const Case cases[] = {
      {"https://localhost:8443", "localhost", "localhost:8443", 8443, false},
      {"https://127.0.0.1", "127.0.0.1", "127.0.0.1:443", 443, false},
      {"https://[::1]:9443/", "::1", "[::1]:9443", 9443, true},
      {"https://localhost:8443/", "localhost", "localhost:8443", 8443, false},
      {"https://[::1]", "::1", "[::1]:443", 443, true},
      {"https://localhost:08080", "localhost", "localhost:8080", 8080, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const PrivateCaOrigin origin = parse_private_ca_origin(c.url);
    EXPECT_EQ(origin.host, c.host);
    EXPECT_EQ(origin.authority, c.authority);
    EXPECT_EQ(origin.port, c.port);
    EXPECT_EQ(origin.ipv6, c.ipv6);
  }
}

// The table also shows the order of the checks: malformed bytes and length, then origin shape,
// then the exact loopback names, then the base path. The names are matched as text and by case, so
// LOCALHOST and the long form of ::1 are refused.
TEST(PrivateCaOrigin, RefusedOrigins) {
  const std::string not_origin = "Private CA requires an HTTPS origin";
  const std::string not_loopback = "Private CA transport is limited to localhost/127.0.0.1/::1";
  const std::pair<std::string, std::string> cases[] = {
      {"https://local host", "Invalid private-CA endpoint"},
      {"https://localhost/" + std::string(2'049 - 18, 'a'), "Invalid private-CA endpoint"},
      {"https://localhost:8443/\x7f", "Invalid private-CA endpoint"},
      {"http://localhost:8443", not_origin},
      {"https://localhost:8443/?a=1", not_origin},
      {"https://localhost:8443/#x", not_origin},
      {"https://localhost:8443?a=1", not_origin},
      {"https://user@localhost:8443", not_origin},
      {"https://user:pw@localhost", not_origin},
      {"https://localhost:0", not_origin},
      {"https://localhost:65536", not_origin},
      {"https://localhost:", not_origin},
      {"https://localhost:80a", not_origin},
      {"https://[::1", not_origin},
      {"https://[::1]x", not_origin},
      {"https://", not_origin},
      {"https:///", not_origin},
      {"", not_origin},
      {"https://LOCALHOST:8443", not_loopback},
      {"https://example.com", not_loopback},
      {"https://127.0.0.2", not_loopback},
      {"https://[fe80::1]", not_loopback},
      {"https://[0:0:0:0:0:0:0:1]", not_loopback},
      {"https://localhost:8443/api", "Toolpath endpoint must be an origin without a base path"},
      {"https://localhost//", "Toolpath endpoint must be an origin without a base path"},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    expect_refusal([&] { parse_private_ca_origin(url); }, expected);
  }
  // Exactly 2,048 bytes passes the length check and is judged on its path.
  const std::string longest = "https://localhost/" + std::string(2'048 - 18, 'a');
  EXPECT_EQ(failure_of([&] { parse_private_ca_origin(longest); }),
            "Toolpath endpoint must be an origin without a base path");
}

TEST(PrivateCaRequestCheck, TargetRefusals) {
  const std::string bad_path = "Invalid toolpath relative URL";
  const std::string size = "Toolpath HTTP size limit exceeded";
  struct Case {
    std::string method;
    std::string path;
    std::size_t body_size;
    std::uint64_t response_limit;
    std::string expected;  // empty: accepted
  };
  // The pairs mark the bounds: a 2,048-byte path passes and 2,049 fails; a body of 140,080,472
  // bytes passes and one more fails; a response limit of 2^63 - 1 passes and 2^63 fails, while 0
  // is allowed. Only upper-case GET, DELETE, PUT and POST pass. A query may appear in the path,
  // but a fragment, a backslash, a space, or a missing or doubled leading slash may not.
  const Case cases[] = {
      {"GET", "/v1/jobs/abc", 0, 262'144, ""},
      {"DELETE", "/", 0, 0, ""},
      {"PUT", "/v1/jobs?x=1", 140'080'472, (std::uint64_t{1} << 63) - 1, ""},
      {"POST", "/" + std::string(2'047, 'p'), 0, 1, ""},
      {"get", "/", 0, 1, "Unsupported HTTP method"},
      {"PATCH", "/", 0, 1, "Unsupported HTTP method"},
      {"GET", "", 0, 1, bad_path},
      {"GET", "v1/jobs", 0, 1, bad_path},
      {"GET", "//v1", 0, 1, bad_path},
      {"GET", "/a#b", 0, 1, bad_path},
      {"GET", "/a\\b", 0, 1, bad_path},
      {"GET", "/a b", 0, 1, bad_path},
      {"GET", "/" + std::string(2'048, 'p'), 0, 1, bad_path},
      {"GET", "/", 0, std::uint64_t{1} << 63, size},
      {"PUT", "/", 140'080'473, 1, size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path.substr(0, 20));
    // The body is built at full length, so the over-limit case really holds 140,080,473 bytes.
    const std::string body(c.body_size, 'b');
    PrivateCaRequest request{c.method, c.path, body, c.response_limit, "", "", "", false};
    expect_refusal([&] { check_private_ca_target(request); }, c.expected);
  }
}

TEST(PrivateCaRequestHead, ExactHeads) {
  // Fields in order: method, path, body, response limit, user token, trace id, content type, and
  // the flag that adds X-Toolpath-Client-Lease: 1.
  PrivateCaRequest get{"GET", "/v1/jobs/abc", "", 100, "", "", "", false};
  // Headers come in a fixed order; an empty content type becomes application/json, Content-Length
  // is sent even for 0, and no Authorization appears when both key and token are empty.
  EXPECT_EQ(
      private_ca_request_head(get, "localhost:8443", ""),
      "GET /v1/jobs/abc HTTP/1.1\r\nHost: localhost:8443\r\nConnection: close\r\n"
      "Accept: application/json, text/plain\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n");

  const std::string trace = "0123456789abcdef0123456789abcdef";
  PrivateCaRequest upload{"PUT", "/v1/jobs/1/model",         "12345", 100, "user token",
                          trace, "application/octet-stream", true};
  // An API key takes the place of the user token and is sent as Bearer; the trace and lease
  // headers follow only when they are set.
  EXPECT_EQ(private_ca_request_head(upload, "[::1]:9443", "key"),
            "PUT /v1/jobs/1/model HTTP/1.1\r\nHost: [::1]:9443\r\nConnection: close\r\n"
            "Accept: application/json, text/plain\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 5\r\nAuthorization: Bearer key\r\nX-Toolpath-Trace: " +
                trace + "\r\nX-Toolpath-Client-Lease: 1\r\n\r\n");

  // Without a key the user token goes unchanged, a space included.
  PrivateCaRequest with_token{"POST", "/v1/jobs", "{}", 100, "Token a b", "", "", false};
  EXPECT_EQ(private_ca_request_head(with_token, "127.0.0.1:443", ""),
            "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1:443\r\nConnection: close\r\n"
            "Accept: application/json, text/plain\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Authorization: Token a b\r\n\r\n");
}

TEST(PrivateCaRequestHead, FieldRefusals) {
  const std::string auth = "Invalid account authorization header";
  // 8,185 bytes plus the seven of "Bearer " make an Authorization value of 8,192 bytes, the
  // longest that a raw token may be.
  const std::string key_8185(8'185, 'k');
  const std::string key_8186(8'186, 'k');
  struct Case {
    const char* name;
    std::string content_type;
    std::string user_token;
    std::string trace_id;
    std::string api_key;
    std::string expected;  // empty: accepted
  };
  // Only an empty content type means JSON, so naming application/json outright is refused. With a
  // key present the token is not checked, so its control byte passes. A trace must be exactly 32
  // lower-case hex digits.
  const Case cases[] = {
      {"json named explicitly", "application/json", "", "", "", "Invalid toolpath content type"},
      {"text content type", "text/plain", "", "", "", "Invalid toolpath content type"},
      {"token with a control byte", "", "a\tb", "", "", auth},
      {"token with a byte above 0x7E", "", "a\x80", "", "", auth},
      {"token of 8,192 bytes", "", std::string(8'192, 't'), "", "", ""},
      {"token of 8,193 bytes", "", std::string(8'193, 't'), "", "", auth},
      {"key of 8,185 bytes", "", "ignored\x01", "", key_8185, ""},
      {"key of 8,186 bytes", "", "", "", key_8186, auth},
      {"upper-case trace", "", "", "0123456789ABCDEF0123456789abcdef", "", "Invalid trace header"},
      {"short trace", "", "", "0123456789abcdef0123456789abcde", "", "Invalid trace header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateCaRequest request{"GET", "/", "", 1, c.user_token, c.trace_id, c.content_type, false};
    expect_refusal([&] { private_ca_request_head(request, "localhost:1", c.api_key); }, c.expected);
  }
}

// status stays 0 and body stays empty unless the reader completed, so refusal cases compare
// against these defaults.
struct ReadResult {
  int status = 0;
  std::string body;
  std::string error;
};

// Feeds `pieces` in order until the reader completes or refuses.
ReadResult read_response(const std::vector<std::string>& pieces, std::uint64_t limit) {
  // add returns true once the response is complete, and later pieces are never fed; running out of
  // pieces gives "incomplete", and only std::runtime_error refusals are recorded.
  PrivateCaResponseReader reader(limit);
  ReadResult result;
  try {
    for (const auto& piece : pieces) {
      if (reader.add(piece)) {
        result.status = reader.status();
        result.body = reader.body();
        return result;
      }
    }
    result.error = "incomplete";
  } catch (const std::runtime_error& error) {
    result.error = error.what();
  }
  return result;
}

// One piece per byte, so every split point is exercised, including the middle of each \r\n pair.
std::vector<std::string> bytewise(const std::string& text) {
  std::vector<std::string> pieces;
  for (const char c : text) pieces.emplace_back(1, c);
  return pieces;
}

TEST(PrivateCaResponseReader, ParsingTable) {
  const std::string status_line = "Invalid HTTP status line";
  const std::string framing = "Local toolpath service must return an uncompressed Content-Length response";
  const std::string length = "Invalid HTTP Content-Length";
  struct Case {
    std::string response;
    std::uint64_t limit;
    int status;
    std::string body;
    std::string error;
  };
  // Versions 1.0 to 1.9 and codes 100 to 599 pass, and the reason phrase may be empty. Header
  // names compare without case, and any repeated name is refused. Content-Length allows blanks
  // around it and leading zeros but needs plain decimal digits. A response without Content-Length
  // is refused as framing, even 100 Continue.
  const Case cases[] = {
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nab", 10, 404, "ab", ""},
      {"HTTP/1.1 200 \r\nContent-Length:   3\t \r\nX-Empty:\r\n\r\nxyz", 10, 200, "xyz", ""},
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 0, 200, "", ""},
      {"HTTP/1.1 201 Created\r\ncontent-LENGTH: 0007\r\nContent-Encoding: Identity\r\n\r\n1234567", 7, 201,
       "1234567", ""},
      {"HTTP/1.9 599 X\r\nContent-Length: 1\r\n\r\n!", 1, 599, "!", ""},
      {"HTTP/2 200\r\nContent-Length: 0\r\n\r\n", 10, 0, "", status_line},
      {"HTTP/1.1 600 X\r\nContent-Length: 0\r\n\r\n", 10, 0, "", status_line},
      {"HTTP/1.1 099 X\r\nContent-Length: 0\r\n\r\n", 10, 0, "", status_line},
      {"HTTP/1.1 20\r\nContent-Length: 0\r\n\r\n", 10, 0, "", status_line},
      {"HTTP/1.1 2x0 X\r\nContent-Length: 0\r\n\r\n", 10, 0, "", status_line},
      {"http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 10, 0, "", status_line},
      {"\r\n\r\n", 10, 0, "", status_line},
      {"HTTP/1.1 200 OK\r\nContent-Length 0\r\n\r\n", 10, 0, "", "Invalid HTTP response header"},
      {"HTTP/1.1 200 OK\r\n: 0\r\nContent-Length: 0\r\n\r\n", 10, 0, "", "Invalid HTTP response header"},
      {"HTTP/1.1 200 OK\r\nX\r\nContent-Length: 0\r\n\r\n", 10, 0, "", "Invalid HTTP response header"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\ncontent-length: 0\r\n\r\n", 10, 0, "",
       "Duplicate HTTP response header"},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: a\r\nSet-Cookie: b\r\nContent-Length: 0\r\n\r\n", 10, 0, "",
       "Duplicate HTTP response header"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", 10, 0, "", framing},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", 10, 0, "", framing},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", 10, 0, "", framing},
      {"HTTP/1.1 100 Continue\r\n\r\n", 10, 0, "", framing},
      {"HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n", 10, 100, "", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", 10, 0, "", length},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", 10, 0, "", length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5 5\r\n\r\n", 10, 0, "", length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n", 10, 0, "", length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12345678901\r\n\r\n", 10, 0, "", length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9999999999\r\n\r\n", 9'999'999'999, 0, "", "incomplete"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", 10, 0, "", "Toolpath HTTP response exceeds limit"},
  };
  // Eleven digits (12345678901) are refused as malformed, not as over the limit, while
  // 9,999,999,999 with an equal limit is accepted and, with no body bytes, ends as incomplete.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    // Each case is fed whole and then byte by byte, and both feeds must give the same status, body
    // and error.
    for (const auto& pieces : {std::vector<std::string>{c.response}, bytewise(c.response)}) {
      const ReadResult result = read_response(pieces, c.limit);
      EXPECT_EQ(result.error, c.error);
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(result.body, c.body);
    }
  }
}

TEST(PrivateCaResponseReader, BodyAcrossPieces) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
  // An empty piece is harmless; the extra byte is refused whether it arrives in a later piece or
  // in the same piece as the body's end.
  EXPECT_EQ(read_response({head + "ab", "", "cd", "ef"}, 6).body, "abcdef");
  EXPECT_EQ(read_response({head + "ab", "cdefg"}, 6).error, "HTTP response exceeds Content-Length");
  EXPECT_EQ(read_response({head + "abcdefg"}, 6).error, "HTTP response exceeds Content-Length");
  // Complete: whatever would follow is never taken.
  EXPECT_EQ(read_response(bytewise(head + "abcdefg"), 6).body, "abcdef");
  // The blank line split over two pieces.
  EXPECT_EQ(read_response({"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r", "\nz"}, 6).body, "z");
}

TEST(PrivateCaResponseReader, HeaderBlockLimits) {
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Pad: ";
  // Returns text exactly offset bytes long, so the \r\n\r\n appended to it begins at offset;
  // offset must be at least start.size().
  const auto head_with_blank_at = [&](std::size_t offset) {
    return start + std::string(offset - start.size(), 'p');
  };
  // The blank line starting at offset 32,768 is accepted, at 32,769 refused.
  EXPECT_EQ(read_response({head_with_blank_at(32'768) + "\r\n\r\n"}, 0).error, "");
  EXPECT_EQ(read_response({head_with_blank_at(32'769) + "\r\n\r\n"}, 0).error, "HTTP headers exceed limit");
  // 49,152 bytes gathered without a blank line may continue; one more may not.
  const std::string gathered(49'152 - start.size(), 'p');
  EXPECT_EQ(read_response({start + gathered}, 0).error, "incomplete");
  // The next case meets the same 49,152-byte bound: 100 + 4 + 49,152 = 49,256 bytes arrive in one
  // piece, so the head is refused although the blank line came early and the body limit is
  // 100,000.
  EXPECT_EQ(read_response({start + gathered + "p"}, 0).error, "HTTP headers exceed limit");
  // A blank line in time, but gathered together with too many bytes after it.
  EXPECT_EQ(read_response({head_with_blank_at(100) + "\r\n\r\n" + std::string(49'152, 'b')}, 100'000).error,
            "HTTP headers exceed limit");
  // Splitting the last \r\n across two pieces at the 32,768 boundary still counts as in time.
  EXPECT_EQ(read_response({head_with_blank_at(32'768) + "\r\n", "\r\n"}, 0).error, "");
}

class PrivateCaExchangeTest : public ::testing::Test {
 protected:
  // One PKI serves the whole suite, since each TestPki runs several openssl commands.
  static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  std::unique_ptr<TlsTestServer> serve(const std::vector<ScriptedResponse>& responses) {
    TlsServerOptions options;
    options.credentials = pki_->leaf();
    return std::make_unique<TlsTestServer>(options, responses);
  }

  // Trusts only root.pem, so the handshake succeeds only when the peer sends the intermediate in
  // its chain.
  PrivateCaTransport transport(const TlsTestServer& server, const std::string& api_key = "") {
    return PrivateCaTransport("https://localhost:" + std::to_string(server.port()), api_key,
                              pki_->root_pem().string());
  }

  // response(202, "{}") gives "HTTP/1.1 202 X\r\nContent-Length: 2\r\n\r\n{}".
  static std::string response(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  static std::unique_ptr<TestPki> pki_;
  // Always returns false; it is passed as the second argument of every exchange.
  const std::function<bool()> never_ = [] { return false; };
};

std::unique_ptr<TestPki> PrivateCaExchangeTest::pki_;

TEST_F(PrivateCaExchangeTest, TransportConstructionRefusals) {
  const std::string root = pki_->root_pem().string();
  const std::string url = "https://localhost:8443";
  // A key of 8,192 bytes passes and one of 8,193 fails; an empty key is allowed, and a key with a
  // space fails.
  EXPECT_NO_THROW(PrivateCaTransport(url, std::string(8'192, 'k'), root));
  EXPECT_NO_THROW(PrivateCaTransport(url, "", root));
  for (const std::string& key : {std::string(8'193, 'k'), std::string("a key")}) {
    EXPECT_EQ(failure_of([&] { PrivateCaTransport(url, key, root); }), "Invalid toolpath API key");
  }
  // The URL is judged before the key, the key before the file.
  EXPECT_EQ(failure_of([&] { PrivateCaTransport("https://LOCALHOST", "a key", "/missing"); }),
            "Private CA transport is limited to localhost/127.0.0.1/::1");
  EXPECT_EQ(failure_of([&] { PrivateCaTransport(url, "a key", "/missing"); }), "Invalid toolpath API key");
  EXPECT_EQ(failure_of([&] { PrivateCaTransport(url, "", "/missing"); }), "Cannot open private CA PEM file");
}

TEST_F(PrivateCaExchangeTest, ExactRequestAndResponse) {
  // Connection 0 gets the 404 and connection 1 the 202, because the peer answers connection i with
  // responses[min(i, last)].
  auto server = serve({{{response(404, "{\"message\":\"none\"}")}, ScriptedResponse::End::hold},
                       {{response(202, "{}")}, ScriptedResponse::End::hold}});
  const auto transport = this->transport(*server, "secret");
  const std::string authority = "localhost:" + std::to_string(server->port());

  // The key replaces the user token "ignored" with a Bearer header, and the lease header stays
  // off.
  const PrivateCaReply first =
      transport.exchange({"GET", "/v1/jobs/abc", "", 262'144, "ignored", "", "", false}, never_);
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.body, "{\"message\":\"none\"}");
  EXPECT_EQ(server->request(0), "GET /v1/jobs/abc HTTP/1.1\r\nHost: " + authority +
                                    "\r\nConnection: close\r\nAccept: application/json, text/plain\r\n"
                                    "Content-Type: application/json\r\nContent-Length: 0\r\n"
                                    "Authorization: Bearer secret\r\n\r\n");

  // The second request opens a connection of its own.
  const PrivateCaReply second =
      transport.exchange({"POST", "/v1/jobs", "{\"a\":1}", 262'144, "", "", "", true}, never_);
  EXPECT_EQ(second.status, 202);
  EXPECT_EQ(second.body, "{}");
  EXPECT_EQ(server->request(1),
            "POST /v1/jobs HTTP/1.1\r\nHost: " + authority +
                "\r\nConnection: close\r\nAccept: application/json, text/plain\r\n"
                "Content-Type: application/json\r\nContent-Length: 7\r\n"
                "Authorization: Bearer secret\r\nX-Toolpath-Client-Lease: 1\r\n\r\n{\"a\":1}");
}

TEST_F(PrivateCaExchangeTest, RefusedFieldsSendNothing) {
  // The single response is never used, since each exchange below is refused before it sends
  // anything.
  auto server = serve({{{response(200, "")}, ScriptedResponse::End::hold}});
  const auto transport = this->transport(*server);
  EXPECT_EQ(failure_of([&] {
              transport.exchange({"GET", "/", "", 10, "bad\x01token", "", "", false}, never_);
            }),
            "Invalid account authorization header");
  // The connection was made and dropped before any request byte.
  EXPECT_EQ(server->request(0), "");
  EXPECT_EQ(failure_of([&] {
              transport.exchange({"get", "/", "", 10, "", "", "", false}, never_);
            }),
            "Unsupported HTTP method");
}

TEST_F(PrivateCaExchangeTest, PeerEndingsAndRecords) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string expected_body;
    std::string expected_error;
  };
  // The declared length is 4, so the body alone decides completion: a later record is never read,
  // an extra byte in the same record is refused, and how the peer ends before the body is complete
  // picks one of two errors.
  const Case cases[] = {
      {"body over several records", {{head, "ab", "cd"}, ScriptedResponse::End::hold}, "abcd", ""},
      {"a later record is never read", {{head + "abcd", "junk"}, ScriptedResponse::End::hold}, "abcd", ""},
      {"one byte too many in the same record",
       {{head + "abcde"}, ScriptedResponse::End::hold},
       "",
       "HTTP response exceeds Content-Length"},
      {"close notification before the body",
       {{head + "ab"}, ScriptedResponse::End::close_notify},
       "",
       "TLS peer closed before complete HTTP response"},
      {"bare TCP close before the body",
       {{head + "ab"}, ScriptedResponse::End::tcp_close},
       "",
       "Local HTTPS peer disconnected"},
      {"chunked answer",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}, ScriptedResponse::End::hold},
       "",
       "Local toolpath service must return an uncompressed Content-Length response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh peer, so its connection is index 0 of its own server.
    auto server = serve({c.response});
    const auto transport = this->transport(*server);
    // How the peer ends decides, however late the loaded peer sends it: the
    // clock the deadlines read stands still.
    const plintera::testing::ManualClock still;
    PrivateCaReply reply;
    const std::string error = failure_of([&] {
      reply = transport.exchange({"GET", "/", "", 100, "", "", "", false}, never_, still);
    });
    EXPECT_EQ(error, c.expected_error.empty() ? "no failure" : c.expected_error);
    EXPECT_EQ(reply.body, c.expected_body);
  }
}

TEST_F(PrivateCaExchangeTest, LifetimeFollowsTheBody) {
  TlsServerOptions options;
  options.silent = true;
  // A silent peer accepts the connection and never answers, so only the clock can end the
  // exchange; it gets no responses and no credentials.
  TlsTestServer server(options, {});
  const auto transport = this->transport(server);
  {
    // Without a body the 30-second deadline comes before the stall limit.
    SteppingClock clock(std::chrono::seconds(10));
    EXPECT_EQ(failure_of([&] {
                transport.exchange({"GET", "/", "", 10, "", "", "", false}, never_, clock);
              }),
              "Local HTTPS request timed out");
  }
  {
    // With a body, the 30-second stall limit ends the exchange first, as each clock reading moves
    // 10 seconds.
    SteppingClock clock(std::chrono::seconds(10));
    EXPECT_EQ(failure_of([&] {
                transport.exchange({"POST", "/", "{}", 10, "", "", "", false}, never_, clock);
              }),
              "Local HTTPS request stalled for 30 seconds");
  }
}

TEST_F(PrivateCaExchangeTest, ConcurrentCallersShareOneTransport) {
  // The single scripted answer serves every connection because the last response repeats; each
  // thread stores an error's message in place of the body, so a failure shows why.
  auto server = serve({{{response(200, "ok")}, ScriptedResponse::End::close_notify}});
  const auto transport = this->transport(*server);
  std::vector<std::string> bodies(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        bodies[i] = transport.exchange({"GET", "/", "", 10, "", "", "", false}, never_).body;
      } catch (const std::exception& error) {
        bodies[i] = error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& body : bodies) EXPECT_EQ(body, "ok");
}

TEST_F(PrivateCaExchangeTest, AdapterCopiesShareOneTrustAndPassRequestsThrough) {
  auto server = serve({{{response(202, "{\"id\":\"j\"}")}, ScriptedResponse::End::hold}});
  const std::string url = "https://127.0.0.1:" + std::to_string(server->port()) + "/";
  // The trailing slash in the URL is accepted as part of the origin.
  ToolpathHttpAdapter adapter = make_private_ca_http_adapter(url, "", pki_->root_pem().string());
  // Clearing the original must leave the copy working, so the transport behind it outlives the
  // original.
  const ToolpathHttpAdapter copy = adapter;
  adapter = nullptr;
  const std::string trace(32, 'a');
  // With no API key, the user token goes out unchanged as the Authorization value.
  const ToolpathHttpResponse reply = copy(ToolpathHttpRequest{"PUT", "/v1/jobs/j/model", "solid", 64, "tok",
                                                              trace, "application/octet-stream", true},
                                          never_);
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, "{\"id\":\"j\"}");
  EXPECT_EQ(server->request(0),
            "PUT /v1/jobs/j/model HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                "\r\nConnection: close\r\nAccept: application/json, text/plain\r\n"
                "Content-Type: application/octet-stream\r\nContent-Length: 5\r\n"
                "Authorization: tok\r\nX-Toolpath-Trace: " +
                trace + "\r\nX-Toolpath-Client-Lease: 1\r\n\r\nsolid");
}

TEST_F(PrivateCaExchangeTest, UrlConstructorBuildsTheTransportWithACaFile) {
  const std::string root = pki_->root_pem().string();
  // ToolpathService's URL constructor applies the same origin check and CA file loading as the
  // transport, with the same messages.
  EXPECT_NO_THROW(ToolpathService("https://localhost:8443", "key", root));
  EXPECT_EQ(failure_of([&] { ToolpathService("https://localhost:8443/api", "", root); }),
            "Toolpath endpoint must be an origin without a base path");
  EXPECT_EQ(failure_of([&] { ToolpathService("https://localhost:8443", "", "/missing.pem"); }),
            "Cannot open private CA PEM file");
}

}  // namespace
}  // namespace plintera::driver
