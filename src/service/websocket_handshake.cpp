// The HTTP/1.1 upgrade request that opens a WebSocket connection: one request
// form, one path, version 13, no body, no subprotocols, no extensions.
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "service/websocket_impl.h"

namespace plintera::driver {

namespace {

constexpr std::size_t kMaxHead = 16'384;
constexpr std::size_t kMaxHeaderLines = 128;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string trim(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = value.find_last_not_of(" \t");
  return std::string(value.substr(first, last - first + 1));
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool has_token(std::string_view list, std::string_view token) {
  while (true) {
    const auto comma = list.find(',');
    std::string piece = trim(list.substr(0, comma));
    for (char& c : piece) {
      c = lower(c);
    }
    if (!piece.empty() && piece == token) {
      return true;
    }
    if (comma == std::string_view::npos) {
      return false;
    }
    list.remove_prefix(comma + 1);
  }
}

// A token character of HTTP/1.1: visible ASCII other than the separators.
bool token_char(unsigned char c) {
  if (c < 0x21 || c > 0x7E) {
    return false;
  }
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool valid_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return false;
    }
  }
  return true;
}

// The canonical base64 form of exactly 16 bytes.
bool valid_key(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") {
    return false;
  }
  for (std::size_t i = 0; i < 22; ++i) {
    if (kBase64.find(key[i]) == std::string_view::npos) {
      return false;
    }
  }
  // The last character carries only 2 significant bits; the rest must be 0.
  return kBase64.find(key[21]) % 16 == 0;
}

// Sec-WebSocket-Accept: base64 of the SHA-1 of the key followed by the GUID.
std::string accept_key(std::string_view key) {
  std::string input(key);
  input += kGuid;
  try {
    return platform::base64_encode(platform::sha1(input));
  } catch (const std::runtime_error&) {
    throw std::runtime_error("Cannot calculate WebSocket accept key");
  }
}

}  // namespace

bool WebSocketServer::Impl::handshake(Client& client) {
  const std::string& buffer = client.receive_buffer;
  const auto end = buffer.find(kHeadEnd);
  if (end == std::string::npos) {
    if (buffer.size() > kMaxHead) {
      reject_http(client, "431 Request Header Fields Too Large");
    }
    return false;
  }
  const std::size_t head_size = end + kHeadEnd.size();
  if (head_size > kMaxHead) {
    reject_http(client, "431 Request Header Fields Too Large");
    return false;
  }
  const std::string_view head(buffer.data(), end + 2);  // every line ends with CR LF

  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  bool printable = !request_line.empty();
  for (unsigned char c : request_line) {
    printable = printable && c >= 0x20 && c <= 0x7E;
  }
  if (!printable || request_line.size() <= 4 || request_line.substr(0, 4) != "GET ") {
    reject_http(client, "400 Bad Request");
    return false;
  }
  const auto target_end = request_line.find(' ', 4);
  if (target_end == std::string_view::npos || request_line.substr(target_end) != " HTTP/1.1") {
    reject_http(client, "400 Bad Request");
    return false;
  }
  const std::string_view target = request_line.substr(4, target_end - 4);
  if (target != "/ws" && target.substr(0, 4) != "/ws?") {
    reject_http(client, "404 Not Found");
    return false;
  }

  std::map<std::string, std::string> headers;
  std::size_t line_count = 0;
  std::size_t position = line_end + 2;
  while (position < head.size()) {
    const auto next = head.find("\r\n", position);
    const std::string_view line = head.substr(position, next - position);
    position = next + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || ++line_count > kMaxHeaderLines) {
      reject_http(client, "400 Bad Request");
      return false;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    bool valid_name = true;
    for (unsigned char c : name) {
      valid_name = valid_name && token_char(c);
    }
    if (!valid_name || !valid_value(value)) {
      reject_http(client, "400 Bad Request");
      return false;
    }
    std::string key(name);
    for (char& c : key) {
      c = lower(c);
    }
    std::string trimmed = trim(value);
    const auto [stored, inserted] = headers.try_emplace(key, trimmed);
    if (!inserted) {
      if (key != "connection" && key != "upgrade" && key != "sec-websocket-protocol" &&
          key != "sec-websocket-extensions") {
        reject_http(client, "400 Bad Request");
        return false;
      }
      stored->second += ',';
      stored->second += trimmed;
    }
  }

  const auto value_of = [&headers](const std::string& name) -> const std::string* {
    const auto found = headers.find(name);
    return found == headers.end() ? nullptr : &found->second;
  };
  const std::string* version = value_of("sec-websocket-version");
  if (version == nullptr || *version != "13") {
    reject_http(client, "426 Upgrade Required");
    return false;
  }
  const std::string* host = value_of("host");
  const std::string* upgrade = value_of("upgrade");
  const std::string* connection = value_of("connection");
  const std::string* key = value_of("sec-websocket-key");
  const std::string* content_length = value_of("content-length");
  if (host == nullptr || host->empty() || upgrade == nullptr || !has_token(*upgrade, "websocket") ||
      connection == nullptr || !has_token(*connection, "upgrade") || key == nullptr || !valid_key(*key) ||
      value_of("transfer-encoding") != nullptr || (content_length != nullptr && *content_length != "0")) {
    reject_http(client, "400 Bad Request");
    return false;
  }

  if (!make_waiting_room(true, client.driver_user)) {
    // Every place of the waiting room is held by a connection being
    // checked: the request is answered once one comes free
    // (waiting_handshakes), and nothing more is read until then.
    client.handshake_waiting = true;
    return false;
  }
  client.handshake_waiting = false;
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  reply += accept_key(*key);
  reply += "\r\n\r\n";
  client.upgrade_reply_pending = true;
  enqueue(client, std::move(reply), kWebSocketQueueLimit);
  const std::string* origin = value_of("origin");
  WebSocketEvent event;
  event.kind = WebSocketEvent::Kind::opened;
  event.client_id = client.id;
  event.origin = origin == nullptr ? std::string() : *origin;
  event.driver_user = client.driver_user;
  client.receive_buffer.erase(0, head_size);
  client.open = true;
  client.opened_at = clock.now();
  events.push_back(std::move(event));
  return true;
}

void WebSocketServer::Impl::reject_http(Client& client, std::string_view status) {
  client.closing = true;
  client.stop_reading = true;
  client.close_timer_armed = true;
  client.closing_since = clock.now();
  std::string reply = "HTTP/1.1 ";
  reply += status;
  reply += "\r\nConnection: close\r\nContent-Length: 0\r\n";
  if (status.substr(0, 3) == "426") {
    reply += "Sec-WebSocket-Version: 13\r\n";
  }
  reply += "\r\n";
  enqueue(client, std::move(reply), kWebSocketQueueLimit);
  client.receive_buffer.clear();
}

}  // namespace plintera::driver
