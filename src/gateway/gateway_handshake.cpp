// The authentication handshake of every browser client, the queue of frames
// received while its token is checked, the routing of authenticated frames
// and the registration of a machine user.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"
#include "gcode/fingerprint.h"
#include "service/auth_token.h"

namespace plintera::driver {

namespace {

using Impl = DriverWebSocketGateway::Impl;
using Kind = WebSocketEvent::Kind;

constexpr auto kAuthenticationTimeout = std::chrono::nanoseconds(15'000'000'000);

// The token of a well-formed authentication message; nullopt for an object
// whose "type" is not "auth". Throws for everything malformed.
std::optional<std::string> authentication_token(const ParsedRequest& parsed) {
  const nlohmann::json& message = parsed.value;
  if (!parsed.refusal.empty() || !message.is_object())
    throw std::invalid_argument("Invalid authentication request");
  std::string type;
  if (const auto it = message.find("type"); it != message.end()) {
    if (!it->is_string()) throw std::invalid_argument("Invalid authentication request");
    type = it->get<std::string>();
  }
  if (type != "auth") return std::nullopt;
  std::string token = api::text(message, "token");
  if (!valid_auth_token(token)) throw std::invalid_argument("Invalid authentication request");
  return token;
}

}  // namespace

void Impl::handle(WebSocketEvent& event, TimePoint now) {
  if (stopped) return;
  const std::uint64_t client = event.client_id;
  switch (event.kind) {
    case Kind::opened: {
      if (sessions.size() >= kMaxSessions || sessions.count(client)) {
        close(client, "Session capacity reached");
        return;
      }
      Session& session = sessions[client];
      session.opened_at = now;
      session.last_receive = now;
      if (classify_auth_origin(event.origin) == kOriginRefused) {
        close(client, "Unsupported authentication origin");
        return;
      }
      session.origin = event.origin;
      session.driver_user = event.driver_user;
      send(client, api::response("success", "APP_VERSION", "20000002", nlohmann::json{{"version", version}}));
      return;
    }
    case Kind::closed:
      auth.cancel(client);
      closed.insert(client);
      return;
    case Kind::text:
    case Kind::binary:
    case Kind::progress:
    case Kind::refused:
      break;
  }
  const auto found = sessions.find(client);
  if (found == sessions.end()) return;
  Session& session = found->second;
  session.ping_outstanding = false;
  session.missed_pings = 0;
  session.last_receive = now;
  if (event.kind == Kind::progress) return;
  if (event.kind == Kind::refused) {
    // The page sent a message the receive memory could not take beside
    // other clients' messages: it hears so and stays open.
    error(client, "OTHER", "20010001", event.payload);
    return;
  }

  if (event.kind == Kind::text) {
    if (event.payload == "ping") {
      send_raw(client, "pong");
      return;
    }
    if (event.payload == "pong") return;
  }
  if (session.authenticated) {
    business(event, now);
    return;
  }
  if (session.auth_pending) {
    if (session.queued.size() >= kMaxQueuedFrames ||
        kMaxQueuedBytes - session.queued_bytes < event.payload.size()) {
      error(client, "OTHER", "20020003", "Authentication queue capacity reached");
      close(client, "Authentication queue overflow");
      return;
    }
    session.queued_bytes += event.payload.size();
    session.queued.push_back(std::move(event));
    return;
  }
  if (event.kind == Kind::text) {
    std::optional<std::string> token;
    try {
      if (event.payload.size() > kMaxSignInBytes)
        throw std::invalid_argument("Invalid authentication request");
      const ParsedRequest parsed = parse_request_text(event.payload);
      if (parsed.value.is_object() && callbacks.request_parsed)
        callbacks.request_parsed(client, parsed.value);
      token = authentication_token(parsed);
    } catch (const std::exception&) {
      error(client, "OTHER", "20020002", "Invalid authentication request");
      close(client, "Authentication rejected");
      return;
    }
    if (token) {
      session.token = std::move(*token);
      const std::string scope = std::string(kScopePrefix) + fingerprint_job(session.token);
      if (owner_slot_taken(client) && !owner_session(scope, "") && other_user_token(client, scope)) {
        // The token of another user's open page, whose pages already hold
        // every slot but the owner's: refused without a check, so its
        // retries never keep the owner's connection waiting.
        close(client, "Session capacity reached");
        return;
      }
      session.auth_pending = true;
      session.auth_started = now;
      const AuthCheckPlace place = check_place(session.token, session.driver_user);
      session.auth_kept = place == AuthCheckPlace::owner;
      session.auth_account = place == AuthCheckPlace::account;
      session.auth_waiting = true;
      if (session.auth_kept) {
        start_check(client, session);
      } else {
        start_waiting_checks();
      }
      return;
    }
  }
  error(client, "OTHER", "20020001", "Authenticate before sending commands or files");
  close(client, "Authentication required");
}

void Impl::authenticating(std::uint64_t client) {
  if (outbound.authenticating) outbound.authenticating(client);
}

AuthCheckPlace Impl::check_place(const std::string& token, bool driver_user) const {
  const auto held = credentials.find(owner);
  const bool owned = !owner.empty() && held != credentials.end();
  if (owned && owner_session(std::string(kScopePrefix) + fingerprint_job(token), "")) {
    return AuthCheckPlace::owner;
  }
  if (!driver_user) return AuthCheckPlace::shared;
  if (!owned) return AuthCheckPlace::owner;
  // Only a token whose claims and the owner's registered token's both name
  // an account, and not the same one, is known before its check not to be
  // the owner's.
  const std::string& account = held->second.token_account;
  const std::string identity = accepted_token_identity(token);
  return account.empty() || identity.empty() || identity == account ? AuthCheckPlace::account
                                                                    : AuthCheckPlace::shared;
}

AuthCheckPlace Impl::place_of(const Session& session) {
  return session.auth_kept      ? AuthCheckPlace::owner
         : session.auth_account ? AuthCheckPlace::account
                                : AuthCheckPlace::shared;
}

void Impl::start_check(std::uint64_t client, Session& session) {
  session.auth_waiting = false;
  session.auth_submitted = auth.submit(client, session.token, session.origin, place_of(session));
  if (!session.auth_held) authenticating(client);
  session.auth_held = true;
}

void Impl::start_waiting_checks() {
  for (;;) {
    std::size_t shared = 0;   // started shared checks
    std::size_t account = 0;  // started checks of tokens naming the owner's account
    for (const auto& [id, session] : sessions) {
      if (!session.auth_pending || closed.count(id) || session.auth_waiting) continue;
      shared += place_of(session) == AuthCheckPlace::shared ? 1 : 0;
      account += session.auth_account ? 1 : 0;
    }
    std::uint64_t next = 0;  // the waiting check that may start whose message came first
    for (const auto& [id, session] : sessions) {
      if (!session.auth_pending || closed.count(id) || !session.auth_waiting) continue;
      const bool may_start = session.auth_account ? account == 0 : shared + 1 < kAuthChecksAtOnce;
      if (may_start && (next == 0 || session.auth_started < sessions.at(next).auth_started)) next = id;
    }
    if (next == 0) break;
    start_check(next, sessions.at(next));
  }
  // Waiting checks whose places are held, and the started ones, not kept:
  // of all local users, and of the others.
  constexpr std::size_t kHeldChecks = kWebSocketWaitingRoom - kWebSocketMaxClients;
  constexpr std::size_t kOtherUsersHeldChecks =
      kWebSocketWaitingRoom - kWebSocketDriverUserWaitingPlaces - kWebSocketMaxClients;
  std::size_t held = 0;
  std::size_t others_held = 0;
  std::vector<std::pair<TimePoint, std::uint64_t>> unheld;
  for (const auto& [id, session] : sessions) {
    if (!session.auth_pending || session.auth_kept || closed.count(id)) continue;
    if (session.auth_held) {
      ++held;
      others_held += session.driver_user ? 0 : 1;
    } else {
      unheld.emplace_back(session.auth_started, id);
    }
  }
  std::sort(unheld.begin(), unheld.end());
  for (const auto& [started, id] : unheld) {
    if (held >= kHeldChecks) return;
    Session& session = sessions.at(id);
    if (!session.driver_user && others_held >= kOtherUsersHeldChecks) continue;
    session.auth_held = true;
    authenticating(id);
    ++held;
    others_held += session.driver_user ? 0 : 1;
  }
}

void Impl::business(WebSocketEvent& event, TimePoint now) {
  take_message(event, now);
}

void Impl::complete_authentication(const std::vector<RemoteAuthResult>& results, TimePoint now) {
  for (const auto& result : results) {
    if (sessions.empty()) return;
    const std::uint64_t client = result.client_id;
    const auto found = sessions.find(client);
    if (found == sessions.end() || !found->second.auth_pending || closed.count(client)) continue;
    Session& session = found->second;
    session.auth_pending = false;
    if (!result.accepted) {
      error(client, "OTHER", "20020003", "Authentication failed");
      close(client, "Authentication rejected");
      continue;
    }
    if (!result.user_id.empty()) {
      session.account_key = fingerprint_job(session.origin + "\n" + result.user_id);
      // A user id the account service named itself (not the identity text
      // read from the token) is the only one this session may register.
      if (result.user_id != accepted_token_identity(session.token)) session.account_user = result.user_id;
    }
    session.scope = std::string(kScopePrefix) + fingerprint_job(session.token);
    if (slots_full(client) ||
        (owner_slot_taken(client) && !owner_session(session.scope, session.account_key))) {
      // The last two slots stay the owner's, so a page that can stop the
      // machine always gets in, within one token check, beside the owner's
      // page still open. Once every slot is held the owner's page is
      // refused too: the owner holds two of them, and no other user's page
      // is closed to make room.
      close(client, "Session capacity reached");
      continue;
    }
    session.authenticated = true;
    admit(client);
    orphaned_scopes.erase(session.scope);
    send(client, api::response("success", "OTHER", "20000001", nullptr));
    std::deque<WebSocketEvent> replay = std::move(session.queued);
    session.queued.clear();
    session.queued_bytes = 0;
    for (auto& event : replay) {
      if (closed.count(client)) break;
      business(event, now);
    }
    if (!closed.count(client) && sessions.at(client).user_id.empty()) {
      replay_generation(client, sessions.at(client).scope);
    }
  }
}

void Impl::authentication_step(std::uint64_t client, Session& session, TimePoint now) {
  if (closed.count(client)) return;
  if (!session.authenticated && !session.auth_pending) {
    // Answering the heartbeat does not keep a connection slot: anyone who
    // can reach the port can open one.
    if (now - session.opened_at > kAuthenticationTimeout) {
      error(client, "OTHER", "20020001", "Authenticate before sending commands or files");
      close(client, "Authentication required");
    }
    return;
  }
  if (!session.auth_pending) return;
  if (!session.auth_submitted && !session.auth_waiting)
    session.auth_submitted = auth.submit(client, session.token, session.origin, place_of(session));
  if (now - session.auth_started > kAuthenticationTimeout) {
    error(client, "OTHER", "20020003", "Authentication timed out");
    close(client, "Authentication timeout");
  }
}

bool Impl::owner_session(const std::string& scope, const std::string& account_key) const {
  const auto held = credentials.find(owner);
  if (owner.empty() || held == credentials.end()) return false;
  const UserCredential& credential = held->second;
  return scope == std::string(kScopePrefix) + credential.token_digest ||
         (!account_key.empty() && account_key == credential.account_key);
}

bool Impl::owner_slot_taken(std::uint64_t client) const {
  if (owner.empty()) return false;
  std::size_t others = 0;
  for (const auto& [id, session] : sessions) {
    if (id != client && session.authenticated && !closed.count(id) &&
        !owner_session(session.scope, session.account_key)) {
      ++others;
    }
  }
  return others + kOwnerSlots >= kWebSocketMaxClients;
}

bool Impl::slots_full(std::uint64_t client) const {
  std::size_t held = 0;
  for (const auto& [id, session] : sessions) {
    if (id != client && session.authenticated && !closed.count(id)) ++held;
  }
  return held >= kWebSocketMaxClients;
}

bool Impl::other_user_token(std::uint64_t client, const std::string& scope) const {
  for (const auto& [id, session] : sessions) {
    if (id != client && session.authenticated && !closed.count(id) && session.scope == scope) return true;
  }
  return false;
}

void Impl::check_user_id(const Session& session, const std::string& user_id) const {
  // Without the account service's own user id a session could register
  // (and so take over the machine and the jobs of) any user id not yet
  // bound to another token.
  if (user_id.empty() || user_id.size() > kMaxUserIdBytes || user_id.starts_with(kScopePrefix) ||
      (!session.account_user.empty() && user_id != session.account_user)) {
    throw std::invalid_argument("Invalid or reserved userId");
  }
}

void Impl::check_user_binding(const Session& session, const std::string& user_id) const {
  const std::string digest = fingerprint_job(session.token);
  const std::string& key = session.account_key;
  const bool changes_user = !session.user_id.empty() && session.user_id != user_id;
  const auto held = credentials.find(user_id);
  if (held != credentials.end()) {
    if (held->second.token_digest != digest &&
        (key.empty() || held->second.account_key.empty() || key != held->second.account_key)) {
      throw std::logic_error("UserId already belongs to a different authenticated token");
    }
    if (changes_user) throw std::logic_error("A registered connection cannot change userId");
  } else {
    // Once its registration is forgotten, an id an account registered is
    // still that account's: a token the account service names no user for
    // would otherwise take it, and the account's job with it.
    const auto kept = account_users.find(user_id);
    if (kept != account_users.end() && kept->second.account_key != key) {
      throw std::logic_error("UserId already belongs to a different authenticated token");
    }
    if (changes_user) throw std::logic_error("A registered connection cannot change userId");
    if (credentials.size() >= kMaxCredentials) throw std::logic_error("User registration capacity reached");
  }
  if (held == credentials.end() || held->second.token_digest != digest) {
    std::size_t of_token = 0;
    for (const auto& [user, credential] : credentials) of_token += credential.token_digest == digest ? 1 : 0;
    if (of_token >= kMaxCredentialsPerToken) throw std::logic_error("User registration capacity reached");
  }
}

void Impl::bind_machine_user(Session& session, const std::string& user_id) {
  check_user_id(session, user_id);
  forget_idle_credentials();
  check_user_binding(session, user_id);
  credentials[user_id] = UserCredential{fingerprint_job(session.token), session.account_key,
                                        accepted_token_identity(session.token)};
  remember_account_user(session, user_id);
  session.user_id = user_id;
}

void Impl::remember_account_user(const Session& session, const std::string& user_id) {
  // One token keyed by its claims could otherwise fill the memory with ids
  // of its choosing, and keep another account's id it took first.
  if (session.account_user != user_id) return;
  const std::string& account_key = session.account_key;
  if (const auto kept = account_users.find(user_id); kept != account_users.end()) {
    // The same token from another Origin re-registers the id under another
    // key; the id stays the first account's.
    if (kept->second.account_key != account_key) return;
    account_user_order.erase(kept->second.registered);
    kept->second.registered = ++account_user_clock;
    account_user_order.emplace(kept->second.registered, user_id);
    return;
  }
  if (account_users.size() >= kMaxAccountUserIds) {
    for (auto oldest = account_user_order.begin(); oldest != account_user_order.end(); ++oldest) {
      if (credentials.count(oldest->second)) continue;
      account_users.erase(oldest->second);
      account_user_order.erase(oldest);
      break;
    }
  }
  account_users.emplace(user_id, AccountUser{account_key, ++account_user_clock});
  account_user_order.emplace(account_user_clock, user_id);
}

bool Impl::mqtt_user_allowed(std::uint64_t client, const std::string& user_id) {
  const auto found = sessions.find(client);
  if (found == sessions.end()) return false;
  try {
    check_user_id(found->second, user_id);
    forget_idle_credentials();
    check_user_binding(found->second, user_id);
  } catch (const std::exception& e) {
    error(client, "DEVICE_REGISTER_USER_INFO", "21010001", e.what());
    return false;
  }
  return true;
}

void Impl::register_machine_user(Session& session, const nlohmann::json& request) {
  if (api::number(request, "connectionType", 1, true) != 1) {
    throw std::invalid_argument("Only local serial connectionType 1 is implemented");
  }
  std::string user_id;
  const auto member = request.is_object() ? request.find("userId") : request.end();
  if (request.is_object() && member != request.end() && member->is_number_integer()) {
    user_id = member->dump();
  } else {
    user_id = api::text(request, "userId");
  }
  check_user_id(session, user_id);
  if (const auto token = request.find("userToken"); token != request.end() && !token->is_null()) {
    if (api::text(request, "userToken") != session.token) {
      throw std::invalid_argument("Registered token differs from authenticated token");
    }
  }
  bind_machine_user(session, user_id);
}

void Impl::forget_idle_credentials() {
  std::set<std::string> present;  // the scopes, one per token, of the open sessions
  for (const auto& [client, session] : sessions) {
    if (session.authenticated && !closed.count(client)) present.insert(session.scope);
  }
  for (auto entry = credentials.begin(); entry != credentials.end();) {
    const std::string scope = std::string(kScopePrefix) + entry->second.token_digest;
    if (present.count(scope) || user_holds_work(entry->first) || checkpoint_held_by(scope)) {
      ++entry;
    } else {
      entry = credentials.erase(entry);
    }
  }
}

void Impl::register_user_action(std::uint64_t client, const nlohmann::json& request, TimePoint now) {
  Session& session = sessions.at(client);
  register_machine_user(session, request);
  send(client, api::response("success", "DEVICE_REGISTER_USER_INFO", "21000001", nullptr));
  if (callbacks.connected() && controller.snapshot().status) {
    send(client, api::response("event", "DEVICE_STATUS_CHANGE", "22050003", status_data()));
  }
  if (job && job->owner == session.user_id) {
    if (!job->cancel_requested) {
      send(client, api::response("progress", "CARVE_PROGRESS", "23340001", progress_data(now)));
    } else if (!job->cancel_result.is_null()) {
      send(client, job->cancel_result);
    }
    if (job->completed) {
      send(client, job_success_event(*job));
    } else if (!job->error.empty()) {
      send(client, job_failure_event(*job));
    }
  }
  replay_generation(client, toolpath_scope(client));
  tell_returning_owner(client, session);
}

}  // namespace plintera::driver
