/*
 * Runs mosquitto as a child process for the tests. The constructor writes the test certificates, a
 * second server certificate for another name, a password file, an ACL and a configuration with
 * three loopback listeners, then calls start. start forks, execs the broker with its output going
 * to a log in the folder, and polls every port until all of them accept. stop, freeze and thaw
 * signal the stored pid, and start does nothing while a pid is held, so a restart needs stop
 * first. The WebSocket bridges are created on demand in front of the TCP port and are torn down
 * before the broker is killed.
 */
#include "support/mosquitto_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/source_tree.h"

namespace plintera::testing {
namespace {

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string bridge_script() {
  return source_path("tests/support/mqtt_ws_bridge.py");
}

}  // namespace

// Binding to port 0 makes the kernel pick an unused port, and getsockname reads back which one.
// The socket is closed before returning, so the port is free again, but nothing holds it.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

MosquittoBroker::MosquittoBroker() {
  const auto& dir = folder_.path();
  certificates_ = make_test_certificates(dir);
  // A certificate from the same CA that names another host only.
  {
    // The extension names only broker.invalid, so the listener on other_port_ presents a
    // certificate that the test CA signed but whose name does not match 127.0.0.1.
    std::ofstream(dir / "other.ext") << "subjectAltName=DNS:broker.invalid\nbasicConstraints=CA:FALSE\n"
                                        "extendedKeyUsage=serverAuth\n";
  }
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run_quietly("openssl req" + ec + " -keyout " + shell_quoted(dir / "other.key") + " -out " +
              shell_quoted(dir / "other.csr") + " -subj '/CN=broker.invalid'");
  // Signs the request with ca.key, which is read from the same folder as the certificates, so the
  // certificate chains to the same CA as the server certificate.
  run_quietly("openssl x509 -req -in " + shell_quoted(dir / "other.csr") + " -CA " +
              shell_quoted(certificates_.ca_file) + " -CAkey " + shell_quoted(dir / "ca.key") +
              " -CAcreateserial -out " + shell_quoted(dir / "other.pem") + " -days 2 -extfile " +
              shell_quoted(dir / "other.ext"));
  run_quietly("mosquitto_passwd -b -c " + shell_quoted(dir / "passwords") + " " + kUser + " " + kPassword);
  std::ofstream(dir / "acl") << "user " << kUser << "\ntopic readwrite #\n";
  ::chmod((dir / "passwords").c_str(), 0600);
  ::chmod((dir / "acl").c_str(), 0600);
  tcp_port_ = free_loopback_port();
  tls_port_ = free_loopback_port();
  other_port_ = free_loopback_port();
  {
    std::ofstream config(dir / "mosquitto.conf");
    // Run as the test's own user (mosquitto started as root would switch to
    // its service account, which cannot read the private test folder).
    const passwd* self = ::getpwuid(::geteuid());
    if (self != nullptr) config << "user " << self->pw_name << "\n";
    // With per_listener_settings false, the one password file and ACL cover all three listeners.
    // With persistence off, each start begins with no retained state.
    config << "per_listener_settings false\nallow_anonymous false\npersistence false\n"
           << "password_file " << (dir / "passwords").string() << "\nacl_file " << (dir / "acl").string()
           << "\n"
           << "max_inflight_messages 20\nmax_queued_messages 10000\nlog_type error\nlog_type warning\n"
           << "listener " << tcp_port_ << " 127.0.0.1\n"
           << "listener " << tls_port_ << " 127.0.0.1\ncafile " << certificates_.ca_file.string()
           << "\ncertfile " << certificates_.server_cert.string() << "\nkeyfile "
           << certificates_.server_key.string() << "\ntls_version tlsv1.2\n"
           << "listener " << other_port_ << " 127.0.0.1\ncafile " << certificates_.ca_file.string()
           << "\ncertfile " << (dir / "other.pem").string() << "\nkeyfile " << (dir / "other.key").string()
           << "\n";
  }
  start();
}

MosquittoBroker::~MosquittoBroker() {
  ws_.reset();
  wss_.reset();
  stop(true);
}

void MosquittoBroker::start() {
  // Does nothing while a child is still recorded, so repeated calls start only one broker.
  if (pid_ > 0) return;
  const std::string config = (folder_.path() / "mosquitto.conf").string();
  const std::string log = (folder_.path() / "mosquitto.log").string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Opens the log in append mode, so output from every restart collects in one log. If exec
    // fails the child exits with 127, which the parent sees as an early exit.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(accepts(tcp_port_) && accepts(tls_port_) && accepts(other_port_))) {
    int status = 0;
    // Gives up when the child has already exited or 10 s have passed. The second waitpid returns 0
    // only if the child still runs, and only then is it killed and reaped.
    if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > until) {
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = -1;
      std::string log_text;
      try {
        log_text = TempFolder::read(log);
      } catch (const std::runtime_error&) {
      }
      // The log text is empty when the log could not be read.
      throw std::runtime_error("mosquitto did not start: " + log_text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void MosquittoBroker::stop(bool hard) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, hard ? SIGKILL : SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void MosquittoBroker::freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void MosquittoBroker::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::uint16_t MosquittoBroker::ws_port() {
  // The plain bridge gets only the TCP port, while the TLS bridge also gets the server certificate
  // and key.
  if (!ws_) {
    ws_ =
        std::make_unique<PythonServer>(bridge_script(), std::vector<std::string>{std::to_string(tcp_port_)});
  }
  return ws_->port();
}

std::uint16_t MosquittoBroker::wss_port() {
  if (!wss_) {
    wss_ = std::make_unique<PythonServer>(
        bridge_script(),
        std::vector<std::string>{std::to_string(tcp_port_), certificates_.server_cert.string(),
                                 certificates_.server_key.string()});
  }
  return wss_->port();
}

std::string MosquittoBroker::ca_pem() const {
  return TempFolder::read(certificates_.ca_file);
}

std::string MosquittoBroker::server_pem() const {
  return TempFolder::read(certificates_.server_cert);
}

}  // namespace plintera::testing
