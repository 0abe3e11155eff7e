// The order of a page's messages and the parse of its large texts: a text
// past kInlineRequestBytes is parsed on the request parser's thread, so no
// request costs the loop more than a bounded parse; the page's later
// messages wait for it, and a stop control acts ahead of them.
#include <stdexcept>
#include <string>
#include <utility>

#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"

namespace plintera::driver {

using Impl = DriverWebSocketGateway::Impl;
using Kind = WebSocketEvent::Kind;

void Impl::take_message(WebSocketEvent& event, TimePoint now) {
  const std::uint64_t client = event.client_id;
  const auto found = waiting_messages.find(client);
  if (event.kind == Kind::binary) {
    if (found == waiting_messages.end()) {
      serve_binary(client, event, now);
      return;
    }
    WaitingMessages& waiting = found->second;
    if (waiting.binary || waiting.messages.size() >= kMaxWaitingMessages) {
      error(client, "DEVICE_CONTROL_HANDLE_BINARY_FRAME", "23030001", std::string(kWaitingRefusal));
      return;
    }
    waiting.binary = true;
    WaitingMessage message;
    message.binary = true;
    message.event = std::move(event);
    waiting.messages.push_back(std::move(message));
    return;
  }

  const std::uint64_t size = event.payload.size();
  if (size <= kInlineRequestBytes) {
    ParsedRequest parsed = parse_request_text(event.payload);
    if (found == waiting_messages.end()) {
      serve_text(client, std::move(parsed), false, now);
      return;
    }
    WaitingMessages& waiting = found->second;
    if (stop_request(parsed.value)) {
      // The stop acts now; what the page asked before it and is still
      // waiting is not served after it. A binary (an upload) moves nothing
      // and keeps its turn.
      std::deque<WaitingMessage> kept;
      for (WaitingMessage& message : waiting.messages) {
        if (message.binary) {
          kept.push_back(std::move(message));
        } else {
          error(client, "OTHER", "20010001", std::string(kOvertakenRefusal));
          if (message.text_bytes > kInlineRequestBytes)
            request_parser.release(std::move(message.parsed.value));
        }
      }
      waiting.messages = std::move(kept);
      waiting.text_bytes = 0;
      if (waiting.messages.empty()) waiting_messages.erase(found);
      serve_text(client, std::move(parsed), false, now);
      return;
    }
    if (waiting.messages.size() >= kMaxWaitingMessages || kMaxWaitingTextBytes - waiting.text_bytes < size) {
      error(client, "OTHER", "20010001", std::string(kWaitingRefusal));
      return;
    }
    WaitingMessage message;
    message.parsed = std::move(parsed);
    message.text_bytes = size;
    waiting.text_bytes += size;
    waiting.messages.push_back(std::move(message));
    return;
  }

  WaitingMessages& waiting = waiting_messages[client];
  if (waiting.messages.size() >= kMaxWaitingMessages || kMaxWaitingTextBytes - waiting.text_bytes < size) {
    if (waiting.messages.empty()) waiting_messages.erase(client);
    error(client, "OTHER", "20010001", std::string(kWaitingRefusal));
    return;
  }
  WaitingMessage message;
  message.parse = ++next_parse;
  message.text_bytes = size;
  waiting.text_bytes += size;
  waiting.messages.push_back(std::move(message));
  request_parser.submit(next_parse, std::move(event.payload));
}

void Impl::poll_requests(TimePoint now) {
  for (RequestParser::Result& result : request_parser.poll()) {
    for (auto& [client, waiting] : waiting_messages) {
      for (WaitingMessage& message : waiting.messages) {
        if (message.parse == result.number) {
          message.parse = 0;
          message.parsed = std::move(result.parsed);
          break;
        }
      }
    }
    // The result of a text no page waits for any more (its page closed or
    // a stop overtook it) is let go on the parser.
    if (!result.parsed.value.is_discarded()) request_parser.release(std::move(result.parsed.value));
  }
  for (auto entry = waiting_messages.begin(); entry != waiting_messages.end();) {
    const std::uint64_t client = entry->first;
    const auto session = sessions.find(client);
    if (session == sessions.end() || closed.count(client) || !session->second.authenticated) {
      entry = waiting_messages.erase(entry);
      continue;
    }
    // Served one at a time: a message served may change what waits (a stop
    // among them drops the texts behind it, a close ends the page).
    while (true) {
      const auto current = waiting_messages.find(client);
      if (current == waiting_messages.end() || current->second.messages.empty() ||
          current->second.messages.front().parse != 0 || closed.count(client)) {
        break;
      }
      WaitingMessages& waiting = current->second;
      WaitingMessage message = std::move(waiting.messages.front());
      waiting.messages.pop_front();
      waiting.text_bytes -= message.text_bytes;
      if (message.binary) waiting.binary = false;
      if (message.binary) {
        serve_binary(client, message.event, now);
      } else {
        serve_text(client, std::move(message.parsed), message.text_bytes > kInlineRequestBytes, now);
      }
    }
    entry = waiting_messages.find(client);
    if (entry == waiting_messages.end()) {
      entry = waiting_messages.upper_bound(client);
    } else if (entry->second.messages.empty() || closed.count(client)) {
      entry = waiting_messages.erase(entry);
    } else {
      ++entry;
    }
  }
}

bool Impl::requests_at_rest() const {
  return waiting_messages.empty();
}

void Impl::serve_text(std::uint64_t client, ParsedRequest parsed, bool large, TimePoint now) {
  if (parsed.value.is_object() && callbacks.request_parsed) callbacks.request_parsed(client, parsed.value);
  try {
    if (!parsed.refusal.empty()) throw std::invalid_argument(parsed.refusal);
    if (!parsed.value.is_object() || !parsed.value.contains("action")) {
      throw std::invalid_argument("Missing action");
    }
    dispatch(client, parsed.value, now);
  } catch (const std::exception& e) {
    error(client, "OTHER", "20010001", e.what());
  }
  if (large) request_parser.release(std::move(parsed.value));
}

void Impl::serve_binary(std::uint64_t client, WebSocketEvent& event, TimePoint now) {
  const int kind = event.payload.empty() ? -1 : static_cast<unsigned char>(event.payload.front());
  switch (kind) {
    case 0:
    case 2:
    case 3:
    case 4:
      generation_upload(client, std::move(event.payload), now, event.receive_ms);
      return;
    case 6:
      batch_upload(client, std::move(event.payload));
      return;
    default:
      upload(client, std::move(event.payload));
      return;
  }
}

}  // namespace plintera::driver
