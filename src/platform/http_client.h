// One complete HTTP/1.1 exchange per call over libcurl. Each call owns its own
// handles and shares nothing, so any thread may call `perform` at any time,
// also concurrently on one HttpClient (the object itself is read-only).
//
// What the client guarantees on every request: redirects are never followed;
// no cookie engine, no netrc, no authentication negotiation, no content
// decoding; peer and host verification on; no "Expect: 100-continue"; the
// only headers are Host, the user agent when given, Content-Length for a
// body and for every POST ("0" when empty), and the caller's lines (curl's
// default Accept and form Content-Type are removed); a proxy is used only when the request allows the
// environment's one, and never for loopback hosts; the response body is capped by `response_limit`. Transfers
// run in slices of at most 20 ms, so the watch sees progress and can abort (cancellation, stage deadlines)
// promptly.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace plintera::platform {

// Initialises the HTTP library for the process. Call once from main before
// any other thread starts; later calls (and `perform`, as a safety net for
// tests) do nothing more.
void init_http();

// Socket-level limits, like a blocking client's time-outs; zero means none.
// resolve: from the start until the host is resolved; connect: from then
// until TCP and TLS are up; send: longest pause while the request goes out;
// receive: longest pause without a response byte once the request is out.
// Exceeding one fails the request with HttpError code 28.
struct HttpTimeouts {
  std::chrono::milliseconds resolve{0};
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds send{0};
  std::chrono::milliseconds receive{0};
};

// TCP sockets kept aside, made while descriptors are free, for requests
// that may not wait for one: a request naming the reserve
// (HttpRequest::reserve) that finds the process out of descriptors
// connects over a kept socket of its address family, and when the request
// ends that socket is disconnected and kept again, never closed, so a
// flood that takes every descriptor freed cannot take it.
//
// The reserve also keeps, for each host name and port its requests reached
// with no proxy between, the address they last reached it at after the
// system's own lookup (over TLS once the server was verified): the lookup
// needs descriptors of its own (the hosts file, the resolver's sockets) that
// a flood takes as well. A request naming the reserve still looks its host
// up first; only when that lookup could not be made for lack of
// descriptors does it connect to the kept address, at most a day after the
// address was looked up, and an address that then fails to connect is
// forgotten. Thread-safe.
class SocketReserve {
 public:
  // Up to `per_family` sockets of each of IPv4 and IPv6 (as many as the
  // host and the free descriptors allow).
  explicit SocketReserve(std::size_t per_family);
  ~SocketReserve();
  SocketReserve(const SocketReserve&) = delete;
  SocketReserve& operator=(const SocketReserve&) = delete;

  // A kept socket of `family` (AF_INET, AF_INET6) for one connection; -1
  // when none is left.
  int take(int family);
  // Takes back a socket `take` gave: true when it is kept again (the caller
  // must not close it), false when it is not one of the reserve's.
  bool give_back(int descriptor);
  // Kept sockets not handed out.
  std::size_t available() const;

  // Keeps `address` (an IPv4 or IPv6 literal, no brackets) as where `host`
  // and `port` were reached at `at`, in place of any kept before.
  void keep_address(const std::string& host, std::uint16_t port, const std::string& address, TimePoint at);
  // The address kept for `host` and `port`, when it was kept at most a day
  // before `now`.
  std::optional<std::string> kept_address(const std::string& host, std::uint16_t port, TimePoint now) const;
  // Forgets the address kept for `host` and `port` when it is `address`.
  void forget_address(const std::string& host, std::uint16_t port, const std::string& address);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT or DELETE
  std::string host;            // DNS name, IPv4 literal, or IPv6 literal in brackets
  std::uint16_t port = 443;
  std::string target = "/";          // path and query, sent exactly as given
  bool secure = true;                // https; false is plain http
  std::vector<std::string> headers;  // complete lines "Name: value", no CR or LF
  std::string body;                  // sent with Content-Length (always for POST); not allowed with GET
  std::string user_agent;            // empty: no User-Agent line
  bool environment_proxy = false;
  HttpTimeouts timeouts;
  std::size_t response_limit = 65536;
  // Sockets to connect over when the process has no descriptor for a new
  // one, and the addresses to connect to when it has none for the lookup of
  // `host`; null: such a request fails as not made (HttpError::not_made).
  SocketReserve* reserve = nullptr;
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
};

enum class HttpStage { resolving, connecting, sending, awaiting_headers, receiving_body };

// What the watch sees at least every 20 ms and after every transfer step.
struct HttpProgress {
  HttpStage stage = HttpStage::resolving;
  TimePoint started;  // when perform began
  TimePoint now;
  std::uint64_t body_sent = 0;  // request body bytes handed to the connection
  std::uint64_t body_total = 0;
  unsigned status = 0;         // final status once the headers are complete
  std::uint64_t received = 0;  // response body bytes so far
};

// May throw to abort the request; the exception leaves `perform` unchanged
// after the handles are closed.
using HttpWatch = std::function<void(const HttpProgress&)>;

// A transfer failure. what(): "HTTP request failed (curl <n>)", or
// "HTTPS certificate verification failed (curl <n>)" when the peer's
// certificate or host name was refused, or "HTTP request not made (curl
// <n>)" when `not_made` holds.
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(int code, bool not_made = false);
  int code() const { return code_; }
  bool certificate_failure() const;
  // The request failed before its connection was ready to carry it (the
  // socket or the TLS set-up), while this process had no descriptors (or
  // memory) to spare: nothing of the request reached the peer, and the same
  // request may succeed once descriptors come free.
  bool not_made() const { return not_made_; }

 private:
  int code_;
  bool not_made_;
};

// The response body crossed `response_limit`; thrown as soon as the piece
// that crosses it arrives. what(): "HTTP response exceeds size limit".
class HttpResponseTooLarge : public std::runtime_error {
 public:
  HttpResponseTooLarge();
};

// Whether this process is (nearly) out of descriptors: it cannot get a few
// more at the moment. A transfer needs several before its request goes out
// (the socket, the library's own), and under a flood of connections those
// freed are taken again at once.
bool short_of_descriptors();

class HttpClient {
 public:
  // `ca_file` empty: the system trust store verifies servers; otherwise only
  // the certificates in that PEM file do (a test seam for local servers).
  // The trust store's file is read once and held in memory, read again only
  // once it changed on disk, so a request whose process has no descriptor
  // to spare still verifies its server; HttpClient::preload reads it ahead
  // of the first request.
  // `clock` must outlive the client.
  explicit HttpClient(std::filesystem::path ca_file = {}, const Clock& clock = steady_clock());

  // Returns the status and whole body of any reply, whatever the status.
  // Throws std::invalid_argument for a malformed request (method, host,
  // target, header line, a GET body), HttpError, HttpResponseTooLarge, or
  // whatever `watch` throws.
  HttpResponse perform(const HttpRequest& request, const HttpWatch& watch = {}) const;

  // Reads the trust store into memory now, while descriptors are free.
  void preload() const;

 private:
  std::filesystem::path ca_file_;
  const Clock* clock_;
};

}  // namespace plintera::platform
