// The two bundles of callables through which the browser gateway reaches the
// world: GatewayCallbacks (the machine's serial link, the service log and the
// screen download) and GatewayOutbound (frames and closes to one WebSocket
// client). The serve-mode host fills them over its own services; tests fill
// them with recorders. Every member runs on the thread that calls it (the
// service loop, except transfer_screen, which runs on the screen-transfer
// task) and lets the exceptions of the services it calls pass unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plintera::driver {

struct GatewayCallbacks {
  // The serial port names the platform lists.
  std::function<std::vector<std::string>()> list_ports;
  // Opens the machine's serial link; throws on a refused name or a port that
  // does not open.
  std::function<void(const std::string& port, std::uint32_t baud)> connect;
  // Closes the machine's serial link.
  std::function<void()> disconnect;
  // Whether the serial link is open.
  std::function<bool()> connected;
  // One service-log line. May be empty.
  std::function<void(const std::string& line)> log;
  // Each request text the gateway parsed into a JSON object, once, when it
  // is taken up. May be empty.
  std::function<void(std::uint64_t client, const nlohmann::json& request)> request_parsed;
  // Downloads a task file to the machine's screen over `port` (the shared
  // text when given, else the file at `path`), reporting percentages through
  // `progress`; returns the name the screen stored. May be empty.
  std::function<std::string(const std::string& port, const std::filesystem::path& path,
                            std::shared_ptr<const std::string> text, bool compress,
                            const std::function<void(int)>& progress)>
      transfer_screen;
};

struct GatewayOutbound {
  // One text frame; throws when the client cannot take it.
  std::function<void(std::uint64_t client, std::string_view text)> send_text;
  // Starts the closing handshake with `code` and `reason`.
  std::function<void(std::uint64_t client, std::uint16_t code, std::string_view reason)> close;
  // One binary frame. May be empty: every binary delivery then fails.
  std::function<void(std::uint64_t client, std::string_view bytes)> send_binary;
  // One binary frame of `head` followed by `body`, a text the gateway holds
  // and shares between requests and clients (a large reply is never
  // copied); the transport keeps a reference, and does not queue again a
  // frame the client has not read yet. May be empty: send_binary then takes
  // the bytes.
  std::function<void(std::uint64_t client, std::string_view head, std::shared_ptr<const std::string> body)>
      send_shared_binary;
  // Frames queued for `client` and not yet written to its socket. May be
  // empty: every client then counts as keeping up.
  std::function<std::size_t(std::uint64_t client)> backlog;
  // The client's token was accepted: the transport lifts the size limit it
  // keeps on frames from clients not yet authenticated. May be empty: every
  // client then stays under that limit.
  std::function<void(std::uint64_t client)> admit;
  // The client sent its token, which is being checked: the transport keeps
  // its connection when a new one needs room. May be empty.
  std::function<void(std::uint64_t client)> authenticating;
  // The client is (`owner`) or is no longer a page of the machine's owner:
  // the transport keeps room for the owner's largest message beside every
  // other client's. May be empty.
  std::function<void(std::uint64_t client, bool owner)> machine_owner;
};

}  // namespace plintera::driver
