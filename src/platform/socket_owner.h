// The lookup behind TcpConnection::peer_uid, in steps its tests can reach:
// the process keeps one diagnostics socket (socket_owner.cpp); a test passes
// its own, to leave answers in it that the lookup must not take for its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/unique_fd.h"

namespace plintera::platform::socket_owner {

// A non-blocking socket diagnostics netlink socket; invalid when the
// process has no descriptor for it or the interface is missing.
UniqueFd open_diagnostics();

// Sends the request for the peer's socket of the loopback connection
// `connection` (a connected TCP descriptor), numbered `sequence`. False
// when the connection has no loopback peer or the request did not go out.
bool ask(int diagnostics, int connection, std::uint32_t sequence);

// The user the diagnostics answer `answer` names for the request numbered
// `sequence` about `connection`; nothing when it answers another request
// (an earlier one's answer left in the socket), names another socket, or
// says the socket is gone or unknown.
std::optional<std::uint32_t> user_in_answer(std::string_view answer, int connection, std::uint32_t sequence);

// One whole lookup on `diagnostics`: answers left from earlier requests are
// read and dropped, the request goes out, and its answer, which the kernel
// gives within the send, is read at once without waiting.
std::optional<std::uint32_t> lookup(int diagnostics, int connection, std::uint32_t sequence);

}  // namespace plintera::platform::socket_owner
