// Task files: G-code programs uploaded as binary frames, validated,
// compacted and prepared, stored in the private task folder and kept per
// toolpath scope; which of a scope's files is current; loading a file as the
// machine's program; and the resolver the screen link uses.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"
#include "gcode/fingerprint.h"
#include "gcode/prepared_program.h"
#include "platform/files.h"
#include "screen_link/gcode_artifact_publisher.h"
#include "screen_link/gcode_upload.h"

namespace plintera::driver {

namespace {

using Impl = DriverWebSocketGateway::Impl;

constexpr std::size_t kMaxScopes = 64;

[[noreturn]] void refuse_byte(std::string_view label, std::uint64_t line, std::string_view what) {
  throw std::invalid_argument(std::string(label) + ": line " + std::to_string(line) + ": " +
                              std::string(what));
}

// The length of the UTF-8 sequence that a lead byte announces; 0 for a byte
// that cannot lead one.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Lines split at line feeds, a carriage return before the feed removed,
// lines of nothing but blanks and control bytes dropped, joined again
// without a final line feed.
std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    bool blank = true;
    for (const char c : line) {
      if (static_cast<unsigned char>(c) > 0x20) {
        blank = false;
        break;
      }
    }
    if (!blank) {
      if (!out.empty()) out.push_back('\n');
      out.append(line);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string Impl::upload_text(std::string_view bytes, std::string_view label) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string text(bytes);
  std::uint64_t line = 1;
  enum class Comment { none, semicolon, parenthesis };
  Comment comment = Comment::none;
  std::size_t comment_end = 0;  // the closing ")" of a parenthesis comment
  bool unclosed = false;        // an unclosed "(" on this line: no more comments here
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' || i == 0 || text[i - 1] != '\r') ++line;
      if (comment == Comment::semicolon) comment = Comment::none;
      unclosed = false;
      continue;
    }
    if (c == 0) refuse_byte(label, line, "NUL byte in G-code upload");
    if (comment == Comment::none && !unclosed) {
      if (c == ';') {
        comment = Comment::semicolon;
      } else if (c == '(') {
        const std::size_t next = text.find_first_of("()\r\n", i + 1);
        if (next != std::string::npos && text[next] == ')') {
          comment = Comment::parenthesis;
          comment_end = next;
        } else {
          unclosed = true;
        }
      }
    }
    if (c >= 0x80) {
      const std::size_t length = sequence_length(c);
      if (length > 0 && text.size() - i >= length && valid_utf8(std::string_view(text).substr(i, length))) {
        i += length - 1;
      } else if (comment != Comment::none) {
        text[i] = ' ';
      } else {
        refuse_byte(label, line, "invalid UTF-8 outside a recognized comment");
      }
    }
    if (comment == Comment::parenthesis && i >= comment_end) comment = Comment::none;
  }
  return text;
}

void Impl::upload(std::uint64_t client, std::string payload) {
  try {
    Session& session = registered(client);
    const std::string scope = toolpath_scope(client);
    if (payload.empty()) throw std::invalid_argument("Empty binary upload");
    if (payload.size() - 1 > kMaxUploadBytes) throw std::invalid_argument("G-code upload exceeds 100 MiB");
    check_upload_allowed(scope);
    std::string file_type;
    switch (static_cast<unsigned char>(payload.front())) {
      case 1:
        file_type = "gcode";
        break;
      case 7:
        file_type = "roughing";
        break;
      case 8:
        file_type = "finishing";
        break;
      default:
        throw std::invalid_argument("This binary operation belongs to an unsupported external service");
    }
    require_scope_capacity(scope);

    // The text's repair, compaction, check and write read the whole upload:
    // they run on the file worker, which owns the frame until it is done.
    // The file gets its name now, and may use what the task files leave of
    // their storage now (checked again when it is taken); task files that a
    // later request changes meanwhile stay as they are.
    const std::uint64_t room = task_storage_room();
    const std::string name = "gcode-" + instance_id + "-" + fingerprint_job(session.user_id).substr(0, 16) +
                             "-" + std::to_string(++task_counter) + ".gc";
    const std::uint64_t stamp = next_file_change();
    const std::uint64_t bytes = payload.size();
    const bool queued = batch_work.submit(
        scope, bytes,
        [this, client, scope, file_type, name, room, stamp, folder = task_folder,
         payload = std::move(payload)](const std::atomic<bool>&) mutable {
          auto upload = std::make_shared<UploadedFile>();
          std::string failure;
          try {
            *upload = write_upload(folder, name, file_type, std::move(payload), room);
          } catch (const std::exception& e) {
            failure = e.what();
          }
          return FileWorker::Finish([this, client, scope, file_type, name, stamp, upload, failure] {
            take_upload(client, scope, file_type, name, stamp, std::move(*upload), failure);
          });
        });
    if (!queued)
      throw std::length_error("Earlier file work of this page is still running; wait for its answers");
  } catch (const std::exception& e) {
    error(client, "DEVICE_CONTROL_HANDLE_BINARY_FRAME", "23030001", e.what());
  }
}

void Impl::check_upload_allowed(const std::string& scope) const {
  if (machine_active())
    throw std::logic_error("Cannot replace uploaded task files while the machine is active");
  const auto generation = generations.find(scope);
  if (assemblies.count(scope) || (generation != generations.end() && generation->second.running)) {
    throw std::logic_error("Cancel the pending toolpath generation before uploading G-code");
  }
}

Impl::UploadedFile Impl::write_upload(const std::filesystem::path& folder, const std::string& name,
                                      const std::string& file_type, std::string payload, std::uint64_t room) {
  // The message becomes the text: its kind byte goes, and only bytes that
  // need repair are copied. The original text stays for the screen only
  // where compaction changes it.
  payload.erase(0, 1);
  if (!valid_utf8(payload)) payload = upload_text(payload, file_type);
  std::string compacted = compact(payload);
  UploadedFile upload;
  upload.screen_line_feed = payload.size() == compacted.size() + 1 && payload.back() == '\n' &&
                            payload.compare(0, compacted.size(), compacted) == 0;
  if (!upload.screen_line_feed && compacted != payload)
    upload.screen_text = std::make_shared<const std::string>(std::move(payload));
  std::string().swap(payload);
  // The machine reads the program from its file when a job loads it; here
  // it is only checked, line by line, without keeping the prepared lines.
  validate_gcode(compacted, kGrblReceiveWindow);
  if (compacted.size() > room) throw std::length_error("Task file storage limit of 512 MiB reached");
  const std::filesystem::path path = folder / name;
  std::error_code ignored;
  if (std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found) {
    throw std::runtime_error("Generated task path already exists");
  }
  try {
    // Created exclusively, owner-only, never through a symlink; a failed
    // write removes what was created.
    write_task_file(folder, name, compacted);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::file_exists) throw std::runtime_error("Generated task path already exists");
    if (std::string_view(e.what()).rfind("Cannot write file", 0) == 0) {
      throw std::runtime_error("Cannot save task file");
    }
    throw std::runtime_error("Cannot create task file");
  }
  upload.path = path;
  upload.size = compacted.size();
  return upload;
}

void Impl::take_upload(std::uint64_t client, const std::string& scope, const std::string& file_type,
                       const std::string& name, std::uint64_t stamp, UploadedFile upload,
                       const std::string& failure) {
  const bool open = sessions.count(client) > 0 && !closed.count(client);
  const auto discard = [&] { discard_task_file(upload.path); };
  try {
    if (!failure.empty()) throw std::runtime_error(failure);
    // The rules of an upload, as they stand now that it is taken.
    check_upload_allowed(scope);
    require_scope_capacity(scope);
    require_task_storage(upload.size);
    if (files_changed_after(scope, stamp)) {
      // A request that came after this upload replaced the scope's task
      // files: the upload is answered as saved and the newer files stay,
      // as they would had the upload been taken first.
      discard();
    } else {
      const auto generation = generations.find(scope);
      if (generation != generations.end() && paired_inlay(generation->second.config)) clear_files(scope);
      note_files_changed(scope, stamp);
      auto& scope_files = files[scope];
      // The merged batch is no longer the scope's program: neither carve nor
      // frame may reach its file, which can go.
      batch_merged.erase(scope);
      scope_files.erase("batch");
      if (file_type == "gcode") {
        scope_files.erase("roughing");
        scope_files.erase("finishing");
      } else if (file_type == "roughing") {
        scope_files.erase("finishing");
      }
      File file;
      file.path = upload.path;
      file.size = upload.size;
      file.lease = keep_task_file(upload.path, upload.size);
      file.file_type = file_type;
      file.screen_text = std::move(upload.screen_text);
      file.screen_line_feed = upload.screen_line_feed;
      file.source = "upload";
      prepare_time(file);
      if (open) {
        Session& session = sessions.at(client);
        session.resume_checkpoint = nullptr;
        session.resume_line = 0;
      }
      scope_files[file_type] = std::move(file);
      if (file_type != "finishing" || !scope_files.count("roughing")) active_file_types[scope] = file_type;
      generations.erase(scope);
    }
    if (open) {
      send(client, api::response("success", "GCODE_FILE_SAVED", "23000001",
                                 nlohmann::json{{"fileName", name}, {"fileType", file_type}}));
    }
  } catch (const std::exception& e) {
    discard();
    if (open) error(client, "DEVICE_CONTROL_HANDLE_BINARY_FRAME", "23030001", e.what());
  }
}

std::uint64_t Impl::next_file_change() {
  return ++file_change_clock;
}

std::uint64_t Impl::note_files_changed(const std::string& scope) {
  const std::uint64_t stamp = next_file_change();
  note_files_changed(scope, stamp);
  return stamp;
}

void Impl::note_files_changed(const std::string& scope, std::uint64_t stamp) {
  std::uint64_t& changed = files_changed_at[scope];
  changed = std::max(changed, stamp);
}

bool Impl::files_changed_after(const std::string& scope, std::uint64_t stamp) const {
  const auto found = files_changed_at.find(scope);
  return found != files_changed_at.end() && found->second > stamp;
}

void Impl::forget_file_changes() {
  files_changed_at.clear();
}

std::uint64_t Impl::task_storage_room() {
  sweep_task_files();
  return kMaxTaskFileBytes - std::min(task_file_bytes, kMaxTaskFileBytes);
}

void Impl::require_task_storage(std::uint64_t bytes) {
  sweep_task_files();
  if (bytes > kMaxTaskFileBytes || task_file_bytes > kMaxTaskFileBytes - bytes) {
    throw std::length_error("Task file storage limit of 512 MiB reached");
  }
}

std::shared_ptr<FileLease> Impl::keep_task_file(const std::filesystem::path& path, std::uint64_t size) {
  std::shared_ptr<FileLease> lease = retain_task_file(path);
  const auto [entry, added] = task_files.insert_or_assign(path, StoredTaskFile{lease, size});
  if (added) task_file_bytes += size;
  return lease;
}

void Impl::discard_task_file(const std::filesystem::path& path) {
  if (path.empty()) return;
  batch_work.release([path] {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  });
}

void Impl::sweep_task_files() {
  if (task_files.empty()) return;
  // A checkpoint being saved reads and copies the scope's files.
  if (checkpoint_active()) return;
  std::optional<bool> active;  // machine_active(), asked at most once
  for (auto entry = task_files.begin(); entry != task_files.end();) {
    // The lease is only copied on this thread, so a count of one (ours)
    // cannot rise behind our back.
    bool used = entry->second.lease.use_count() > 1;
    if (!used && loaded_program && *loaded_program == entry->first) {
      if (!active) active = machine_active();
      used = *active;
    }
    if (used) {
      ++entry;
      continue;
    }
    discard_task_file(entry->first);
    task_file_bytes -= entry->second.size;
    entry = task_files.erase(entry);
  }
}

void Impl::clear_files(const std::string& scope) {
  note_files_changed(scope);
  forget_batches(scope);
  files.erase(scope);
  active_file_types.erase(scope);
}

void Impl::require_scope_capacity(const std::string& scope) const {
  if (files.count(scope) || generations.count(scope) || assemblies.count(scope) ||
      batch_current.count(scope)) {
    return;
  }
  std::set<std::string_view> held;
  for (const auto& entry : files) held.insert(entry.first);
  for (const auto& entry : generations) held.insert(entry.first);
  for (const auto& entry : assemblies) held.insert(entry.first);
  for (const auto& entry : batch_current) held.insert(entry.first);
  if (held.size() >= kMaxScopes) throw std::logic_error("Toolpath identity storage capacity reached");
}

const std::string& Impl::toolpath_scope(std::uint64_t client) const {
  const Session& session = sessions.at(client);
  if (!session.authenticated || session.scope.empty()) {
    throw std::logic_error("Authenticate before generating toolpaths");
  }
  return session.scope;
}

bool Impl::select_program(const File& file) {
  if (loaded_program && *loaded_program == file.path) return true;
  if (!asked_again || !asked_again->program || asked_again->path != file.path) return false;
  // Loaded once: the controller takes the read program's lines.
  std::shared_ptr<CncController::ReadProgram> program = std::move(asked_again->program);
  if (!machine_controls.load_program_file(file.path, std::move(program))) return false;
  loaded_program = file.path;
  loaded_halt = asked_again->halt;
  return true;
}

void Impl::prepare_time(File&) {
  // The machine controller always runs its native adapter, whose serial
  // controller estimates the remaining time of a running job itself; no
  // separate estimate is made and the file's estimate stays empty.
}

std::optional<GcodeArtifactFile> Impl::resolve_file(std::uint64_t client, const std::string& file_type) {
  const auto session = sessions.find(client);
  if (session == sessions.end() || !session->second.authenticated) return std::nullopt;
  const auto scope_files = files.find(session->second.scope);
  if (scope_files == files.end()) return std::nullopt;
  const auto active = active_file_types.find(session->second.scope);
  const std::string current = active != active_file_types.end() ? active->second : std::string("gcode");
  const std::string effective = file_type == "roughing" || file_type == "finishing" ? file_type : current;
  auto found = scope_files->second.find(effective);
  if (found == scope_files->second.end() && file_type != "finishing")
    found = scope_files->second.find(current);
  if (found == scope_files->second.end()) return std::nullopt;
  return GcodeArtifactFile{found->second.path, found->second.file_type, found->second.lease};
}

}  // namespace plintera::driver
