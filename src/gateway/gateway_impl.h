// The whole state of DriverWebSocketGateway and the members of every facet
// of the browser API. Each facet lives in its own source file, named in the
// groups below; they all work on this one object, on the service loop's
// thread, without locks. The only value another thread touches is a running
// screen transfer's percentage.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "checkpoint/checkpoint_storage.h"
#include "gateway/batch_analysis.h"
#include "gateway/batch_merge.h"
#include "gateway/driver_websocket_gateway.h"
#include "gateway/file_worker.h"
#include "gateway/gateway_callbacks.h"
#include "gateway/request_parser.h"
#include "gateway/toolpath_input_frame.h"
#include "gcode/time_worker.h"
#include "machine/machine_controller.h"
#include "machine/nano_machine_controls.h"
#include "screen_link/gcode_upload.h"
#include "screen_link/mqtt_machine_gateway.h"
#include "service/remote_auth_service.h"
#include "service/websocket_server.h"
#include "toolpath/toolpath_service.h"

namespace plintera::driver {

// The checkpoint service; the gateway holds it through a pointer, so its
// header is needed only where it is used.
class JavaCheckpointService;

// Compact JSON with object members in lexicographic order; invalid UTF-8
// inside strings becomes U+FFFD instead of failing. Every outgoing message
// is serialised this way.
std::string serialize_message(const nlohmann::json& message);

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF,
// and no NUL byte. The empty text is valid.
bool valid_utf8(std::string_view bytes) noexcept;

// Makes sure `folder` is the driver's private task folder (created 0700 when
// missing, a real folder owned by the effective user, group and other bits
// removed) and creates the new file `name` in it with mode 0600, refusing an
// existing name and never following a symlink. Returns the file's path.
// Throws std::runtime_error or std::system_error.
std::filesystem::path write_task_file(const std::filesystem::path& folder, const std::string& name,
                                      std::string_view bytes);

// The browser's text for a failure of write_task_file while a generated
// output is saved: "Generated task path already exists", "Cannot create
// generated task file" when the file could not be created, "Cannot save
// generated task file" when writing or closing it failed.
const char* generated_file_failure(const std::system_error& failure);

struct DriverWebSocketGateway::Impl {
  using TimePoint = DriverWebSocketGateway::TimePoint;

  // Limits of sessions and of what a client may make the gateway hold. A
  // session for every connection the transport holds open: the signed-in
  // ones and those in its waiting room, so no connection it opened is
  // refused here for another's.
  static constexpr std::size_t kMaxSessions = kWebSocketMaxClients + kWebSocketWaitingRoom;
  // Session slots other users' pages leave to the machine owner: its page
  // and one more, so the owner's second tab, or a reload whose new page
  // comes before the old one has gone, always finds a slot.
  static constexpr std::size_t kOwnerSlots = 2;
  static constexpr std::size_t kMaxQueuedFrames = 32;
  static constexpr std::uint64_t kMaxQueuedBytes = 1'048'576;
  // The longest sign-in text read: a token has at most 8 KiB, 48 KiB when
  // written as escapes. A longer text before sign-in is refused unparsed,
  // so a connection that never signs in costs the loop a bounded parse.
  static constexpr std::size_t kMaxSignInBytes = 64 * 1024;
  static constexpr std::size_t kMaxCredentials = 64;
  // Registered user ids one token may hold at once. A browser login's tabs
  // register one user id; a few more cover switching accounts in the page
  // without a new token, and no token can take the whole table.
  static constexpr std::size_t kMaxCredentialsPerToken = 4;
  // User ids kept for the accounts that registered them (account_users),
  // apart from the registrations: far more accounts than a desktop machine
  // meets while the driver runs, and always more than kMaxCredentials.
  static constexpr std::size_t kMaxAccountUserIds = 1024;
  static constexpr std::size_t kMaxUserIdBytes = 128;
  static constexpr std::size_t kMaxClientRefBytes = 256;
  static constexpr std::string_view kScopePrefix = "@plintera/token/";
  static constexpr std::size_t kMaxCommands = 1024;  // echo queue; the oldest entry is dropped
  // A client with this many frames still queued is behind: it gets no
  // further command echoes, running progress or screen bridge events, and
  // of the screen device's status only the newest, until it has caught up.
  // Echoes come two per streamed line, progress nearly every tick, bridge
  // event and status two per device message (a broker delivers a kept
  // backlog at once), and they would otherwise fill the server's per-client
  // queue (255 frames), which closes the tab.
  static constexpr std::size_t kEchoBacklogFrames = 128;
  static constexpr std::uint64_t kMaxUploadBytes = 104'857'600;  // G-code text of one task file

  // ---- Records ---------------------------------------------------------

  // One opened WebSocket client, from its "opened" event until pruning.
  struct Session {
    nlohmann::json resume_checkpoint;  // armed by "recoverCheckpoint"; null when none
    std::int32_t resume_line = 0;      // 1 or more: a resume is armed
    std::string origin;                // the accepted Origin header
    bool authenticated = false;
    bool auth_pending = false;    // an authentication message awaits its result
    bool auth_submitted = false;  // the account service took the pending check
    // The pending check waits unstarted for other checks to end (see
    // start_waiting_checks).
    bool auth_waiting = false;
    // The transport was told the connection is being checked, so it is
    // never pushed out: every started check, and waiting ones in the order
    // they came while the waiting room keeps places for newer connections.
    // Until then the transport may push the connection out, as one that has
    // handed over no token.
    bool auth_held = false;
    // The pending check may take the account service's worker and the
    // waiting-room place kept for the machine owner (see check_place).
    bool auth_kept = false;
    // The page is of the local user the driver runs as and its token may be
    // of the machine owner's account: its check takes the worker kept for
    // such sign-ins, one at a time (see check_place).
    bool auth_account = false;
    // The connection comes from the local user the driver runs as (the
    // transport's `opened` event); false for another local user's and where
    // its user is unknown. It decides only where the sign-in waits and is
    // checked, never who the machine's owner is.
    bool driver_user = false;
    bool connect_pending = false;  // a "connect" answer waits for the first fresh status
    std::string token;
    std::string account_key;            // fingerprint of origin + "\n" + the account's user id
    std::string account_user;           // the user id the account service named; empty when none
    std::string user_id;                // registered user; empty: not registered
    std::int32_t connection_type = 1;   // 1 serial, 2 CNC TCP, 3 MQTT
    std::string scope;                  // kScopePrefix + fingerprint of the token
    std::deque<WebSocketEvent> queued;  // frames received while authentication is pending
    std::uint64_t queued_bytes = 0;
    TimePoint auth_started{};
    TimePoint opened_at{};  // the authentication message is due 15 s after it
    TimePoint last_receive{};
    TimePoint last_ping{};
    bool ping_outstanding = false;
    std::uint32_t missed_pings = 0;
  };

  // One registered user id, bound to the token (and account) that registered it.
  struct UserCredential {
    std::string token_digest;
    std::string account_key;
    // The account the registering token names in its own claims
    // (accepted_token_identity); empty when it names none. A new token of
    // the same account names the same before its check, so the machine
    // owner's next login is known by it (see check_place).
    std::string token_account;
  };

  // A machine line reported as sent and not yet matched with its reply.
  struct Command {
    std::uint64_t id = 0;
    std::string text;
    TimePoint sent_at{};
    std::int64_t sent_unix_ms = 0;
    std::int32_t line = -1;
  };

  // The tracked machining job; it stays after it ended until the next carve.
  struct Job {
    std::string owner;
    std::string task_id;
    std::string file_type;
    std::string file_name;
    TimePoint started_at{};
    bool running = false;
    bool cancel_requested = false;
    bool completed = false;
    std::string error;
    nlohmann::json final_progress;
    nlohmann::json cancel_result;
    std::shared_ptr<GcodeTimeTask> time_estimate;
    nlohmann::json checkpoint;
    std::string executed_file_type;
    std::string source;
    std::string client_ref;
  };

  // The unlock (or soft reset) a user started and the clients awaiting it.
  struct PendingUnlock {
    std::string user;
    std::set<std::uint64_t> clients;
    std::int32_t last_phase = 0;
  };

  // The "home" requests of a user that wait for the firmware's reply to "$H".
  struct PendingHome {
    std::string user;
    std::set<std::uint64_t> clients;
  };

  // One task file of a scope.
  struct File {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::shared_ptr<FileLease> lease;
    std::string file_type = "gcode";
    // The text of a generated, merged or restored file, which goes back to
    // the browser; empty for an upload, whose text only its file holds.
    // Shared, so that a reply carrying it references it instead of copying.
    const std::string& text() const { return body ? *body : empty_text(); }
    void set_text(std::string text) { body = std::make_shared<const std::string>(std::move(text)); }
    std::shared_ptr<const std::string> body;
    std::shared_ptr<GcodeTimeTask> time_estimate;
    // The upload as received, for a transfer to the machine's screen, where
    // compaction changed more than its last line feed; where it took only
    // that, `screen_line_feed` says so and the screen's text is the file's
    // bytes and a line feed, read when a transfer starts.
    std::shared_ptr<const std::string> screen_text;
    bool screen_line_feed = false;
    std::string source = "upload";

    static const std::string& empty_text() {
      static const std::string empty;
      return empty;
    }
  };

  // Bytes of a toolpath input as they came: `frame` from `offset` on. The
  // frame is never changed, so the file worker may read it while the loop
  // holds it.
  struct InputPiece {
    std::shared_ptr<const std::string> frame;
    std::size_t offset = 0;
    std::string_view bytes() const { return std::string_view(*frame).substr(offset); }
  };

  // A chunked toolpath input being received; at most one per scope.
  struct Assembly {
    std::int32_t kind = 0;
    std::string file_id;
    nlohmann::json config;
    std::uint64_t total_chunks = 0;
    std::uint64_t received_bytes = 0;
    // The chunks by index, each kept as the frame it came in: the loop only
    // moves frames, and the file worker joins them once all are in.
    std::map<std::uint64_t, InputPiece> chunks;
    std::size_t chunk_count() const { return chunks.size(); }
    TimePoint last_activity{};
    std::string trace_id;
    TimePoint upload_start{};
  };

  // The toolpath generation of a scope.
  struct Generation {
    std::uint64_t id = 0;
    std::string trace_id;
    nlohmann::json queue = nlohmann::json::object();
    std::string message;
    nlohmann::json trace;
    std::string kind;
    std::string file_id;
    nlohmann::json config = nlohmann::json::object();
    nlohmann::json laser_summary;  // read on the file worker before the generation began
    bool running = false;
    bool submitted = false;
    bool cancelling = false;
    std::uint64_t input_bytes = 0;
    double progress = 0;
    std::string error;
    TimePoint started{};
    std::optional<ToolpathRequest> pending_request;
    std::vector<std::pair<std::int32_t, std::string>> outputs;
  };

  // A running transfer of a job file to the machine's screen. The worker
  // thread writes only `percent` and fulfils `result`; the loop reads both.
  struct ScreenTransfer {
    std::string task_id;
    std::string user_id;
    std::atomic<std::int32_t> percent{0};
    std::int32_t reported_percent = -1;
    std::future<std::string> result;  // the stored file name, or the failure
    std::thread worker;

    ScreenTransfer() = default;
    ScreenTransfer(const ScreenTransfer&) = delete;
    ScreenTransfer& operator=(const ScreenTransfer&) = delete;
    ~ScreenTransfer() {
      if (worker.joinable()) worker.join();
    }
  };

  // ---- State -------------------------------------------------------------

  GatewayOutbound outbound;
  MachineController& controller;
  NanoMachineControls machine_controls;
  std::optional<std::filesystem::path> loaded_program;
  RemoteAuthService& auth;
  ToolpathService* toolpath = nullptr;
  // Made at construction when both an MQTT transport and an uploader exist.
  std::unique_ptr<MqttMachineGateway> mqtt;
  std::unique_ptr<GcodeTimeWorker> time_worker;  // never made in serve mode
  GatewayCallbacks callbacks;
  std::string version;
  std::string instance_id;  // 24 lower-case hexadecimal characters
  std::filesystem::path task_folder;
  std::filesystem::path checkpoint_file;

  std::map<std::uint64_t, Session> sessions;
  // Batch state of the batch actions, per scope: the projects (batch id ->
  // files in upload order), the current batch id and the batch id of the
  // merged task file. `batch_bytes` is the text held by every stored batch
  // file of every scope, kept within kMaxBatchBytes. A project is shared
  // with the merge that reads it on the file worker; jobs of one scope run
  // one at a time, so nothing changes a project while a merge reads it.
  std::map<std::string, std::map<std::string, std::shared_ptr<batch::Project>>> batch_projects;
  std::map<std::string, std::string> batch_current;
  std::map<std::string, std::string> batch_merged;
  std::uint64_t batch_bytes = 0;
  // Work over whole files and inputs (batch analyses and merges, task-file
  // uploads, the programs a carve or frame loads, toolpath inputs and
  // results), one job at a time per scope, off the loop.
  FileWorker batch_work;
  // The loop time of the tick whose poll runs the finish steps.
  TimePoint work_now{};
  // Where the program a carve or frame loads halts, as the upload numbers
  // its lines: read with the program on the file worker, so a refusal never
  // reads the file on the loop.
  struct ProgramHalt {
    std::filesystem::path path;
    std::int32_t index = -1;  // CncController::HaltingLine; -1 none
    std::size_t number = 0;   // its line in the upload; 0 unknown
    std::string text;
  };
  ProgramHalt loaded_halt;
  // What had happened to the machine when a request was asked: the stops
  // the controller counted (a soft reset or cancel gone out, a firmware
  // restart, a new link) and the machine requests the dispatch took (the
  // owner's controls, connects and disconnects). Every step that continues
  // a request later (after file work, after a checkpoint operation) starts
  // nothing on the machine once either moved on: what came later is not
  // undone by an older request (see machine_stamp, overtaken).
  struct MachineStamp {
    std::uint64_t stops = 0;
    std::uint64_t requests = 0;
    std::uint64_t owner_stops = 0;
  };
  // A carve or frame asked again by the finish step of the file work it
  // waited for: the machine's stamp when it was first asked, and the
  // program read for it.
  struct AskedAgain {
    MachineStamp asked;
    std::filesystem::path path;
    std::shared_ptr<CncController::ReadProgram> program;
    ProgramHalt halt;
  };
  std::optional<AskedAgain> asked_again;
  // Carves and frames that wait for the file worker: each moves the
  // machine once asked again, unless a stop of its owner came first.
  std::size_t machine_waits = 0;
  // Machine controls and connection changes the dispatch took.
  std::uint64_t machine_requests = 0;
  // The stop controls of the machine's owner the dispatch took (counted in
  // machine_requests too): an operation or request they ended is answered
  // as stopped by its owner, not as a failure of the controller.
  std::uint64_t owner_stops = 0;
  // (Task files) Task-file changes of each scope, stamped in the order of the requests
  // that made them: a merge finishing after a newer request changed the
  // scope's task files does not replace them. Forgotten whenever no batch
  // work is pending, since only pending merges compare with it.
  std::uint64_t file_change_clock = 0;
  std::map<std::string, std::uint64_t> files_changed_at;
  std::map<std::string, TimePoint> orphaned_scopes;
  std::set<std::uint64_t> closed;
  std::map<std::string, UserCredential> credentials;
  // The account (its key) of each user id the account service named as the
  // registering session's user, kept after the id's registration is
  // forgotten: only the same account registers the id again (see
  // check_user_binding, remember_account_user).
  struct AccountUser {
    std::string account_key;
    std::uint64_t registered = 0;  // its key in account_user_order
  };
  std::map<std::string, AccountUser> account_users;
  std::map<std::uint64_t, std::string> account_user_order;  // user ids, the longest-registered first
  std::uint64_t account_user_clock = 0;
  std::map<std::string, std::map<std::string, File>> files;
  // Every task file this gateway wrote and has not yet removed, with the
  // lease its records share (see keep_task_file); `task_file_bytes` is the
  // size of them all, kept within kMaxTaskFileBytes.
  struct StoredTaskFile {
    std::shared_ptr<FileLease> lease;
    std::uint64_t size = 0;
  };
  std::map<std::filesystem::path, StoredTaskFile> task_files;
  std::uint64_t task_file_bytes = 0;
  std::map<std::string, std::string> active_file_types;
  std::map<std::string, Generation> generations;
  std::map<std::string, Assembly> assemblies;
  // Toolpath inputs asked per scope (a whole input, or the first chunk of
  // one): an input read on the file worker begins only while it is the
  // scope's newest and no cancel came after it was asked. Forgotten once no
  // input of the scope is read.
  struct ToolpathAsks {
    std::uint64_t latest = 0;             // the newest input's number
    std::uint64_t cancelled_through = 0;  // inputs up to this one were cancelled
    std::size_t reading = 0;              // inputs on the file worker
  };
  std::map<std::string, ToolpathAsks> toolpath_asks;
  // Bytes of toolpath inputs on the file worker; they count against the
  // process's input quota. Released on either thread.
  std::atomic<std::uint64_t> pending_toolpath_bytes{0};
  std::string owner;
  std::string model;
  std::unique_ptr<ScreenTransfer> screen_transfer;
  TimePoint screen_lock_until{};  // connect and diagnosis wait until then
  std::string connection_info;
  std::optional<Job> job;
  std::optional<std::string> cancel_id;
  std::string cancel_user;
  std::string cancel_task;
  // The firmware restart a pending cancel waits for: 0 not seen, 1 seen in
  // the current machine step (whose state was read before it), 2 seen earlier.
  int cancel_restart = 0;
  // The owner's pages were told that the machine rests in the hold of its
  // stored start-up lines; cleared once it no longer does.
  bool stored_lines_hold_told = false;
  std::deque<Command> commands;
  std::optional<PendingUnlock> pending_unlock;
  std::optional<PendingHome> pending_home;
  std::map<std::string, std::string> auxiliary_users;  // operation -> user id
  std::map<std::string, std::string> auxiliary_sent;   // operation -> last envelope text
  std::uint64_t task_counter = 0;
  // Machine-event bookkeeping.
  std::uint64_t command_counter = 0;
  TimePoint last_machine_tick{};
  TimePoint last_progress_at{};
  std::string last_progress_text;
  TimePoint last_pause_blocked_notice{};
  // Made on first use by the checkpoint actions.
  std::shared_ptr<JavaCheckpointService> checkpoint_service;
  // The running checkpoint action (or the carve that resumes one).
  std::uint64_t checkpoint_client = 0;
  std::string checkpoint_action;
  // The machine's stamp when the running checkpoint action began: a stop of
  // the owner's since then (stopped_by_owner) ended it.
  MachineStamp checkpoint_stamp;
  std::string checkpoint_scope;
  nlohmann::json checkpoint_loaded;
  std::int32_t checkpoint_resume_line = 0;
  TimePoint checkpoint_time{};
  std::string checkpoint_client_ref;
  // Checkpoint requests that write to the machine once their files are read
  // on the file worker (a restore, a recovery, a resume's move back to the
  // cut and its remainder): a cancel meanwhile cancels them.
  std::size_t checkpoint_reads = 0;
  // The machine's stamp when the carve of the running resume was asked.
  MachineStamp resume_asked;
  // The line of the running resume's remainder sent with its motion word
  // (its entry plan's restated line).
  MotionRestatement resume_restated;
  // The remainder of a resume whose machine stands at the cut is read on
  // the file worker: no job runs yet, and the spindle may turn.
  bool remainder_reading = false;
  // Since when a resume ended by a hold waits for the machine to rest
  // before the reset that ends it (see halt_resume_entry).
  std::optional<TimePoint> entry_halted_at;
  bool stopped = false;
  bool machine_link_open = false;
  // The owner's last tab left while work that ends by itself ran (see
  // work_outlives_owner): the machine is released once that work is over,
  // unless the owner comes back first.
  bool release_when_idle = false;
  // The spindle stop went out to the held job of an owner who left, or to a
  // job halted on an error reply; cleared once the job is no longer held.
  // One byte per hold: a second one would turn the spindle back on.
  bool held_spindle_stopped = false;
  // The flood and the mist toggles went out to a job halted on an error
  // reply; cleared once the job is no longer held. One byte each per hold:
  // a second one would turn the coolant back on.
  bool held_flood_stopped = false;
  bool held_mist_stopped = false;
  // The owner's next registered page is to hear that the spindle was stopped.
  bool held_spindle_notice = false;

  // ---- Gateway object, sessions and delivery (gateway_sessions.cpp) -----

  Impl(GatewayOutbound outbound, MachineController& controller, RemoteAuthService& auth,
       GatewayCallbacks callbacks, std::string version, std::filesystem::path task_folder,
       ToolpathService* toolpath, MqttTransport* mqtt, GcodeArtifactPublisher* publisher);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Outbound operations: never throw; a failed delivery closes the client
  // with 1011, cancels its token check and marks it closed.
  void send(std::uint64_t client, const nlohmann::json& message);
  void send_raw(std::uint64_t client, std::string_view text);
  void send_binary(std::uint64_t client, std::string_view bytes);
  // One binary frame of `head` followed by the file's text, which the
  // frame references instead of copying (File::body).
  void send_file(std::uint64_t client, std::string head, const File& file);
  // Runs `send` for a binary delivery; a delivery that throws or is not
  // configured (false) closes the client as send_binary does.
  void deliver_binary(std::uint64_t client, const std::function<bool()>& send);
  // Closes with 1008 and `reason`; the client receives nothing more.
  void close(std::uint64_t client, std::string_view reason);
  // Tells the transport the client is authenticated, so it takes the
  // client's large uploads.
  void admit(std::uint64_t client);
  // Tells the transport the client's token is being checked, so it keeps the
  // client's connection when a new one needs room.
  void authenticating(std::uint64_t client);
  // {"status":"error","type":type,"code":code,"data":{"message":message}}.
  void error(std::uint64_t client, std::string_view type, std::string_view code, std::string_view message);
  // To every authenticated, registered, non-MQTT session (of `user_id` when
  // it is not empty), serialised once. With `skip_behind` (command echoes
  // and running progress, which only inform or are replaced by the next),
  // a session whose client is kEchoBacklogFrames or more behind is passed
  // over.
  void publish(const nlohmann::json& message, const std::string& user_id, bool skip_behind = false);
  // Whether the client has kEchoBacklogFrames or more frames still queued.
  bool behind(std::uint64_t client) const;
  // Already serialised text to one client, with the delivery-failure rule.
  void deliver(std::uint64_t client, std::string_view text);
  // The request's optional "clientRef"; throws std::invalid_argument.
  std::string client_ref(const nlohmann::json& request) const;
  // The client's session when it registered a user; throws std::logic_error
  // "Register user info before accessing the machine", std::out_of_range.
  Session& registered(std::uint64_t client);
  // Whether `user_id` has an open, authenticated page.
  bool has_page(const std::string& user_id) const;
  // Tells the transport which open pages are the machine owner's (see
  // owner_session) when that changed since it was last told.
  void tell_machine_owners();
  std::set<std::uint64_t> owner_clients;  // the pages the transport was told are the owner's

  // ---- Handshake, registration, frame routing (gateway_handshake.cpp) ---

  void handle(WebSocketEvent& event, TimePoint now);
  // A text or binary frame of an authenticated session.
  void business(WebSocketEvent& event, TimePoint now);
  // The results of RemoteAuthService::poll, in order (run by the tick).
  void complete_authentication(const std::vector<RemoteAuthResult>& results, TimePoint now);
  // Resubmission of a check the account service did not take, the
  // 15-second time-out, and the close of a client that sent no
  // authentication message within 15 s of opening (run by the tick for each
  // session).
  void authentication_step(std::uint64_t client, Session& session, TimePoint now);
  // Where the check of `token` runs: the owner's place when it is the
  // owner's known credential, or when the connection comes from the local
  // user the driver runs as (`driver_user`) while the machine has no owner
  // (whoever signs in there may become it); the account place when such a
  // connection's token may be of the owner's account: its claims name that
  // account, or name none (an opaque token cannot be told apart before its
  // check). Any token can name an account, but no other local user can open
  // such a connection, so what another user sends never reaches those
  // places; else shared.
  AuthCheckPlace check_place(const std::string& token, bool driver_user) const;
  // The place of the session's pending check.
  static AuthCheckPlace place_of(const Session& session);
  // Starts the waiting checks in the order their authentication messages
  // came, each that another user's checks leave room for: checks not kept
  // hold at most all the account service's workers but one, so the owner's
  // known token always finds a worker and its check starts at once. Then
  // holds the waiting ones' places, in the same order, while checks not
  // kept hold no more of the transport's waiting room than it has places
  // beyond the session slots, and those of other local users no more of
  // the places they may take than those beyond the session slots: a page
  // that handed over its token keeps its turn against newer connections,
  // and the room always has places that newer connections of each class of
  // user may take (the driver's user's own places are never another's).
  void start_waiting_checks();
  // Hands the session's check to the account service and tells the
  // transport the connection is being checked (it is no longer pushed out).
  void start_check(std::uint64_t client, Session& session);
  // Whether a session of this token scope and account (empty when not yet
  // known) is the machine owner's: the token or account the owner
  // registered with.
  bool owner_session(const std::string& scope, const std::string& account_key) const;
  // Whether admitting a session of another user than the machine's owner
  // would leave the owner fewer than kOwnerSlots connection slots: other
  // users' authenticated sessions hold all slots but those (`client`, the
  // session being admitted, not counted).
  bool owner_slot_taken(std::uint64_t client) const;
  // Whether open authenticated sessions other than `client` hold every
  // session slot the transport has.
  bool slots_full(std::uint64_t client) const;
  // Whether another open authenticated session signed in with the token of
  // `scope`: the same user, known without a check.
  bool other_user_token(std::uint64_t client, const std::string& scope) const;
  // Checks and records the request's user id for the session; throws.
  void register_machine_user(Session& session, const nlohmann::json& request);
  // The binding of a user id to a session, the same on every route: the id
  // is well formed and, where the account service named the account's user,
  // is that user (check_user_id); it is held by no other token or account,
  // an id an account registered is taken again only by that account, and a
  // registered session keeps its id (check_user_binding). Each throws the
  // registration's refusal text.
  void check_user_id(const Session& session, const std::string& user_id) const;
  void check_user_binding(const Session& session, const std::string& user_id) const;
  // Both checks, then the id is bound to the session's token and account
  // and becomes the session's user; throws.
  void bind_machine_user(Session& session, const std::string& user_id);
  // Keeps `user_id`, which the session registered, as its account's when
  // the account service named that user for the session; an id stays the
  // account's that registered it first. A token the service accepted
  // without naming a user (key-less, or keyed by its own claims) registers
  // ids no check says are its account's, and keeps none. When
  // kMaxAccountUserIds are kept, the id registered longest ago whose
  // registration is forgotten (no page, no work, no checkpoint operation of
  // its user) makes room; `credentials` holds fewer ids, so one always does
  // and no account's registration is refused.
  void remember_account_user(const Session& session, const std::string& user_id);
  // The MQTT gateway's question before it records a registration: whether
  // the client may take `user_id`. When not, the client has the refusal
  // (DEVICE_REGISTER_USER_INFO, 21010001 and the text) and nothing is bound.
  bool mqtt_user_allowed(std::uint64_t client, const std::string& user_id);
  // Forgets each registration whose token has no open authenticated session
  // and whose user owns nothing (see user_holds_work, checkpoint_held_by):
  // its binding to the token protects nobody any more, and it would hold a
  // place in `credentials` until restart. The account of an id stays in
  // `account_users`. Run by prune and before a registration.
  void forget_idle_credentials();
  // The "registerUserInfo" action after dispatch's gates: registration, the
  // answer, the status event, the job replay and the generation replay.
  void register_user_action(std::uint64_t client, const nlohmann::json& request, TimePoint now);

  // ---- Timers, pruning and shut-down (gateway_timers.cpp) ----------------

  void tick(TimePoint now);
  void prune(TimePoint now);
  void shutdown(TimePoint now);
  // Whether the MQTT gateway has nothing to step until its transport queues
  // an event or its next deadline comes; true when there is none.
  bool mqtt_at_rest() const;
  // The earliest moment the tick has a time-out to run that no event brings
  // (an MQTT command's); nothing when none.
  std::optional<TimePoint> next_deadline() const;
  void tick_orphaned_scopes(TimePoint now);
  // Whether the scope has no open page and no grace for one to return: work
  // that would begin for it has nobody to answer or to cancel it.
  bool scope_abandoned(const std::string& scope) const;
  void tick_toolpath(TimePoint now);
  void tick_idle_uploads(TimePoint now);
  void tick_link_loss();
  void tick_sessions(TimePoint now);
  // Releases the connected machine: stops what moves, closes the port and
  // tells every tab DISCONNECTED.
  void release_machine(TimePoint now);
  // The owner's last tab has gone: a machine that moves for the owner (a
  // frame, a probe, a homing cycle, a jog, a manual line) is stopped and
  // released at once; one that runs work ending by itself stays the
  // owner's until that work is over.
  void leave_machine(TimePoint now);
  // Releases a machine whose owner left while work that ends by itself ran,
  // once it is over and the owner still has no tab; meanwhile stops the
  // spindle of a held job (stop_held_spindle).
  void tick_abandoned_machine(TimePoint now);
  // The spindle-stop override, once per hold, to a held job whose spindle
  // turns. The firmware takes it only in a hold and restores the spindle
  // on resume, so the job can still be resumed or cancelled.
  void stop_held_spindle(TimePoint now);
  // The same for a job the driver halted on an error reply, whatever the
  // owner does: such a job can only be stopped or replaced, and nothing
  // resumes it, so nothing turns behind its hold. Every machine tick.
  void stop_halted_spindle(TimePoint now);
  // Sends the spindle stop unless it went out in this hold or the spindle
  // is at rest; true when it went out.
  bool stop_spindle_in_hold(TimePoint now);
  // Sends the toggle for a coolant (flood 'F', mist 'M') the report asked
  // for after the latest toggle shows on, once per hold; true if it went out.
  bool stop_coolant_in_hold(char output, bool& stopped, TimePoint now);
  // Tells a page the owner registers that the spindle of the held job was
  // stopped while the owner had no page; once.
  void tell_returning_owner(std::uint64_t client, const Session& session);

  // ---- Request order and the parse of large texts (gateway_requests.cpp)
  //
  // A page's messages are served in the order they came. A text up to
  // kInlineRequestBytes is parsed on the loop, at a bounded cost; a larger
  // one goes to the request parser, and the page's later messages wait
  // behind it, except a stop control, which acts at once and drops the
  // page's requests that wait (as the firmware takes its real-time bytes
  // off the stream before any buffer, nothing asked before a stop runs
  // after it). What waits is bounded per page; a message beyond the bound
  // is refused, so a page's traffic refuses only its own messages.

  static constexpr std::size_t kInlineRequestBytes = 16 * 1024;
  static constexpr std::size_t kMaxWaitingMessages = 16;
  static constexpr std::uint64_t kMaxWaitingTextBytes = 1'048'576;
  static constexpr std::string_view kWaitingRefusal =
      "Request not handled: earlier requests of this page are still being read; send it again later";
  static constexpr std::string_view kOvertakenRefusal =
      "Request not handled: a stop of this page came after it";

  // One message of a page waiting for an earlier text's parse.
  struct WaitingMessage {
    std::uint64_t parse = 0;  // the text's number on the parser; 0 once parsed and for a binary
    bool binary = false;
    WebSocketEvent event;  // the binary message; a text's payload is on the parser or parsed
    ParsedRequest parsed;  // a text, once parsed
    std::uint64_t text_bytes = 0;
  };
  struct WaitingMessages {
    std::deque<WaitingMessage> messages;
    std::uint64_t text_bytes = 0;
    bool binary = false;  // a binary message waits (at most one)
  };
  std::map<std::uint64_t, WaitingMessages> waiting_messages;
  RequestParser request_parser;
  std::uint64_t next_parse = 0;

  // A text or binary message of an authenticated session, in the page's order.
  void take_message(WebSocketEvent& event, TimePoint now);
  // Takes the parser's results and serves each page's messages whose turn
  // came (run by the tick).
  void poll_requests(TimePoint now);
  // Whether no message of any page waits for a parse.
  bool requests_at_rest() const;
  // One parsed text: the log line, then the request, or its refusal. The
  // value of a `large` text is freed on the parser.
  void serve_text(std::uint64_t client, ParsedRequest parsed, bool large, TimePoint now);
  void serve_binary(std::uint64_t client, WebSocketEvent& event, TimePoint now);

  // ---- Action dispatch: gates and machine controls (gateway_dispatch.cpp)

  void dispatch(std::uint64_t client, const nlohmann::json& request, TimePoint now);
  // Whether the request is a stop control (a feed hold, a reset, a jog
  // cancel, by name or by the real-time byte it carries).
  static bool stop_request(const nlohmann::json& request);
  // Whether the checkpoint service exists and runs an operation.
  bool checkpoint_active() const;
  // Whether the machine moves, holds work of its owner, or runs a request
  // asked earlier that will move it: a busy machine (machine_active), a
  // checkpoint request whose files are read, a carve or frame waiting for
  // its program, a job halted on an error, or anything GRBL's reports show
  // moving or on (machine_shows_work). Only where none of these holds may a
  // stop control be routed elsewhere, or the owner's page leave the serial
  // link for MQTT mode.
  bool machine_work_pending() const;
  // Whether the connected machine, as its latest reports and the lines
  // written since show it, moves, holds, has work in flight, or has a
  // spindle, laser or coolant on; false while not connected.
  bool machine_shows_work() const;
  // Whether all the connected machine shows is a spindle, laser or coolant
  // on while it rests: nothing moves, holds or is pending, and the latest
  // report came after every line that could move it and every realtime
  // byte that changes its state (a report GRBL served in the pass that
  // took a hold still shows Idle).
  bool machine_outputs_only() const;
  // Whether that operation is a resume's move back to the cut (or waits
  // for its remainder): it moves for its owner, and no job runs yet.
  bool checkpoint_entry_running() const;

  // The machine's stamp now (see MachineStamp).
  MachineStamp machine_stamp() const;
  // Whether a stop came or the owner sent a machine request since `asked`:
  // the request of `asked` may no longer act on the machine.
  bool overtaken(const MachineStamp& asked) const;
  // Whether a stop control of the owner came since `asked`.
  bool stopped_by_owner(const MachineStamp& asked) const;

  // ---- Connection and session actions (gateway_connection.cpp) ----------

  // "checkDriverVersion", "serials", "diagnoseSerial", "cancelGeneration",
  // "changeConnectionType", "connect", "disconnect": answers the client
  // itself or throws (dispatch answers with the action's error code).
  void connection_action(std::uint64_t client, const std::string& action, const nlohmann::json& request,
                         TimePoint now);
  // Stops what the latest report shows, the link kept (an owner's cancel or
  // reset): the machine layer's stop when a job just ended (`job_ended`),
  // anything moves or waits to move (a job, a frame, a probe, a homing
  // cycle, a jog or a manual line the firmware took) or no report has
  // followed the reply to the last line that could move it; else a spindle,
  // laser or coolant on at rest goes off with lines.
  void stop_motion(TimePoint now, bool job_ended);
  // Before the port is let go: a job that just ended stops on the open link;
  // everything else is the release's to decide on a fresh report
  // (CncController::Disconnect).
  void stop_before_release(TimePoint now, bool job_ended);
  // Switches off, with lines and no reset, a spindle, laser or coolant that
  // may be on at a machine at rest before its port is let go: a reset would
  // make the firmware run its start-up lines again. True when nothing may
  // be left on.
  bool switch_outputs_off();

  // ---- Job actions (gateway_job_actions.cpp) ------------------------------

  // "carve", "frame", "pause"/"hold", "resume"/"recover", "cancel"; returns
  // true when it answered itself, false for the common success answer.
  bool job_action(std::uint64_t client, const std::string& action, const nlohmann::json& request,
                  TimePoint now);

  // ---- Machine event publishing (gateway_machine_events.cpp) -------------

  void machine_tick(TimePoint now);
  void machine_event(const MachineEvent& event, TimePoint now);
  void command_reply(const MachineEvent& event, TimePoint now);
  // To the machine owner's sessions; nothing while no owner is recorded.
  // With `skip_behind`, sessions that are behind are passed over (see publish).
  void publish_owner(const nlohmann::json& message, bool skip_behind = false);
  nlohmann::json status_data() const;
  nlohmann::json position_data() const;
  static nlohmann::json position(const std::optional<std::array<double, 3>>& value);
  nlohmann::json command_data(const Command& command, bool done, bool error, std::string_view response) const;
  static void add_machine_code(nlohmann::json& object, std::string_view text);

  // ---- Job tracking (gateway_job_tracking.cpp) ---------------------------

  static nlohmann::json job_identity(const Job& job);
  nlohmann::json progress_data(TimePoint now) const;
  // The progress payload from the given machine readings (seconds as the
  // serial controller reports them).
  static nlohmann::json progress_payload(const Job* job, std::uint64_t total, std::uint64_t done,
                                         double elapsed_seconds, double remaining_seconds);
  // The job phase and the pending cancel of the machine step.
  void track_job(TimePoint now);
  void track_cancel(TimePoint now);
  // Tells the owner's pages, once per hold, that a stop held the stored
  // start-up lines instead of resetting, and what a resume does.
  void tell_stored_lines_hold();
  static nlohmann::json job_failure_event(const Job& job);
  static nlohmann::json job_success_event(const Job& job);
  void finish_cancel(bool completed);
  // Ends a running job as failed with `reason` (its final progress kept)
  // and publishes its failure event to its owner's tabs; false when no job
  // was running.
  bool end_running_job(TimePoint now, const std::string& reason);
  // A firmware restart (its start-up banner) was drained from the machine.
  void cancel_restart_seen();
  // Whether the machine is busy: a screen transfer, a checkpoint operation,
  // a job running, paused or draining, a manual operation, an unlock, or a
  // tracked job still running.
  bool machine_active() const;
  // Whether the machine runs work that must end by itself rather than be
  // stopped when its owner leaves: a job (running, held or being
  // cancelled), a checkpoint operation other than a resume's move back to
  // the cut, an unlock, or a settings read or write.
  bool work_outlives_owner() const;
  // A running job held by a feed hold that has come to rest ("Hold:0").
  bool job_held() const;
  // A job the machine layer failed (an error reply halts it with a feed
  // hold) while GRBL rests in that hold ("Hold:0").
  bool job_halted() const;
  // The machine holds a job halted after a line GRBL refused: job_halted,
  // or from the moment the driver wrote that hold, before GRBL reports it
  // (MachineController::held_after_refused_line).
  bool held_after_refused_line() const;
  // The refusal of a resume, an unlock or a carve while
  // held_after_refused_line: only a cancel (its reset) frees the machine.
  static constexpr const char* kHeldAfterRefusedLine =
      "Machine is held after a job line the firmware refused; only cancel frees it";
  // Whether `user_id` owns the machine, the tracked job while it runs, a
  // pending cancel or unlock, a machine operation or the screen transfer.
  bool user_holds_work(const std::string& user_id) const;
  static std::string duration(std::int64_t milliseconds);

  // ---- Unlock phases and readiness (gateway_unlock.cpp) ------------------

  void update_unlock();
  // Ends a pending unlock with the "interrupted" answer: a reset or a
  // disconnection ended it before the machine confirmed it (the machine
  // layer then reports the unlock as finished without an error, which must
  // not reach the browser as a successful unlock).
  void interrupt_unlock();
  void ready_response(std::uint64_t client);
  void require_owner(std::uint64_t client);
  // "home" is answered by the firmware: its reply to "$H", or the alarm,
  // restart or lost link that ended the cycle first. await_home adds a
  // client whose accepted "home" waits; home_event sees every drained
  // machine event; update_home ends the wait when the link is gone.
  void await_home(std::uint64_t client, const std::string& user);
  void home_event(const MachineEvent& event);
  void update_home();

  // ---- Control availability and operation results (gateway_availability.cpp)

  nlohmann::json control_availability() const;
  static nlohmann::json auxiliary_result(const NanoOperationResult& result);
  void publish_auxiliary();

  // ---- Task files (gateway_task_files.cpp) --------------------------------

  // The task folder sits in the user's runtime folder, usually a RAM-backed
  // file system shared with the session's services: the task files this
  // gateway keeps there at once (current, or still in use after they were
  // replaced) hold at most this much. That is five of the largest uploads,
  // more than any one scope's roughing, finishing and merged files.
  static constexpr std::uint64_t kMaxTaskFileBytes = 536'870'912;

  // A task-file upload: the checks that need no whole file at once, the
  // text's repair, compaction, check and write on the file worker, and the
  // rules that depend on the gateway's state again when take_upload takes
  // the written file.
  void upload(std::uint64_t client, std::string payload);
  // Throws the refusal of an upload while the machine or the scope's
  // toolpath work is busy.
  void check_upload_allowed(const std::string& scope) const;
  // An upload written to the task folder on the file worker.
  struct UploadedFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::shared_ptr<const std::string> screen_text;
    bool screen_line_feed = false;
  };
  // Runs on the file worker: the upload frame `payload` (its kind byte
  // first) repaired, compacted, checked and written as `name` in `folder`
  // when its text fits in `room`. Throws the browser's refusal text.
  static UploadedFile write_upload(const std::filesystem::path& folder, const std::string& name,
                                   const std::string& file_type, std::string payload, std::uint64_t room);
  // Takes a written upload (or its `failure`) as the scope's task file when
  // the rules still allow it, and answers.
  void take_upload(std::uint64_t client, const std::string& scope, const std::string& file_type,
                   const std::string& name, std::uint64_t stamp, UploadedFile upload,
                   const std::string& failure);
  // A new stamp, later than every one given before (see files_changed_at).
  std::uint64_t next_file_change();
  // Records that the scope's task files changed now (a new stamp); returns it.
  std::uint64_t note_files_changed(const std::string& scope);
  // Records that the scope's task files changed by the request of `stamp`.
  void note_files_changed(const std::string& scope, std::uint64_t stamp);
  // Whether the scope's task files changed by a request later than `stamp`.
  bool files_changed_after(const std::string& scope, std::uint64_t stamp) const;
  void forget_file_changes();
  // Bytes the kept task files leave free (after a sweep).
  std::uint64_t task_storage_room();
  // Throws std::length_error "Task file storage limit of 512 MiB reached"
  // when `bytes` more would take the kept task files above kMaxTaskFileBytes
  // (after removing those nothing uses any more).
  void require_task_storage(std::uint64_t bytes);
  // Records a task file just written to the task folder and returns the
  // lease that its File records (and the uploads and screen transfers that
  // copy it) share.
  std::shared_ptr<FileLease> keep_task_file(const std::filesystem::path& path, std::uint64_t size);
  // Removes the task file `path` on the file worker: unlinking a large file
  // frees its blocks, milliseconds the loop does not wait for. Task file
  // names are never used twice, so a removal still waiting never takes a
  // newer file. An empty path is passed over.
  void discard_task_file(const std::filesystem::path& path);
  // Removes every kept task file that nothing uses any more: no File record,
  // upload or screen transfer holds its lease, and it is not the program of
  // a job (nor read by a checkpoint operation). Run after each event and
  // tick. Files this gateway did not write (restored checkpoint copies live
  // in their own folder) are never touched.
  void sweep_task_files();
  static std::string upload_text(std::string_view bytes, std::string_view label);
  void clear_files(const std::string& scope);
  void require_scope_capacity(const std::string& scope) const;
  const std::string& toolpath_scope(std::uint64_t client) const;
  // Loads the file as the machine's program unless it is loaded already;
  // only a program read off the loop for this request (asked_again) is
  // loaded here.
  bool select_program(const File& file);
  // Whether select_program has the file's program at hand; when not, the
  // request waits for the file worker (wait_for_file_work) and is asked
  // again with it.
  bool program_at_hand(const File& file) const;
  // Queues `request` of `client` on the scope's file worker and asks it
  // again through the dispatch once its turn came: behind the scope's
  // earlier file work, and with the program of `file` read when given.
  // Throws when the worker has no room.
  void wait_for_file_work(std::uint64_t client, const nlohmann::json& request, const std::string& scope,
                          const File* file);
  // Whether a carve or frame waits for the file worker (machine_waits).
  bool machine_requests_waiting() const;
  // Why the loaded program of `file` cannot start: the line at which the
  // controller halted it, with its number and text in the upload, or the
  // general refusal.
  std::string program_refusal(const File& file) const;
  void prepare_time(File& file);
  std::optional<GcodeArtifactFile> resolve_file(std::uint64_t client, const std::string& file_type);

  // ---- Toolpath input upload (gateway_toolpath_inputs.cpp) ---------------

  void generation_upload(std::uint64_t client, std::string frame, TimePoint now, std::uint64_t receive_ms);
  static nlohmann::json chunk_progress(const Assembly& assembly, const ToolpathChunkPosition& position,
                                       const std::string& file_id);
  // A chunk sent again with the size of the one held: compared on the file
  // worker, then answered with `progress`, or refused when it differs.
  void compare_repeated_chunk(std::uint64_t client, const std::string& scope, const InputPiece& held,
                              const InputPiece& repeat, bool svg, nlohmann::json progress);

  // ---- Generation requests, stages and results (gateway_generation.cpp) --

  static nlohmann::json generation_config(const nlohmann::json& metadata, bool nested);
  static bool paired_inlay(const nlohmann::json& configuration);
  // A complete toolpath input of `client` (its pieces in order): its
  // size and the scope's room are checked at once, its text and laser
  // summary are read on the file worker, and begin_generation starts it once
  // that is done. With `announce` the client is told its one chunk arrived
  // once the generation began. Throws the refusals it makes at once.
  void start_generation(std::uint64_t client, const std::string& scope, std::string kind,
                        std::vector<InputPiece> input, nlohmann::json configuration, TimePoint now,
                        std::string token, std::string trace_id, std::uint64_t upload_ms, bool announce);
  // A toolpath input read on the file worker, waiting to begin.
  struct GenerationStart {
    std::string kind;
    std::string input;
    nlohmann::json configuration;
    nlohmann::json laser_summary;
    std::string token;
    std::string trace_id;
    std::uint64_t upload_ms = 0;
    bool announce = false;
    std::uint64_t asked = 0;  // its number among the scope's toolpath_asks
    TimePoint started{};
    std::string failure;
  };
  // Whether an input of the scope is read on the file worker.
  bool toolpath_input_reading(const std::string& scope) const;
  // Cancels the scope's inputs read on the file worker: none begins a
  // generation. False when there was none.
  bool cancel_toolpath_inputs(const std::string& scope);
  // Throws when the scope may not begin a generation of `bytes` more input:
  // other scopes at work, the scope count, the process's input quota.
  void check_generation_room(const std::string& scope, std::uint64_t bytes) const;
  // The generation of a read input, begun when the rules still allow it;
  // refusals answer `client`.
  void begin_generation(std::uint64_t client, const std::string& scope, GenerationStart start);
  std::size_t generation_count(const std::string& scope) const;
  // Input bytes the process holds for toolpaths: the chunks of every
  // assembly, the inputs on the file worker and the inputs of every running
  // generation.
  std::uint64_t toolpath_input_bytes() const;
  nlohmann::json generation_stage(const Generation& generation) const;
  nlohmann::json generation_error(const Generation& generation) const;
  void generation_failed(const std::string& scope, Generation& generation, std::string_view message);
  // A succeeded generation's outputs: what they are is checked at once and
  // the files get their numbers; their texts are checked, composed, headed
  // and written on the file worker (make_generated_files), and
  // keep_generated_files takes them. Throws the refusals it makes at once.
  void generation_result(const std::string& scope, Generation& generation,
                         std::vector<ToolpathOutput> outputs);
  // Runs on the file worker: the task files of checked outputs, written as
  // `names` in `folder` when they fit in `room`, all or none. Throws the
  // generation's failure text.
  static std::vector<File> make_generated_files(std::vector<ToolpathOutput> outputs,
                                                const nlohmann::json& config,
                                                const nlohmann::json& laser_summary,
                                                const std::vector<std::string>& names,
                                                const std::filesystem::path& folder, std::uint64_t room);
  // On the file worker: removes the files of a set it could not finish.
  static void remove_generated_files(const std::vector<File>& made);
  // The written files of generation `id`, kept as the scope's task files and
  // published when it still runs and the rules still allow it; otherwise
  // removed (and the generation failed with the reason).
  void keep_generated_files(const std::string& scope, std::uint64_t id, std::vector<File> made,
                            const std::string& failure, std::chrono::steady_clock::time_point entered);
  void publish_toolpath(const nlohmann::json& event, const std::string& scope);
  // write_task_file for a generated output, its failures worded for the
  // browser: "Generated task path already exists", "Cannot create generated
  // task file", "Cannot save generated task file".
  static std::filesystem::path save_generated_file(const std::filesystem::path& folder,
                                                   const std::string& name, std::string_view text);

  // ---- Output frames and replay (gateway_output_frames.cpp) --------------

  void replay_generation(std::uint64_t client, const std::string& scope);

  // ---- Screen transfer (gateway_screen_transfer.cpp) ----------------------

  void begin_screen_transfer(const File& file, const std::string& user_id, bool compress, TimePoint now);
  void poll_screen_transfer(TimePoint now);

  // ---- Batch upload and merge actions (gateway_batch.cpp) ----------------

  static constexpr std::size_t kMaxBatchProjects = 64;              // per scope
  static constexpr std::size_t kMaxBatchFiles = 512;                // per project
  static constexpr std::uint64_t kMaxBatchFileBytes = 104'857'600;  // G-code of one batch file
  static constexpr std::uint64_t kMaxBatchBytes = 1'073'741'824;    // all stored batch files

  // Both answer when their work on the file worker is done: the checks that
  // need no whole file run at once, the analysis or the merge with its check
  // and write on the worker, and the rules that depend on the gateway's
  // state (capacities, storage, the machine being busy, a newer request)
  // again when the result is taken on the loop.
  void batch_upload(std::uint64_t client, std::string frame);
  // A merge of a batch not stored yet while the scope's batch work is under
  // way waits behind that work (its uploads may create the batch), and is
  // then asked again with `asked`, the stamp of its first asking: task files
  // changed after that stay as they are (see take_merge).
  void batch_action(std::uint64_t client, const nlohmann::json& request, const std::string& action,
                    std::optional<std::uint64_t> asked = std::nullopt);
  // The result of an upload's analysis, stored and answered when the rules
  // still allow it. `answer` is the saved answer as text, made on the worker
  // (its size grows with the file's issues); when empty it is made here.
  void store_batch_file(std::uint64_t client, const std::string& scope, const std::string& batch_id,
                        batch::File file, std::string answer = {});
  // The result of a merge (its text `gcode`, its file `name` in the task
  // folder, written when not empty), taken as the scope's task file when the
  // rules still allow it; `refused` when the merge found errors. `answer`
  // is the merge's own answer as text (its errors, or the merged answer),
  // made on the worker: the loop sends it as it is and makes none.
  void take_merge(std::uint64_t client, const std::string& scope, const std::string& batch_id,
                  std::string gcode, bool refused, const std::string& failure, const std::string& name,
                  std::uint64_t stamp, std::string answer);
  // Takes the finished batch work (run by the tick).
  void poll_batch_work(TimePoint now);
  void take_generation_result(const std::string& scope, Generation& generation,
                              std::vector<ToolpathOutput> outputs);
  // Whether no batch work is queued, running or waiting to be taken.
  bool batch_at_rest() const;
  // Drops the scope's projects, current and merged batch ids (part of clear_files).
  void forget_batches(const std::string& scope);

  // ---- Checkpoint actions and resume (gateway_checkpoint.cpp) ------------

  // Every action reads its files and the stored checkpoint on the file
  // worker, each page's requests in the order asked; the result is taken on
  // the loop with the rules checked again as they stand then.
  JavaCheckpointService& checkpoints();
  // Whether a checkpoint operation of the toolpath scope `scope` runs.
  bool checkpoint_held_by(const std::string& scope) const;
  void checkpoint_request(std::uint64_t client, const std::string& action, const nlohmann::json& request,
                          TimePoint now);
  void checkpoint_result(const std::string& kind, const nlohmann::json& payload);
  // Who saved a checkpoint: the user id and account key of its
  // "sessionMetadata", when it records either (`recorded`).
  struct CheckpointSaver {
    bool recorded = false;
    std::string user_id;
    std::string account_key;
  };
  static CheckpointSaver checkpoint_saver(const nlohmann::json& checkpoint);
  // Throws "Checkpoint belongs to another user" unless the checkpoint was
  // saved by the session's user and account (or records no saver at all).
  static void require_checkpoint_user(const Session& session, const CheckpointSaver& saver);
  // The access rule of a checkpoint action: a registered user who does not
  // compete with the owner for "check" and "clear", the owner otherwise.
  void require_checkpoint_access(std::uint64_t client, const std::string& action);
  // Queues `work` on the file worker behind the page's earlier checkpoint
  // work; the step it returns runs on the loop. Throws std::length_error
  // when the page has too much work queued.
  void checkpoint_work(std::uint64_t client, std::function<std::function<void()>()> work);
  // The request asked again, answering its refusal.
  void redo_checkpoint_request(std::uint64_t client, const std::string& action,
                               const nlohmann::json& request);
  // A save whose checks passed on the worker (or failed with `failure`)
  // starts, when the job it checked still runs; throws the refusal.
  void take_save_check(std::uint64_t client, const std::filesystem::path& program, const std::string& task,
                       const std::string& failure, nlohmann::json seed, nlohmann::json options,
                       checkpoint::SaveCheck checked);
  // The carve of a session armed by a recovery: the entry back to the cut.
  void resume_checkpoint_job(std::uint64_t client, const std::string& reference, TimePoint now);
  // A cancel with nothing else to stop: whether a checkpoint request that
  // writes to the machine was under way and is now withdrawn. One whose
  // files are still read ends when the read is taken (the cancel overtakes
  // it, see MachineStamp); a restore or a move back to the cut between its
  // lines is stopped with a soft reset.
  bool withdraw_checkpoint_work(TimePoint now);
  // Whether a checkpoint request that writes to the machine waits for its
  // files on the worker.
  bool checkpoint_reads_pending() const;
  // Whether a resume moves back to the cut, or stands there waiting for its
  // remainder to start.
  bool resume_entry_pending() const;
  // Ends that resume with nothing of it after the stop: the feed hold goes
  // out now, and once the machine rests in it (or kEntryHaltLimit passed)
  // the reset that drops what GRBL still holds of the entry and stops the
  // spindle. The resume's carve is then answered as interrupted. Throws
  // "Machine cannot pause in its current state" when the hold cannot be
  // written.
  void halt_resume_entry(TimePoint now);
  // The owner's feed hold ('!') or jog cancel (0x85) during a save or a
  // coordinate restore, written at once. The operation's next step meets
  // the hold ("<Hold" breaks the checkpoint channel's rest) and ends
  // through its failure path, whose lines GRBL takes only after the
  // owner's cycle start. Throws "Machine cannot pause in its current
  // state" when the byte cannot be written.
  void hold_checkpoint_operation(unsigned char byte, TimePoint now);
  // A checkpoint operation runs and the device reports a hold (or the
  // driver's feed hold went out since): GRBL reads none of the operation's
  // lines before a cycle start, and the operation ends through its failure
  // path once it comes.
  bool checkpoint_held() const;
  // The owner's cycle start ('~') during a save or a coordinate restore
  // while the device reports a hold or an open door, written at once: GRBL
  // then runs its buffered blocks and takes the failure path's waiting
  // lines (a raise, the output stop). False, with nothing written, while
  // the machine is not held or the byte cannot be written.
  bool resume_checkpoint_operation(TimePoint now);
  // The checkpoint step of the machine step: the service's tick, or, while
  // a halted resume waits for the machine to rest, that wait.
  void tick_checkpoint(TimePoint now);
  // The page that asked a resume closed while the resume moved back to the
  // cut or waited for its remainder: the resume ends (halt_resume_entry)
  // and the owner's remaining pages are told.
  void resume_page_closed(TimePoint now);
  // A job file of a recovery, read on the worker.
  struct RecoveredFile {
    std::string type;
    std::string path;
    std::shared_ptr<std::string> bytes;
  };
  // The recovery delivery of a finished "recoverCheckpoint": the files read
  // on the worker, then stored, sent and the session armed (take_recovery,
  // which returns the extended payload).
  void deliver_recovery(nlohmann::json payload);
  nlohmann::json take_recovery(std::uint64_t client, const std::string& scope, std::int32_t line,
                               std::uint64_t stamp, const nlohmann::json& checkpoint,
                               std::vector<RecoveredFile> recovered, nlohmann::json payload);
  // Once the machine stands at the cut: the files checked and the program
  // read on the worker, then the remainder of the armed resume started as
  // the tracked job (start_armed_remainder, which loads `read`, taking it,
  // and returns the answer's data).
  void start_remainder();
  nlohmann::json start_armed_remainder(std::uint64_t client, std::string reference, TimePoint now,
                                       const MachineStamp& asked,
                                       std::shared_ptr<CncController::ReadProgram>& read);
  // A resumed job completed: the stored checkpoint is read on the worker and
  // deleted while it is still `resumed` and no checkpoint operation runs. A
  // checkpoint that cannot be read or deleted stays, and `owner_id` is told
  // why.
  void clear_resumed_checkpoint(nlohmann::json resumed, const std::string& owner_id);
};

}  // namespace plintera::driver
