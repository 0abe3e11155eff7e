// QoS 1 round trip through Debian's mosquitto on loopback, measured as a
// whole process (a small harness, not Google Benchmark).
//
//  driver      one MqttTransport publishes 10,000 messages of 200 bytes at
//              QoS 1 (at most 10 in flight, its own window) while a second
//              MqttTransport subscribed at QoS 1 receives them: messages/s
//              from the first publish to the last message received.
//  reference   the same through mosquitto_pub (-q 1 -M 10 --repeat) and
//              mosquitto_sub (-q 1 -C 10000) in the same run.
//  ratio       driver / reference. Goal: >= 0.8.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "screen_link/mqtt_transport.h"
#include "support/mosquitto_broker.h"

namespace {

using Clock = std::chrono::steady_clock;
using plintera::driver::MqttSettings;
using plintera::driver::MqttTransport;
using plintera::driver::MqttTransportEvent;
using plintera::testing::MosquittoBroker;

constexpr int kMessages = 10'000;
constexpr std::size_t kPayload = 200;

MqttSettings settings(std::uint16_t port, const std::string& id) {
  return MosquittoBroker::client_settings("tcp://127.0.0.1:" + std::to_string(port), id);
}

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
  if (!wait_connected(subscriber) || !wait_connected(publisher)) return 0;
  // The subscription is in place once a probe comes back.
  for (bool seen = false; !seen;) {
    publisher.publish(0, "bench/driver", "probe", 0, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const auto& event : subscriber.poll()) seen = seen || event.kind == MqttTransportEvent::message;
  }
  publisher.poll();
  const std::string payload(kPayload, 'p');
  int queued = 0;
  int acknowledged = 0;
  int received = 0;
  const auto start = Clock::now();
  while (received < kMessages || acknowledged < kMessages) {
    while (queued < kMessages &&
           publisher.publish(static_cast<std::uint64_t>(queued + 1), "bench/driver", payload, 1, false)) {
      ++queued;
    }
    for (const auto& event : publisher.poll()) acknowledged += event.kind == MqttTransportEvent::published;
    for (const auto& event : subscriber.poll()) received += event.kind == MqttTransportEvent::message;
    if (Clock::now() - start > std::chrono::seconds(120)) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  publisher.stop();
  subscriber.stop();
  return kMessages / seconds;
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

double reference_rate(std::uint16_t port) {
  const std::string p = std::to_string(port);
  const pid_t sub = spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", p, "-u", MosquittoBroker::kUser, "-P",
                           MosquittoBroker::kPassword, "-q", "1", "-t", "bench/reference", "-C",
                           std::to_string(kMessages), "--nodelay"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it subscribe
  const auto start = Clock::now();
  const pid_t pub = spawn({"mosquitto_pub", "-h", "127.0.0.1", "-p", p, "-u", MosquittoBroker::kUser, "-P",
                           MosquittoBroker::kPassword, "-q", "1", "-M", "10", "-t", "bench/reference", "-m",
                           std::string(kPayload, 'p'), "--repeat", std::to_string(kMessages)});
  int status = 0;
  ::waitpid(pub, &status, 0);
  ::waitpid(sub, &status, 0);
  return kMessages / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  MosquittoBroker broker;
  const double reference = reference_rate(broker.tcp_port());
  const double driver = driver_rate(broker.tcp_port());
  const double ratio = reference > 0 ? driver / reference : 0;
  std::printf(
      "mqtt-qos1-roundtrip  driver %.0f msg/s  mosquitto_pub/sub %.0f msg/s  ratio %.2f  goal >= 0.80  %s\n",
      driver, reference, ratio, ratio >= 0.8 ? "met" : "below");
  return 0;
}
