// Toolpath inputs from the browser: one binary frame for a small input, up
// to 256 chunks for a large one, reassembled per toolpath scope and handed to
// start_generation once complete. Every input is bounded before it is held:
// 100 MiB per input, 1 GiB for all inputs of the process together.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"
#include "gateway/toolpath_input_frame.h"
#include "gcode/fingerprint.h"

namespace plintera::driver {

namespace {

using Impl = DriverWebSocketGateway::Impl;

// The browser's receive time is a measurement; anything longer than the
// hour the toolpath service accepts says no more than "an hour".
constexpr std::uint64_t kMaxUploadMs = 3'600'000;

// A NaN fails this test because it compares unequal to itself, so a NaN index or total is rejected
// below as not a whole number.
bool is_integer(double value) {
  return std::floor(value) == value;
}

}  // namespace

// Frame layout: byte 0 is the input kind, bytes 1 and 2 are the metadata length in big-endian
// order (0x01, 0x02 gives 258), then the metadata, then the payload. The size < 3 test runs first
// so that frame.size() - 3 cannot wrap around.
ToolpathInputFrame parse_toolpath_input_frame(std::string_view frame) {
  if (frame.size() < 3 || frame.size() - 3 > kMaxToolpathFrameBody) {
    throw std::invalid_argument("Invalid toolpath binary frame length");
  }
  const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(frame[1])) << 8) |
                             static_cast<unsigned char>(frame[2]);
  // The metadata must be non-empty and fit inside the frame. The payload may still be empty here;
  // generation_upload rejects an empty payload.
  if (length == 0 || length > frame.size() - 3)
    throw std::invalid_argument("Invalid toolpath metadata length");
  ToolpathInputFrame parsed;
  parsed.kind = static_cast<unsigned char>(frame[0]);
  parsed.metadata = api::parse_request(frame.substr(3, length));
  // chunkIndex and totalChunks must come as a pair. The test only applies when the metadata parsed
  // to an object.
  if (parsed.metadata.is_object() &&
      parsed.metadata.contains("chunkIndex") != parsed.metadata.contains("totalChunks")) {
    throw std::invalid_argument("Both chunkIndex and totalChunks are required for chunked uploads");
  }
  // The payload is a view into `frame`, so it is valid only as long as the caller's frame buffer
  // is.
  parsed.payload = frame.substr(3 + length);
  return parsed;
}

// Kind 2 is always chunked. Kinds 3 and 4 are chunked only when both position keys are present.
// Any other kind is a single-frame input.
bool chunked_toolpath_frame(const ToolpathInputFrame& frame) {
  if (frame.kind == 2) return true;
  if (frame.kind != 3 && frame.kind != 4) return false;
  return frame.metadata.is_object() && frame.metadata.contains("chunkIndex") &&
         frame.metadata.contains("totalChunks");
}

// Taken together, these checks force 1 <= total <= kMaxToolpathChunks and 0 <= index < total. For
// example, index 3 with total 4 passes, and index 4 with total 4 is rejected.
ToolpathChunkPosition read_toolpath_chunk_position(const nlohmann::json& metadata) {
  const double index = api::number(metadata, "chunkIndex", 0, false);
  const double total = api::number(metadata, "totalChunks", 0, false);
  if (!is_integer(index) || !is_integer(total) || index < 0 || total > kMaxToolpathChunks || index >= total) {
    throw std::invalid_argument("Invalid chunkIndex/totalChunks (maximum 256 chunks)");
  }
  ToolpathChunkPosition position{static_cast<std::uint64_t>(index), static_cast<std::uint64_t>(total)};
  const auto first = metadata.find("isFirst");
  // If isFirst or isLast is present, it must match the index. get<bool> throws a json type error
  // for a non-boolean value, and generation_upload reports that like any other failure.
  if (first != metadata.end() && first->get<bool>() != (position.index == 0)) {
    throw std::invalid_argument("Chunk boundary flags disagree with chunkIndex");
  }
  const auto last = metadata.find("isLast");
  if (last != metadata.end() && last->get<bool>() != (position.index + 1 == position.total)) {
    throw std::invalid_argument("Chunk boundary flags disagree with chunkIndex");
  }
  return position;
}

// The percentage counts chunks held, not the index of this chunk. With 3 of 8 chunks held it is
// 37.5, even if the chunk just received is chunk 8. "chunk" is the 1-based index.
nlohmann::json Impl::chunk_progress(const Assembly& assembly, const ToolpathChunkPosition& position,
                                    const std::string& file_id) {
  return api::response("progress", "FILE_UPLOAD_PROGRESS", "23040001",
                       nlohmann::json{{"chunk", position.index + 1},
                                      {"fileId", file_id},
                                      {"progress", static_cast<double>(assembly.chunk_count()) * 100.0 /
                                                       static_cast<double>(position.total)},
                                      {"totalChunks", position.total},
                                      {"traceId", assembly.trace_id}});
}

// The byte-for-byte comparison runs on the batch worker, so a large chunk does not stall the
// caller. The answer is sent only if the client is still an open session when the finish step
// runs. If the worker refuses the job, the thrown error reaches the page through
// generation_upload's catch.
void Impl::compare_repeated_chunk(std::uint64_t client, const std::string& scope, const InputPiece& held,
                                  const InputPiece& repeat, bool svg, nlohmann::json progress) {
  const bool queued = batch_work.submit(
      scope, repeat.bytes().size(),
      [this, client, held, repeat, svg, progress = std::move(progress)](const std::atomic<bool>&) mutable {
        const bool same = held.bytes() == repeat.bytes();
        return FileWorker::Finish([this, client, same, svg, progress = std::move(progress)] {
          if (!sessions.count(client) || closed.count(client)) return;
          if (same) {
            send(client, progress);
          } else {
            error(client, svg ? "DEVICE_CONTROL_HANDLE_SVG" : "DEVICE_CONTROL_HANDLE_STL_DATA",
                  svg ? "23130001" : "23230002", "Duplicate chunk has different content");
          }
        });
      });
  if (!queued)
    throw std::logic_error("Earlier file work of this page is still running; wait for its answers");
}

void Impl::generation_upload(std::uint64_t client, std::string frame, TimePoint now,
                             std::uint64_t receive_ms) {
  // The kind is read before the try block so the catch can choose the SVG or STL error family even
  // when parsing fails. Kinds 0 and 2 are SVG; an empty frame (-1) answers as STL.
  const int first = frame.empty() ? -1 : static_cast<unsigned char>(frame.front());
  const bool svg = first == 0 || first == 2;
  const std::string kind = svg ? "svg" : "stl";
  try {
    const std::string scope = toolpath_scope(client);
    if (toolpath == nullptr) throw std::logic_error("Toolpath HTTPS service is not configured");
    if (!outbound.send_binary) throw std::logic_error("Toolpath binary result delivery is not configured");
    if (machine_active())
      throw std::logic_error("Cannot generate or replace toolpaths while the machine is active");

    const ToolpathInputFrame input = parse_toolpath_input_frame(frame);
    // A nested tool configuration is only considered for kinds other than 0.
    const bool nested =
        input.kind != 0 && input.metadata.is_object() && input.metadata.contains("toolConfig");
    nlohmann::json config = generation_config(input.metadata, nested);
    const std::string file_id = api::text(config, "fileId");
    if (input.payload.empty()) throw std::invalid_argument("Empty toolpath upload chunk");
    if (input.payload.size() > kMaxToolpathInput)
      throw std::invalid_argument("Toolpath input exceeds 100 MiB");
    // For example, a browser report of 5,000,000 ms is recorded as 3,600,000 ms.
    const std::uint64_t upload_ms = std::min(receive_ms, kMaxUploadMs);

    // The frame is kept as it came (moved, never copied here): the file
    // worker reads the input from it.
    const bool chunked = chunked_toolpath_frame(input);
    // The payload is the tail of the frame, so its start is found from the sizes. For example, a
    // 1000-byte frame with a 900-byte payload gives offset 100. The piece then locates the input
    // by this offset inside the moved frame.
    const std::size_t offset = frame.size() - input.payload.size();
    const InputPiece piece{std::make_shared<const std::string>(std::move(frame)), offset};
    // A single-frame input replaces any partly received chunked input of the same scope before
    // generation starts.
    if (!chunked) {
      assemblies.erase(scope);
      start_generation(client, scope, kind, {piece}, std::move(config), now, sessions.at(client).token, "",
                       upload_ms, false);
      return;
    }

    const ToolpathChunkPosition position = read_toolpath_chunk_position(input.metadata);
    // A one-chunk upload is complete on arrival and never creates an assembly.
    if (position.total == 1) {
      assemblies.erase(scope);
      start_generation(client, scope, kind, {piece}, std::move(config), now, sessions.at(client).token, "",
                       upload_ms, true);
      return;
    }

    // A new assembly starts when the scope has none or a different fileId arrives. Any chunk other
    // than 0 is then refused, so a stray later chunk cannot open an input.
    auto found = assemblies.find(scope);
    if (found == assemblies.end() || found->second.file_id != file_id) {
      if (position.index != 0) {
        throw std::logic_error("Receive chunk 0 before subsequent chunks for this user and fileId");
      }
      if (generation_count(scope) > 3) throw std::logic_error("Toolpath generation capacity reached");
      require_scope_capacity(scope);
      if (const auto running = generations.find(scope);
          running != generations.end() && running->second.running) {
        toolpath->cancel(running->second.id);
        generation_failed(scope, running->second, "Superseded by a newer chunked toolpath upload");
      }
      clear_files(scope);
      // A newer input of the scope: an older one still read never begins.
      if (const auto asks = toolpath_asks.find(scope); asks != toolpath_asks.end()) ++asks->second.latest;
      Assembly assembly;
      assembly.kind = input.kind;
      assembly.file_id = file_id;
      assembly.config = config;
      assembly.total_chunks = position.total;
      assembly.last_activity = now;
      // The trace id is the first 32 characters of a fingerprint built from the instance id and a
      // counter. The counter increases once per new assembly.
      assembly.trace_id =
          fingerprint_job(instance_id + "/upload/" + std::to_string(++task_counter)).substr(0, 32);
      // The start is backdated by the browser-reported time, so the reported upload duration
      // includes the first chunk's own transfer.
      assembly.upload_start = now - std::chrono::milliseconds(upload_ms);
      found = assemblies.insert_or_assign(scope, std::move(assembly)).first;
    }

    Assembly& assembly = found->second;
    // Every later chunk must repeat the first chunk's kind, total and whole configuration. Any
    // change aborts this chunk, but the assembly is left as it stands.
    if (assembly.kind != input.kind || assembly.total_chunks != position.total || assembly.config != config) {
      throw std::invalid_argument("Chunk metadata changed during upload");
    }
    const std::uint64_t size = piece.bytes().size();
    if (const auto held = assembly.chunks.find(position.index); held != assembly.chunks.end()) {
      // A repeat adds nothing; one of another size differs at once, one of
      // the same size is compared with the held chunk on the file worker.
      if (held->second.bytes().size() != size)
        throw std::invalid_argument("Duplicate chunk has different content");
      compare_repeated_chunk(client, scope, held->second, piece, svg,
                             chunk_progress(assembly, position, file_id));
      return;
    }
    // Two limits apply. The per-input limit counts only this assembly's bytes. The process quota
    // adds the new chunk to every input currently held.
    const std::uint64_t held = toolpath_input_bytes();
    if (assembly.received_bytes + size > kMaxToolpathInput || held + size > kToolpathInputQuota) {
      throw std::invalid_argument("Chunked toolpath exceeds its 100 MiB limit or process 1 GiB input quota");
    }
    assembly.chunks.emplace(position.index, piece);
    assembly.received_bytes += size;
    // Only a chunk that adds bytes is progress: repeating one already
    // held would otherwise keep the input, and one of the process's four
    // toolpath slots, from the idle limit for ever.
    assembly.last_activity = now;
    send(client, chunk_progress(assembly, position, file_id));
    // Indices are below the total and map keys are unique, so the count reaches the total only
    // when every index from 0 to total-1 is held.
    if (assembly.chunk_count() != assembly.total_chunks) return;

    // Complete: every chunk is held, in index order.
    std::vector<InputPiece> pieces;
    pieces.reserve(assembly.chunks.size());
    for (auto& [index, chunk] : assembly.chunks) pieces.push_back(std::move(chunk));
    // The configuration, trace id and elapsed span are taken out before erase(found), because the
    // assembly reference dies with it.
    nlohmann::json assembled_config = std::move(assembly.config);
    std::string trace_id = std::move(assembly.trace_id);
    const auto span = now - assembly.upload_start;
    assemblies.erase(found);
    // Spans of up to 999,999 ns report 0. Longer spans are truncated to whole milliseconds, so 1.5
    // ms becomes 1.
    const std::uint64_t elapsed_ms =
        span > std::chrono::nanoseconds(999'999)
            ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count())
            : 0;
    // sessions.at throws std::out_of_range for a client with no session, and that error is caught
    // below like the others.
    start_generation(client, scope, kind, std::move(pieces), std::move(assembled_config), now,
                     sessions.at(client).token, std::move(trace_id), elapsed_ms, false);
  } catch (const std::exception& e) {
    // Every failure, whether from parsing, a limit or a state check, becomes one error answer to
    // this client. Any assembly already held is left to the idle timeout.
    error(client, svg ? "DEVICE_CONTROL_HANDLE_SVG" : "DEVICE_CONTROL_HANDLE_STL_DATA",
          svg ? "23130001" : "23230002", e.what());
  }
}

}  // namespace plintera::driver
