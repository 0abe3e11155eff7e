/*
 * Builds a throw-away test PKI and runs a scripted local HTTPS peer. TestPki runs openssl inside
 * its own temporary folder to make two self-signed roots, an intermediate signed by the first
 * root, and then leaves, whose chain files carry the intermediate when it issued them.
 * TlsTestServer writes its scripted responses as JSON into its own folder, forks a python3 child
 * given that folder, and learns the port from the first line the child prints. The child later
 * leaves each connection's request bytes in the folder, which request() waits for. Both classes
 * delete their folder on destruction and ignore any errors.
 */
#include "support/tls_peer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "support/source_tree.h"

namespace plintera::testing {
namespace {

// mkdtemp overwrites the trailing XXXXXX of the pattern in place with a unique suffix and creates
// the directory, so the returned path already exists.
std::filesystem::path make_temp_folder(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("Cannot create test folder");
  }
  return pattern;
}

// Creates or truncates the file; the stream state is checked after writing, so a failed open and a
// failed write both throw.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) {
    throw std::runtime_error("Cannot write " + path.string());
  }
}

// Returns the whole file byte for byte; a file that cannot be opened yields an empty string, which
// request() passes on to mean nothing arrived.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives two lower-case hex digits per byte, high nibble first, so arbitrary record bytes survive
// the JSON script: "A\n" (0x41, 0x0A) becomes "410a".
std::string to_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // The byte is read as unsigned, so bytes above 0x7F still give nibbles 0 to 15 as indexes into
  // kDigits.
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// Options shared by every key-making openssl req: a new P-256 EC key written without a passphrase,
// so the server can load it with no prompt.
constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestPki::TestPki() : folder_(make_temp_folder("plintera-pki-")) {
  // Each command runs inside the folder so the bare file names below resolve there; all output is
  // appended to openssl.log, and a nonzero exit throws with the command text.
  const auto run = [this](const std::string& command) {
    const std::string line = "cd '" + folder_.string() + "' && " + command + " >>openssl.log 2>&1";
    if (std::system(line.c_str()) != 0) {
      throw std::runtime_error("openssl failed: " + command);
    }
  };
  const std::string ca_ext =
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
  // Both roots are self-signed CAs; other-root has a key of its own, so what it issues cannot
  // chain to root.pem.
  run(std::string("openssl req -x509 ") + kNewKey +
      " -keyout root.key -out root.pem -days 30 -subj /CN=Test-Root " + ca_ext);
  run(std::string("openssl req -x509 ") + kNewKey +
      " -keyout other-root.key -out other-root.pem -days 30 -subj /CN=Other-Root " + ca_ext);
  // The intermediate's CA extensions come from this file through -extfile when it is signed; the
  // req below gives its CSR none.
  write_text(folder_ / "ca.ext",
             "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
  run(std::string("openssl req ") + kNewKey +
      " -keyout intermediate.key -out intermediate.csr -subj /CN=Test-Inter");
  // The intermediate gets serial 2; leaves take serials from make_leaf's counter, which starts
  // above 100, so none collides with it.
  run("openssl x509 -req -in intermediate.csr -CA root.pem -CAkey root.key -set_serial 2 -days 30 "
      "-extfile ca.ext -out intermediate.pem");
  const std::string all_names = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n";
  // The leaves come after the intermediate because make_leaf signs with intermediate.pem and
  // intermediate.key; "other" is signed by other-root directly.
  make_leaf("leaf", "intermediate", all_names + "extendedKeyUsage=serverAuth\n", "30");
  make_leaf("dns-only", "intermediate", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n", "30");
  // Valid from now, ended a day ago: expired at every moment of the test.
  make_leaf("expired", "intermediate", all_names + "extendedKeyUsage=serverAuth\n", "-1");
  make_leaf("client-only", "intermediate", all_names + "extendedKeyUsage=clientAuth\n", "30");
  make_leaf("other", "other-root", all_names + "extendedKeyUsage=serverAuth\n", "30");
}

void TestPki::make_leaf(const std::string& name, const std::string& issuer, const std::string& extensions,
                        const std::string& days) {
  // The counter is function-static, so serials keep rising across every TestPki in the process:
  // the first leaf ever gets 101, and a second TestPki's first leaf gets 106.
  static int serial = 100;
  write_text(folder_ / (name + ".ext"), extensions);
  const std::string base = "cd '" + folder_.string() + "' && ";
  // Key and CSR come first, then signing with the issuer's files; the second command reads the CSR
  // that the first one writes.
  const std::string commands[] = {
      std::string("openssl req ") + kNewKey + " -keyout " + name + ".key -out " + name +
          ".csr -subj /CN=" + name,
      "openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer + ".key -set_serial " +
          std::to_string(++serial) + " -days " + days + " -extfile " + name + ".ext -out " + name + ".pem",
  };
  for (const auto& command : commands) {
    if (std::system((base + command + " >>openssl.log 2>&1").c_str()) != 0) {
      throw std::runtime_error("openssl failed: " + command);
    }
  }
  // The chain is leaf first; only leaves issued by the intermediate get it appended, so "other"
  // holds its leaf alone.
  std::string chain = read_bytes(folder_ / (name + ".pem"));
  if (issuer == "intermediate") {
    chain += read_bytes(folder_ / "intermediate.pem");
  }
  write_text(folder_ / (name + "-chain.pem"), chain);
}

// Only builds paths; nothing checks that the files exist.
ServerCredentials TestPki::credentials(const std::string& name) const {
  return {folder_ / (name + "-chain.pem"), folder_ / (name + ".key")};
}

// Errors are swallowed so destruction never throws.
TestPki::~TestPki() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

TlsTestServer::TlsTestServer(const TlsServerOptions& options, const std::vector<ScriptedResponse>& responses)
    : folder_(make_temp_folder("plintera-tls-")) {
  // One JSON object per response: chunks "ab" and "cd" ending with tcp_close become
  // {"chunks":["6162","6364"],"end":"tcp_close"}.
  nlohmann::json script = nlohmann::json::array();
  for (const auto& response : responses) {
    nlohmann::json chunks = nlohmann::json::array();
    for (const auto& chunk : response.chunks) {
      chunks.push_back(to_hex(chunk));
    }
    const char* end = response.end == ScriptedResponse::End::close_notify ? "close_notify"
                      : response.end == ScriptedResponse::End::tcp_close  ? "tcp_close"
                                                                          : "hold";
    script.push_back({{"chunks", chunks}, {"end", end}});
  }
  write_text(folder_ / "responses.json", script.dump());

  const std::string script_path = source_path("tests/support/tls_server.py");
  std::vector<std::string> arguments = {"/usr/bin/python3", script_path, "--folder", folder_.string()};
  // A silent server gets no certificate or key, since it never answers.
  if (!options.silent) {
    arguments.insert(arguments.end(), {"--cert", options.credentials.chain.string(), "--key",
                                       options.credentials.key.string()});
  }
  if (options.tls13_only) arguments.push_back("--tls13-only");
  if (!options.client_ca.empty())
    arguments.insert(arguments.end(), {"--client-ca", options.client_ca.string()});
  if (options.silent) arguments.push_back("--silent");
  if (options.ipv6) arguments.push_back("--ipv6");

  int output[2];
  if (::pipe(output) != 0) {
    throw std::runtime_error("Cannot create pipe");
  }
  // The child points its stdout at the pipe's write end and replaces itself with python3; if execv
  // returns, _exit(127) ends the child without running the parent's destructors.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::close(output[0]);
    ::close(output[1]);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(output[1]);
  // Waits for the port line, or for the server's end (its output closes). A
  // loaded machine starts the interpreter late, so the bound is generous; it
  // only ends a test whose server hangs.
  std::string line;
  pollfd entry{output[0], POLLIN, 0};
  char byte = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reads one byte at a time so nothing past the first newline is taken; a one-second poll timeout
  // leaves revents empty and only loops back to check the deadline, while a failing poll ends the
  // wait.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline &&
         ::poll(&entry, 1, 1'000) >= 0) {
    if ((entry.revents & (POLLIN | POLLHUP)) == 0) continue;
    // When the child exits or execv failed, the pipe hangs up and read returns 0, which ends the
    // loop with whatever partial line was gathered.
    if (::read(output[0], &byte, 1) != 1) break;
    line += byte;
  }
  ::close(output[0]);
  // atoi stops at the newline and gives 0 for an empty or non-numeric line, so a server that
  // printed nothing fails the range check.
  const int port = std::atoi(line.c_str());
  if (port <= 0 || port > 65535) {
    // A throwing constructor gets no destructor call, so the child and the folder are cleaned up
    // here.
    stop();
    throw std::runtime_error("TLS test server did not start");
  }
  port_ = static_cast<std::uint16_t>(port);
}

TlsTestServer::~TlsTestServer() {
  stop();
}

// Repeat calls are harmless: pid_ is reset after waitpid reaps the child, so later calls kill
// nothing, and removing a folder that is gone is ignored.
void TlsTestServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// Checks every 10 ms for up to 200 tries, about two seconds, then reads whatever is there; a
// missing file reads as empty.
std::string TlsTestServer::request(int index) const {
  const auto path = folder_ / ("request-" + std::to_string(index) + ".bin");
  for (int attempt = 0; attempt < 200 && !std::filesystem::exists(path); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read_bytes(path);
}

}  // namespace plintera::testing
