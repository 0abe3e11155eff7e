#include "screen_link/mqtt_transport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/tcp_client.h"
#include "screen_link/mqtt_connection.h"
#include "screen_link/mqtt_packets.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;
using platform::TimePoint;

constexpr std::size_t kMaxFilters = 256;
constexpr std::size_t kMaxOutgoing = 256;
constexpr std::uint64_t kMaxOutgoingBytes = 8'388'608;
constexpr std::size_t kMaxInFlight = 10;
constexpr std::size_t kMaxMessageEvents = 1'024;  // a message beyond waits in the socket
constexpr std::size_t kMaxEvents = 2'048;
constexpr std::uint64_t kMaxEventBytes = 33'554'432;
constexpr std::size_t kMaxInput = 16'842'752;
constexpr auto kAttemptDeadline = 10s;
constexpr auto kConnackDeadline = 10s;
constexpr auto kReconnectPause = 3s;
constexpr auto kPingAfter = 30s;
constexpr auto kPingrespLimit = 60s;
constexpr auto kSilenceLimit = 90s;

[[noreturn]] void fail(const char* message) {
  throw std::runtime_error(message);
}

bool valid_topic_name(const std::string& topic) {
  return !topic.empty() && topic.size() <= 65'535 &&
         topic.find_first_of(std::string_view("+#\0", 3)) == std::string::npos;
}

}  // namespace

struct MqttTransport::Impl {
  struct Publish {
    std::uint64_t token = 0;
    std::string topic;
    std::string payload;
    std::int32_t qos = 0;
    bool retain = false;
  };

  // A PUBLISH over the packet limit that is being read past: its report,
  // its identifier and how many of its body bytes are still to come.
  struct PassingOver {
    MqttTransportEvent report;
    std::uint16_t id = 0;
    std::uint64_t remaining = 0;
  };

  // State of one connection, dropped with it.
  struct Session {
    std::string input;
    std::optional<PassingOver> passing_over;
    // Set while a PUBLISH at the front of `input` waits for room in the
    // event queue: the socket is not read until the user polls, so the
    // broker keeps the rest (TCP back-pressure), and the time held counts
    // neither as the broker's silence nor against an outstanding PINGRESP,
    // whose bytes may be among the unread ones.
    bool held = false;
    TimePoint held_since;
    bool established = false;
    bool ping_outstanding = false;
    TimePoint last_sent;
    TimePoint last_received;
    TimePoint last_ping;
    TimePoint connack_deadline;
    std::map<std::uint16_t, std::string> pending_subacks;
    std::map<std::string, std::int32_t> sent_subscriptions;
  };

  Impl(MqttSettings s, MqttTransportSeams seams_in) : settings(std::move(s)), seams(std::move(seams_in)) {}

  MqttSettings settings;
  MqttTransportSeams seams;
  std::atomic<bool> running{false};
  std::atomic<bool> connected{false};
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
  platform::WakeSignal signal;        // ends the session's socket wait early
  platform::WakeSignal events_ready;  // readable while `events` holds any
  std::map<std::string, std::int32_t> subscriptions;
  std::deque<Publish> outgoing;
  std::uint64_t outgoing_bytes = 0;
  std::map<std::uint16_t, Publish> in_flight;
  std::uint16_t last_packet_id = 0;
  std::deque<MqttTransportEvent> events;
  std::uint64_t event_bytes = 0;
  // A message found the event queue full; `poll` clears it and wakes the
  // session, which reads on.
  bool input_held = false;

  const platform::Clock& clock() const {
    return seams.clock != nullptr ? *seams.clock : platform::steady_clock();
  }

  TimePoint now() const { return clock().now(); }

  std::chrono::milliseconds time_until(TimePoint until) const { return platform::time_until(clock(), until); }

  static std::uint64_t event_size(const MqttTransportEvent& item) {
    return item.topic.size() + item.payload.size() + item.text.size();
  }

  // Appends a `message` when the queue has room for it (fewer than 1,024
  // events, 32 MiB in all), so a message never pushes out older events;
  // false, with nothing queued, when it has not.
  bool offer_message(MqttTransportEvent& item) {
    const std::uint64_t size = event_size(item);
    const std::lock_guard<std::mutex> guard(lock);
    if (events.size() >= kMaxMessageEvents || event_bytes + size > kMaxEventBytes) {
      input_held = true;
      return false;
    }
    append(std::move(item), size);
    return true;
  }

  // Appends an event of another kind; when the user does not poll, the
  // oldest events make room for it.
  void event(MqttTransportEvent item) {
    const std::uint64_t size = event_size(item);
    const std::lock_guard<std::mutex> guard(lock);
    while (!events.empty() && (events.size() >= kMaxEvents || event_bytes + size > kMaxEventBytes)) {
      event_bytes -= event_size(events.front());
      events.pop_front();
    }
    append(std::move(item), size);
  }

  // Under `lock`.
  void append(MqttTransportEvent item, std::uint64_t size) {
    event_bytes += size;
    events.push_back(std::move(item));
    events_ready.notify();
  }

  void note(std::int32_t kind, std::string text) {
    MqttTransportEvent item;
    item.kind = kind;
    item.text = std::move(text);
    event(std::move(item));
  }

  void outcome(std::int32_t kind, const Publish& message, std::int32_t qos, std::string text) {
    MqttTransportEvent item;
    item.kind = kind;
    item.token = message.token;
    item.topic = message.topic;
    item.qos = qos;
    item.text = std::move(text);
    event(std::move(item));
  }

  std::uint16_t next_packet_id(const Session& session) {
    last_packet_id = mqtt::next_packet_id(last_packet_id, [&](std::uint16_t id) {
      return in_flight.count(id) != 0 || session.pending_subacks.count(id) != 0;
    });
    return last_packet_id;
  }

  static std::string publish_packet(const Publish& message, std::uint16_t id, bool duplicate) {
    std::string body;
    mqtt::field(body, message.topic);
    if (message.qos == 1) {
      mqtt::put_u16(body, id);
    }
    body += message.payload;
    const std::uint32_t first = 0x30u | (static_cast<std::uint32_t>(message.qos) << 1) |
                                (duplicate ? 0x08u : 0u) | (message.retain ? 1u : 0u);
    return mqtt::packet(first, body);
  }

  void write(mqtt::Connection& connection, Session& session, std::string_view bytes) {
    connection.send_mqtt(bytes);
    session.last_sent = now();
  }

  // Handles one packet; false when it is a PUBLISH for which the event
  // queue has no room: then nothing is done, and the packet is handled
  // again once the user has polled.
  bool handle(mqtt::Connection& connection, Session& session, const mqtt::RawPacket& raw) {
    if (!session.established && raw.type() != mqtt::kConnack) {
      fail("MQTT packet received before CONNACK");
    }
    if (session.established && raw.type() == mqtt::kConnack) {
      fail("Malformed MQTT CONNACK");
    }
    const mqtt::ServerPacket packet = mqtt::decode_server_packet(raw);
    switch (packet.type) {
      case mqtt::kConnack: {
        connected.store(true);
        note(MqttTransportEvent::connected, {});
        // The wanted subscriptions go first: after a broker restart the
        // device's reply to a resent command can come at once, and a broker
        // that has not (or not yet) got the subscription drops it. A broker
        // takes one connection's packets in order, so the SUBSCRIBEs are in
        // place before the resent messages.
        send_subscriptions(connection, session);
        // Unacknowledged messages go again, under their old identifiers,
        // before any new message on this connection.
        for (const auto& [id, message] : in_flight) {
          write(connection, session, publish_packet(message, id, true));
        }
        break;
      }
      case mqtt::kPublish: {
        MqttTransportEvent item;
        item.kind = MqttTransportEvent::message;
        item.topic.assign(packet.topic);
        item.payload.assign(packet.payload);
        item.qos = packet.qos;
        item.retained = packet.retain;
        item.duplicate = packet.duplicate;
        // Acknowledged once, when its event is queued: a message that waits
        // for room stays unacknowledged, in the input or with the broker.
        if (!offer_message(item)) {
          return false;
        }
        if (packet.qos == 1) {
          std::string body;
          mqtt::put_u16(body, packet.id);
          write(connection, session, mqtt::packet(0x40, body));
        }
        break;
      }
      case mqtt::kPuback: {
        const auto found = in_flight.find(packet.id);
        if (found != in_flight.end()) {
          outcome(MqttTransportEvent::published, found->second, 1, {});
          in_flight.erase(found);
        }
        break;
      }
      case mqtt::kSuback: {
        const auto found = session.pending_subacks.find(packet.id);
        if (found == session.pending_subacks.end()) {
          fail("Unexpected MQTT SUBACK");
        }
        if (packet.return_code > 1) {
          fail("MQTT subscription rejected");
        }
        session.pending_subacks.erase(found);
        break;
      }
      case mqtt::kPingresp:
        session.ping_outstanding = false;
        break;
      default:
        fail("Unexpected MQTT server packet");
    }
    session.established = true;
    return true;
  }

  // Handles every complete packet at the front of the input. A PUBLISH over
  // the packet limit is never kept: once its topic and identifier are in,
  // its bytes are counted off as they arrive, and when the last one has come
  // it is reported and, at QoS 1, acknowledged, so that the broker drops it
  // instead of sending it again on every connection.
  // When the event queue has no room for a message, the rest stays in the
  // input and the session holds it (Session::held) until the user polls.
  void read_packets(mqtt::Connection& connection, Session& session) {
    std::size_t offset = 0;
    bool room = true;
    for (;;) {
      if (session.passing_over) {
        PassingOver& passing = *session.passing_over;
        const std::uint64_t step = std::min<std::uint64_t>(passing.remaining, session.input.size() - offset);
        offset += step;
        passing.remaining -= step;
        if (passing.remaining > 0) break;
        passed_over(connection, session);
        continue;
      }
      const std::optional<mqtt::FixedHeader> header = mqtt::read_fixed_header(session.input, offset);
      if (header && header->length > mqtt::kMaxPacketBody && header->type() == mqtt::kPublish) {
        if (!pass_over(session, *header, offset)) break;
        continue;
      }
      const std::size_t start = offset;
      const auto raw = mqtt::take_packet(session.input, offset);
      if (!raw) break;
      if (!handle(connection, session, *raw)) {
        offset = start;
        room = false;
        break;
      }
    }
    session.input.erase(0, offset);
    if (!room && !session.held) {
      session.held = true;
      session.held_since = now();
    } else if (room && session.held) {
      release(session);
    }
  }

  // Reading goes on after a hold. No bytes were read while held, so the
  // silence count resumes where it stood; a PINGREQ sent before the hold
  // has its PINGRESP count resume likewise, one sent during it counts
  // from now.
  void release(Session& session) {
    const TimePoint at = now();
    const auto held_for = at - session.held_since;
    session.last_received += held_for;
    session.last_ping = session.last_ping < session.held_since ? session.last_ping + held_for : at;
    session.held = false;
  }

  // Starts reading past the oversize PUBLISH whose fixed header is at
  // `offset`, moving `offset` to its body; false while its topic and
  // identifier have not arrived whole.
  bool pass_over(Session& session, const mqtt::FixedHeader& header, std::size_t& offset) {
    if (!session.established) {
      fail("MQTT packet received before CONNACK");
    }
    const std::size_t body = offset + header.size;
    const std::string_view start =
        std::string_view(session.input).substr(body, std::min(header.length, session.input.size() - body));
    const std::optional<mqtt::ServerPacket> head =
        mqtt::decode_publish_head(header.first, start, header.length);
    if (!head) {
      return false;
    }
    PassingOver passing;
    passing.report.kind = MqttTransportEvent::dropped;
    passing.report.topic.assign(head->topic);
    passing.report.qos = head->qos;
    passing.report.retained = head->retain;
    passing.report.duplicate = head->duplicate;
    passing.report.size = header.length;
    passing.id = head->id;
    passing.remaining = header.length;
    session.passing_over = std::move(passing);
    offset = body;
    return true;
  }

  void passed_over(mqtt::Connection& connection, Session& session) {
    PassingOver done = std::move(*session.passing_over);
    session.passing_over.reset();
    const bool acknowledge = done.report.qos == 1;
    event(std::move(done.report));
    if (acknowledge) {
      std::string body;
      mqtt::put_u16(body, done.id);
      write(connection, session, mqtt::packet(0x40, body));
    }
  }

  void send_subscriptions(mqtt::Connection& connection, Session& session) {
    std::map<std::string, std::int32_t> wanted;
    {
      const std::lock_guard<std::mutex> guard(lock);
      wanted = subscriptions;
    }
    for (const auto& [filter, qos] : wanted) {
      const auto sent = session.sent_subscriptions.find(filter);
      if (sent != session.sent_subscriptions.end() && sent->second == qos) {
        continue;
      }
      const std::uint16_t id = next_packet_id(session);
      std::string body;
      mqtt::put_u16(body, id);
      mqtt::field(body, filter);
      body += static_cast<char>(qos);
      write(connection, session, mqtt::packet(0x82, body));
      session.pending_subacks[id] = filter;
      session.sent_subscriptions[filter] = qos;
    }
  }

  void send_publications(mqtt::Connection& connection, Session& session) {
    while (in_flight.size() < kMaxInFlight) {
      Publish message;
      {
        const std::lock_guard<std::mutex> guard(lock);
        if (outgoing.empty()) {
          return;
        }
        message = std::move(outgoing.front());
        outgoing.pop_front();
        outgoing_bytes -= message.topic.size() + message.payload.size();
      }
      if (message.qos == 1) {
        const std::uint16_t id = next_packet_id(session);
        const auto entered = in_flight.emplace(id, std::move(message)).first;
        // A failed write leaves it in flight: it goes again after the next CONNACK.
        write(connection, session, publish_packet(entered->second, id, false));
        continue;
      }
      try {
        write(connection, session, publish_packet(message, 0, false));
      } catch (const std::exception&) {
        outcome(MqttTransportEvent::publish_failed, message, 0, "MQTT publish interrupted");
        throw;
      }
      outcome(MqttTransportEvent::published, message, 0, {});
    }
  }

  // A PINGREQ after 30 s without sending. While held it goes every 30 s
  // even with one outstanding: its PINGRESP may lie among the unread bytes,
  // and the broker ends a session that sends nothing for its keep-alive and
  // a half, however long the user takes to poll.
  void keep_alive(mqtt::Connection& connection, Session& session) {
    const TimePoint at = now();
    if (at - session.last_sent >= kPingAfter && (session.held || !session.ping_outstanding)) {
      write(connection, session, mqtt::packet(0xC0, {}));
      session.last_ping = session.last_sent;
      session.ping_outstanding = true;
    }
    if (session.held) {
      return;  // what the broker sent is unread by our choice
    }
    if (session.ping_outstanding && at >= pingresp_due(session)) {
      fail("MQTT PINGRESP timed out");
    }
    if (at - session.last_received >= kSilenceLimit) {
      fail("MQTT keepalive timed out");
    }
  }

  // The broker answers a PINGREQ behind what it had already queued for
  // the client, and TCP keeps that order, so while bytes still arrive the
  // PINGRESP may lie behind them (a backlog that drains slowly after a hold
  // can take minutes): the answer is due 60 s after the PINGREQ or after
  // the latest bytes received, whichever is later. A broker that falls
  // silent is given up 60 s after the later of its last byte and the
  // PINGREQ, which goes out 30 s after the last send: 90 s after its last
  // byte when that came with our last send, and never later than the
  // silence limit of 90 s after its last byte.
  static TimePoint pingresp_due(const Session& session) {
    return std::max(session.last_ping, session.last_received) + kPingrespLimit;
  }

  bool may_publish() const { return !outgoing.empty() && in_flight.size() < kMaxInFlight; }

  // The first moment at which the session has work that no input brings:
  // before the CONNACK its deadline; then the PINGREQ after 30 s without
  // sending (or, with one outstanding, its PINGRESP deadline) and the
  // silence limit; while held only the next PINGREQ.
  TimePoint next_deadline(const Session& session) const {
    if (!session.established) {
      return session.connack_deadline;
    }
    if (session.held) {
      return session.last_sent + kPingAfter;
    }
    const TimePoint ping = session.ping_outstanding ? pingresp_due(session) : session.last_sent + kPingAfter;
    return std::min(ping, session.last_received + kSilenceLimit);
  }

  void session_loop(mqtt::Connection& connection, Session& session) {
    while (running.load()) {
      std::string got = session.held ? std::string() : connection.receive_mqtt();
      if (!got.empty()) {
        session.input += got;
        session.last_received = now();
        if (session.input.size() > kMaxInput) {
          fail("MQTT input exceeds limit");
        }
      }
      read_packets(connection, session);
      if (session.established) {
        send_subscriptions(connection, session);
        send_publications(connection, session);
        keep_alive(connection, session);
      } else if (now() >= session.connack_deadline) {
        fail("MQTT CONNACK timed out");
      }
      bool work_now = false;
      {
        const std::lock_guard<std::mutex> guard(lock);
        work_now = (session.established && may_publish()) || (session.held && !input_held);
      }
      // Until the session's next deadline, ended early by arriving bytes
      // (not while held) or a call of the user (publish, subscribe, a poll
      // that made room, stop), whose signal is raised after its change. The
      // signal is cleared after the wait and before the next pass reads
      // what the calls changed, so none is lost.
      if (running.load() && !work_now) {
        const auto timeout = time_until(next_deadline(session));
        if (session.held) {
          signal.wait(timeout);
        } else {
          connection.wait_input(timeout, signal);
        }
      }
      signal.clear();
    }
  }

  void attempt(const mqtt::Endpoint& endpoint) {
    mqtt::ConnectionOptions options;
    options.clock = seams.clock;
    options.wake = &signal;
    options.insecure_tls = settings.insecure_tls;
    options.trust.pinned_leaf_pem =
        seams.replace_pinned_leaf ? seams.pinned_leaf_pem : mqtt::built_in_broker_leaf();
    options.trust.extra_trusted_pem = seams.extra_trusted_pem;
    mqtt::Connection connection(endpoint, &running, std::move(options));
    connection.deadline = now() + kAttemptDeadline;
    connection.connect_socket();
    if (endpoint.tls) {
      connection.handshake();
    }
    if (endpoint.websocket) {
      connection.upgrade();
    }
    connection.deadline = TimePoint::max();

    std::string body;
    mqtt::field(body, "MQTT");
    body += '\x04';  // protocol level 3.1.1
    body += '\xC0';  // user name and password; no will; clean session 0
    mqtt::put_u16(body, 60);
    mqtt::field(body, settings.client_id);
    mqtt::field(body, settings.username);
    mqtt::field(body, settings.password);
    const std::string connect = mqtt::packet(0x10, body);
    connection.send_mqtt(connect);

    Session session;
    session.last_sent = session.last_received = session.last_ping = now();
    session.connack_deadline = session.last_sent + kConnackDeadline;
    session_loop(connection, session);
  }

  // Waits until 3 s have passed since `began`; only a stop ends it early.
  void pause(TimePoint began) {
    std::unique_lock<std::mutex> guard(lock);
    while (running.load() && now() - began < kReconnectPause) {
      wake.wait_for(guard, time_until(began + kReconnectPause), [&] { return !running.load(); });
    }
  }

  void final_step() {
    connected.store(false);
    std::deque<Publish> taken;
    {
      const std::lock_guard<std::mutex> guard(lock);
      taken.swap(outgoing);
      outgoing_bytes = 0;
    }
    for (const Publish& message : taken) {
      outcome(MqttTransportEvent::publish_failed, message, message.qos, "MQTT transport stopped");
    }
    for (const auto& [id, message] : in_flight) {
      outcome(MqttTransportEvent::publish_failed, message, message.qos,
              "MQTT transport stopped before PUBACK");
    }
    in_flight.clear();
  }

  void run() {
    std::optional<mqtt::Endpoint> endpoint;
    try {
      endpoint.emplace(settings.broker);
    } catch (const std::exception& error) {
      note(MqttTransportEvent::disconnected, error.what());
      running.store(false);
      final_step();
      return;
    }
    while (running.load()) {
      TimePoint ended;
      try {
        attempt(*endpoint);
        ended = now();
      } catch (const std::exception& error) {
        // The pause counts from before the event, so a user who sees the
        // event knows the pause has begun.
        ended = now();
        connected.store(false);
        if (running.load()) {
          note(MqttTransportEvent::disconnected, error.what());
        }
      }
      connected.store(false);
      pause(ended);
    }
    final_step();
  }
};

MqttTransport::MqttTransport(MqttSettings settings)
    : MqttTransport(std::move(settings), MqttTransportSeams{}) {}

MqttTransport::MqttTransport(MqttSettings settings, MqttTransportSeams seams)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(seams))) {}

MqttTransport::~MqttTransport() {
  MqttTransport::stop();
}

void MqttTransport::start() {
  if (!impl_->settings.enabled || impl_->running.exchange(true)) {
    return;
  }
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (...) {
    impl_->running.store(false);
    throw;
  }
}

void MqttTransport::stop() {
  impl_->running.store(false);
  {
    const std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->wake.notify_all();
  }
  impl_->signal.notify();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
  impl_->connected.store(false);
}

bool MqttTransport::connected() const {
  return impl_->connected.load();
}

void MqttTransport::subscribe(const std::string& filter, std::int32_t qos) {
  if (filter.empty() || filter.size() > 65'535 || filter.find('\0') != std::string::npos ||
      static_cast<std::uint32_t>(qos) > 1) {
    throw std::invalid_argument("Invalid MQTT subscription");
  }
  const std::lock_guard<std::mutex> guard(impl_->lock);
  const auto found = impl_->subscriptions.find(filter);
  if (found != impl_->subscriptions.end()) {
    found->second = qos;
  } else if (impl_->subscriptions.size() >= kMaxFilters) {
    impl_->wake.notify_all();
    throw std::runtime_error("MQTT subscription limit exceeded");
  } else {
    impl_->subscriptions.emplace(filter, qos);
  }
  impl_->wake.notify_all();
  impl_->signal.notify();
}

bool MqttTransport::publish(std::uint64_t token, const std::string& topic, const std::string& payload,
                            std::int32_t qos, bool retain) {
  if (!impl_->running.load() || !connected() || !valid_topic_name(topic) ||
      static_cast<std::uint32_t>(qos) > 1 || topic.size() + payload.size() > kMaxOutgoingBytes) {
    return false;
  }
  const std::uint64_t size = topic.size() + payload.size();
  const std::lock_guard<std::mutex> guard(impl_->lock);
  if (!impl_->running.load() || !connected() || impl_->outgoing.size() >= kMaxOutgoing ||
      impl_->outgoing_bytes + size > kMaxOutgoingBytes) {
    return false;
  }
  impl_->outgoing.push_back(Impl::Publish{token, topic, payload, qos, retain});
  impl_->outgoing_bytes += size;
  impl_->wake.notify_all();
  impl_->signal.notify();
  return true;
}

std::vector<MqttTransportEvent> MqttTransport::poll() {
  const std::lock_guard<std::mutex> guard(impl_->lock);
  std::vector<MqttTransportEvent> out(std::make_move_iterator(impl_->events.begin()),
                                      std::make_move_iterator(impl_->events.end()));
  impl_->events.clear();
  impl_->event_bytes = 0;
  impl_->events_ready.clear();
  if (impl_->input_held) {
    impl_->input_held = false;
    impl_->signal.notify();
  }
  return out;
}

int MqttTransport::events_descriptor() const {
  return impl_->events_ready.descriptor();
}

const MqttSettings& MqttTransport::settings() const {
  return impl_->settings;
}

}  // namespace plintera::driver
