// QoS 1 round trip through Debian's mosquitto on loopback, measured as a
// whole process (a small harness, not Google Benchmark).
//
//  driver      one MqttTransport publishes 10,000 messages of 200 bytes at
//              QoS 1 (at most 10 in flight, its own window) while a second
//              MqttTransport subscribed at QoS 1 receives them: messages/s
//              from the first publish to the last message received.
//  reference   the same 10,000 messages from a minimal pipelined QoS 1
//              publisher in this program (a plain socket, 10 in flight,
//              started before the clock) to the same kind of subscriber,
//              timed the same way at the subscriber. (mosquitto_pub sends
//              one message at a time whatever -M says, and its time would
//              include its start-up.)
//  ratio       driver / reference. Goal: >= 0.8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "report.h"
#include "screen_link/mqtt_transport.h"
#include "support/mosquitto_broker.h"

namespace {

using Clock = std::chrono::steady_clock;
using plintera::driver::MqttSettings;
using plintera::driver::MqttTransport;
using plintera::driver::MqttTransportEvent;
using plintera::testing::MosquittoBroker;

// 10,000 messages give packet ids 1 to 10,000 for both publishers, within MQTT's 16-bit range.
constexpr int kMessages = 10'000;
constexpr std::size_t kPayload = 200;

MqttSettings settings(std::uint16_t port, const std::string& id) {
  return MosquittoBroker::client_settings("tcp://127.0.0.1:" + std::to_string(port), id);
}

// Gives up after 10 seconds. Events other than connected are consumed and dropped while it waits.
bool wait_connected(MqttTransport& transport) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    for (const auto& event : transport.poll()) {
      if (event.kind == MqttTransportEvent::connected) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

double driver_rate(std::uint16_t port) {
  MqttTransport subscriber(settings(port, "bench-sub"));
  subscriber.subscribe("bench/driver", 1);
  subscriber.start();
  MqttTransport publisher(settings(port, "bench-pub"));
  publisher.start();
  // A failed connection returns a rate of 0, which main treats as a failed run.
  if (!wait_connected(subscriber) || !wait_connected(publisher)) return 0;
  // The subscription is in place once a probe comes back.
  for (bool seen = false; !seen;) {
    // Probes use QoS 0 and are repeated every 5 ms until one reaches the subscriber. More than one
    // probe may be in flight by then.
    publisher.publish(0, "bench/driver", "probe", 0, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const auto& event : subscriber.poll()) seen = seen || event.kind == MqttTransportEvent::message;
  }
  // Discards the publisher's pending events, so the acknowledgement count starts with the timed
  // messages.
  publisher.poll();
  const std::string payload(kPayload, 'p');
  int queued = 0;
  int acknowledged = 0;
  int received = 0;
  const auto start = Clock::now();
  // The clock stops only when every message has been received and the publisher has reported every
  // acknowledgement.
  while (received < kMessages || acknowledged < kMessages) {
    // publish is called until it returns false, when its window is full. The rest go out on later
    // passes, after acknowledgements free room.
    while (queued < kMessages &&
           publisher.publish(static_cast<std::uint64_t>(queued + 1), "bench/driver", payload, 1, false)) {
      ++queued;
    }
    for (const auto& event : publisher.poll()) acknowledged += event.kind == MqttTransportEvent::published;
    for (const auto& event : subscriber.poll()) received += event.kind == MqttTransportEvent::message;
    // A run longer than 120 s returns 0 instead of a partial rate.
    if (Clock::now() - start > std::chrono::seconds(120)) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  publisher.stop();
  subscriber.stop();
  return kMessages / seconds;
}

// A minimal MQTT 3.1.1 publisher on a blocking socket: CONNECT with the
// broker's credentials, then PUBLISH at QoS 1 with up to 10 unacknowledged.
class PipelinedPublisher {
 public:
  // On a failed connect the constructor returns early, and connected_ stays false. TCP_NODELAY is
  // set so that each small packet is sent at once, without waiting to be combined with the next.
  explicit PipelinedPublisher(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    // The fixed part of the CONNECT header. The client id, user and password follow below, each
    // with a two-byte length.
    std::string body("\0\4MQTT\4\xC2\0\x3C", 10);
    for (const std::string& field : {std::string("bench-reference-pub"), std::string(MosquittoBroker::kUser),
                                     std::string(MosquittoBroker::kPassword)}) {
      append_string(body, field);
    }
    std::string acknowledgement;
    // The CONNACK is a fixed 4 bytes. Its first byte must be the CONNACK type and its last byte,
    // the return code, must be 0.
    connected_ = send_packet(0x10, body) && receive(4, acknowledgement) && acknowledgement[0] == 0x20 &&
                 acknowledgement[3] == 0;
  }
  ~PipelinedPublisher() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  // Keeps up to 10 PUBLISH packets unacknowledged. It reads one 4-byte PUBACK each time it cannot
  // send, and it does not match ids, so it only counts acknowledgements. It returns true once
  // every packet sent has been acknowledged.
  bool publish_all(const std::string& topic, const std::string& payload, int count) {
    int in_flight = 0;
    std::string acknowledgement;
    for (int sent = 0; sent < count || in_flight > 0;) {
      while (sent < count && in_flight < 10) {
        std::string body;
        append_string(body, topic);
        // Ids run from 1 to 65535 and never reach 0, which QoS 1 does not allow. They wrap after
        // 65,535 messages.
        const int id = sent % 65535 + 1;
        body.push_back(static_cast<char>(id >> 8));
        body.push_back(static_cast<char>(id & 0xFF));
        body += payload;
        if (!send_packet(0x32, body)) return false;
        ++sent;
        ++in_flight;
      }
      if (!receive(4, acknowledgement) || static_cast<unsigned char>(acknowledgement[0]) != 0x40)
        return false;
      --in_flight;
    }
    return true;
  }

 private:
  // Writes the length as two big-endian bytes and then the text. Example: a length of 15 gives the
  // bytes 0 and 15.
  static void append_string(std::string& out, const std::string& text) {
    out.push_back(static_cast<char>(text.size() >> 8));
    out.push_back(static_cast<char>(text.size() & 0xFF));
    out += text;
  }
  bool send_packet(unsigned char type, const std::string& body) {
    std::string packet(1, static_cast<char>(type));
    std::size_t length = body.size();
    // Encodes MQTT's remaining length in 7 bits per byte, least significant group first, with 0x80
    // set when more bytes follow. Example: 219 becomes 0xDB then 0x01.
    do {
      unsigned char digit = length % 128;
      length /= 128;
      if (length > 0) digit |= 0x80;
      packet.push_back(static_cast<char>(digit));
    } while (length > 0);
    packet += body;
    for (std::size_t done = 0; done < packet.size();) {
      // MSG_NOSIGNAL makes a send to a closed peer return an error, instead of raising SIGPIPE and
      // ending the process.
      const ssize_t n = ::send(fd_, packet.data() + done, packet.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Loops over recv until exactly count bytes have arrived. A closed connection or an error
  // returns false.
  bool receive(std::size_t count, std::string& out) {
    out.assign(count, '\0');
    for (std::size_t done = 0; done < count;) {
      const ssize_t n = ::recv(fd_, out.data() + done, count - done, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

double reference_rate(std::uint16_t port) {
  MqttTransport subscriber(settings(port, "bench-reference-sub"));
  subscriber.subscribe("bench/reference", 1);
  subscriber.start();
  if (!wait_connected(subscriber)) return 0;
  PipelinedPublisher publisher(port);
  if (!publisher.connected()) return 0;
  // The subscription is in place once a probe comes back.
  for (bool seen = false; !seen;) {
    // Each probe is a full publish_all of one message, so it waits for its PUBACK before the
    // check. A failure there ends the reference run with 0.
    if (!publisher.publish_all("bench/reference", "probe", 1)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const auto& event : subscriber.poll()) seen = seen || event.kind == MqttTransportEvent::message;
  }
  // The pause and poll drop any extra probes, so that none is counted among the timed messages.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  subscriber.poll();
  const std::string payload(kPayload, 'p');
  int received = 0;
  bool published = true;
  const auto start = Clock::now();
  // The sender thread starts after the clock, but it is already connected, so its start-up is not
  // timed. published is read only after join.
  std::thread sender([&] { published = publisher.publish_all("bench/reference", payload, kMessages); });
  while (received < kMessages && Clock::now() - start < std::chrono::seconds(120)) {
    for (const auto& event : subscriber.poll()) received += event.kind == MqttTransportEvent::message;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  subscriber.stop();
  // The rate counts only if every message was acknowledged and all 10,000 arrived within 120 s.
  // Otherwise it is 0.
  return published && received == kMessages ? kMessages / seconds : 0;
}

}  // namespace

int main() {
  MosquittoBroker broker;
  // The reference runs first and the driver second, on the same broker.
  const double reference = reference_rate(broker.tcp_port());
  const double driver = driver_rate(broker.tcp_port());
  // A reference of 0 gives a ratio of 0, so there is no division by zero.
  const double ratio = reference > 0 ? driver / reference : 0;
  std::printf(
      "mqtt-qos1-roundtrip  driver %.0f msg/s  pipelined reference publisher %.0f msg/s  ratio %.2f  "
      "goal >= 0.80  %s\n",
      driver, reference, ratio, ratio >= 0.8 ? "met" : "below");
  // Either rate being 0 ends the run with status 1, and nothing is recorded.
  if (reference <= 0 || driver <= 0) return 1;
  plintera::bench::report_result(
      "mqtt_roundtrip",
      plintera::bench::format("%.0f msg/s, %.2fx the pipelined reference's %.0f", driver, ratio, reference),
      ">= 0.80x the reference", ratio >= 0.8);
  return 0;
}
