#include "screen_link/fake_mqtt_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "screen_link/mqtt_packets.h"

namespace plintera::testing {
namespace {

constexpr int kWaitMs = 10'000;

}  // namespace

FakeMqttClientLink::~FakeMqttClientLink() {
  close();
}

FakeMqttClientLink::FakeMqttClientLink(FakeMqttClientLink&& other) noexcept
    : buffered_(std::move(other.buffered_)), descriptor_(std::exchange(other.descriptor_, -1)) {}

void FakeMqttClientLink::close() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

std::string FakeMqttClientLink::read_bytes(std::size_t count) {
  while (buffered_.size() < count) {
    pollfd entry{descriptor_, POLLIN, 0};
    if (::poll(&entry, 1, kWaitMs) <= 0) {
      throw std::runtime_error("fake broker: nothing received in 10 s");
    }
    char buffer[65536];
    const ssize_t got = ::recv(descriptor_, buffer, sizeof buffer, 0);
    if (got <= 0) {
      throw std::runtime_error("fake broker: client closed");
    }
    buffered_.append(buffer, static_cast<std::size_t>(got));
  }
  std::string out = buffered_.substr(0, count);
  buffered_.erase(0, count);
  return out;
}

std::string FakeMqttClientLink::read_packet() {
  std::string head = read_bytes(2);
  while ((static_cast<unsigned char>(head.back()) & 0x80) != 0) {
    head += read_bytes(1);
  }
  std::size_t length = 0;
  std::size_t multiplier = 1;
  for (std::size_t i = 1; i < head.size(); ++i) {
    length += (static_cast<unsigned char>(head[i]) & 0x7F) * multiplier;
    multiplier *= 128;
  }
  return head + read_bytes(length);
}

void FakeMqttClientLink::send(const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t sent = ::send(descriptor_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) {
      throw std::runtime_error("fake broker: send failed");
    }
    at += static_cast<std::size_t>(sent);
  }
}

bool FakeMqttClientLink::closed_by_client() {
  for (;;) {
    pollfd entry{descriptor_, POLLIN, 0};
    if (::poll(&entry, 1, kWaitMs) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t got = ::recv(descriptor_, buffer, sizeof buffer, 0);
    if (got <= 0) {
      return true;
    }
  }
}

bool FakeMqttClientLink::readable(int ms) {
  if (!buffered_.empty()) return true;
  pollfd entry{descriptor_, POLLIN, 0};
  return ::poll(&entry, 1, ms) > 0;
}

void FakeMqttClientLink::reset() {
  if (descriptor_ >= 0) {
    const linger hard{1, 0};
    ::setsockopt(descriptor_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  close();
}

bool FakeMqttBroker::waiting(int ms) {
  pollfd entry{listener_, POLLIN, 0};
  return ::poll(&entry, 1, ms) > 0;
}

FakeMqttBroker::FakeMqttBroker() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("fake broker: cannot listen");
  }
  port_ = ntohs(address.sin_port);
}

FakeMqttBroker::~FakeMqttBroker() {
  ::close(listener_);
}

FakeMqttClientLink FakeMqttBroker::accept() {
  pollfd entry{listener_, POLLIN, 0};
  if (::poll(&entry, 1, kWaitMs) <= 0) {
    throw std::runtime_error("fake broker: no connection in 10 s");
  }
  const int descriptor = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (descriptor < 0) {
    throw std::runtime_error("fake broker: accept failed");
  }
  return FakeMqttClientLink(descriptor);
}

FakeMqttClientLink FakeMqttBroker::accept_session() {
  FakeMqttClientLink link = accept();
  const std::string connect = link.read_packet();
  if (connect.empty() || static_cast<unsigned char>(connect[0]) != 0x10) {
    throw std::runtime_error("fake broker: first packet is not CONNECT");
  }
  link.send(connack());
  return link;
}

std::string wire(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

std::string connack(int return_code) {
  return wire({0x20, 0x02, 0x00, return_code});
}

std::uint16_t packet_id_of(const std::string& packet) {
  std::size_t offset = 0;
  const auto raw = driver::mqtt::take_packet(packet, offset);
  if (!raw) throw std::runtime_error("fake broker: incomplete packet");
  if (raw->type() == driver::mqtt::kSubscribe) {
    return driver::mqtt::read_u16(raw->body, 0);
  }
  const std::uint16_t topic_length = driver::mqtt::read_u16(raw->body, 0);
  return driver::mqtt::read_u16(raw->body, 2u + topic_length);
}

std::string suback_for(const std::string& subscribe, int return_code) {
  const std::uint16_t id = packet_id_of(subscribe);
  return wire({0x90, 0x03, id >> 8, id & 0xFF, return_code});
}

std::string puback(std::uint16_t id) {
  return wire({0x40, 0x02, id >> 8, id & 0xFF});
}

std::string publish_packet(const std::string& topic, const std::string& payload, int qos, std::uint16_t id,
                           bool retain, bool duplicate) {
  std::string body;
  driver::mqtt::field(body, topic);
  if (qos > 0) driver::mqtt::put_u16(body, id);
  body += payload;
  return driver::mqtt::packet(0x30 | (qos << 1) | (retain ? 1 : 0) | (duplicate ? 8 : 0), body);
}

}  // namespace plintera::testing
