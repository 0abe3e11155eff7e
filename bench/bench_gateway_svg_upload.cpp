// A 100 MiB SVG drawing sent to the gateway in 256 chunk frames, reassembled,
// handed to the toolpath client and run against the local fake toolpath
// service on loopback until the generated file is saved. Reports the input
// rate and the process's peak RSS as a multiple of the input (goal: at most
// three times). The frames are made one at a time, as a WebSocket endpoint
// hands them over, so the program itself never holds the whole drawing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "gateway/driver_websocket_gateway.h"
#include "gateway/gateway_callbacks.h"
#include "machine/machine_controller.h"
#include "report.h"
#include "service/remote_auth_service.h"
#include "service/websocket_server.h"
#include "support/python_server.h"
#include "support/source_tree.h"
#include "support/temp_folder.h"
#include "toolpath/toolpath_service.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace plintera::driver;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kInputBytes = 100 * kMiB;
constexpr std::size_t kChunks = 256;
// 104,857,600 / 256 = 409,600 bytes per chunk, with no remainder.
constexpr std::size_t kChunkBytes = kInputBytes / kChunks;

// Chunk `index` of the drawing: an opening tag, a long run of path
// elements, a closing tag; every chunk exactly kChunkBytes.
std::string chunk_frame(std::size_t index, bool laser) {
  // The opening tag goes only into chunk 0 and the closing tag only into the last chunk, so the
  // concatenated chunks form one document.
  static const std::string open = R"(<svg xmlns="http://www.w3.org/2000/svg" width="400" height="400">)";
  static const std::string close = "</svg>\n";
  static const std::string shape = "<path d=\"M0 0L10 10\"/>\n";
  std::string body;
  body.reserve(kChunkBytes);
  if (index == 0) body += open;
  // The last chunk keeps room for "</svg>\n", so every body ends at exactly kChunkBytes: whole
  // path elements first, then spaces for the leftover bytes.
  const std::size_t room = kChunkBytes - (index + 1 == kChunks ? close.size() : 0);
  while (body.size() + shape.size() <= room) body += shape;
  body.append(room - body.size(), ' ');
  if (index + 1 == kChunks) body += close;

  // The laser variant leaves out firstToolDiameter, and the absence of that field is what selects
  // the laser summary.
  const std::string metadata =
      R"({"chunkIndex":)" + std::to_string(index) + R"(,"fileId":"bench.svg","totalChunks":)" +
      std::to_string(kChunks) +
      (laser ? R"(,"toolConfig":{"fileId":"bench.svg","operation":"profile"}})"
             : R"(,"toolConfig":{"fileId":"bench.svg","firstToolDiameter":3,"operation":"profile"}})");
  std::string frame;
  frame.reserve(3 + metadata.size() + body.size());
  // Frame layout: type byte 2, a two-byte big-endian metadata length, the metadata JSON, then the
  // SVG body. The metadata must stay below 65,536 bytes to fit the length field.
  frame.push_back(2);
  frame.push_back(static_cast<char>(metadata.size() >> 8));
  frame.push_back(static_cast<char>(metadata.size() & 0xFF));
  frame += metadata;
  frame += body;
  return frame;
}

// Every event comes from client 1 with the same origin, so all chunks belong to one session.
WebSocketEvent event(WebSocketEvent::Kind kind, std::string payload) {
  WebSocketEvent e;
  e.kind = kind;
  e.client_id = 1;
  e.payload = std::move(payload);
  e.origin = "http://localhost:3000";
  return e;
}

}  // namespace

// One upload in this (child) process, so that the peak RSS is its own.
// `laser`: no cutter diameters, so the gateway also makes the drawing's
// laser summary.
int run(std::uint16_t port, bool laser) {
  const std::string name = laser ? "gateway_svg_upload/laser" : "gateway_svg_upload/cnc";
  plintera::testing::TempFolder tasks;
  // Points the toolpath client at the fake service's /reserve route on the given loopback port.
  ToolpathService service("http://127.0.0.1:" + std::to_string(port) + "/reserve", "", "");
  MachineController machine;
  // The check accepts any token, so the auth message below always passes.
  RemoteAuthService auth([](const std::string&) { return true; });

  bool authenticated = false;
  bool saved = false;
  std::string failure;
  std::size_t frame_bytes = 0;
  GatewayOutbound outbound;
  // Flags are set by substring search on outgoing text. An error message keeps its first 400
  // characters, and a non-empty failure stops both the chunk loop and the wait loop.
  outbound.send_text = [&](std::uint64_t, std::string_view text) {
    if (text.find("\"code\":\"20000001\"") != std::string_view::npos) authenticated = true;
    if (text.find("GCODE_FILE_SAVED") != std::string_view::npos) saved = true;
    if (text.find("\"status\":\"error\"") != std::string_view::npos)
      failure = std::string(text.substr(0, 400));
  };
  outbound.close = [](std::uint64_t, std::uint16_t, std::string_view) {};
  // Binary replies are only counted, not kept, so they add nothing to the memory being measured.
  outbound.send_binary = [&](std::uint64_t, std::string_view bytes) { frame_bytes += bytes.size(); };
  GatewayCallbacks callbacks;
  callbacks.list_ports = [] { return std::vector<std::string>{}; };
  callbacks.connect = [](const std::string&, std::uint32_t) {};
  callbacks.disconnect = [] {};
  callbacks.connected = [] { return false; };
  DriverWebSocketGateway gateway(outbound, machine, auth, callbacks, "bench", tasks.path() / "tasks",
                                 &service);

  // The connection must open and authenticate before chunks are accepted; ticking for up to 10 s
  // lets the authentication reply arrive.
  gateway.handle(event(WebSocketEvent::Kind::opened, ""), Clock::now());
  gateway.handle(event(WebSocketEvent::Kind::text, R"({"type":"auth","token":"bench-token"})"), Clock::now());
  const auto auth_deadline = Clock::now() + std::chrono::seconds(10);
  while (!authenticated && Clock::now() < auth_deadline) {
    gateway.tick(Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!authenticated) {
    std::printf("%s: authentication did not complete\n", name.c_str());
    return 1;
  }

  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < kChunks && failure.empty(); ++i) {
    // Each frame is a temporary destroyed after handle returns, so at most one chunk's copy lives
    // here at a time.
    gateway.handle(event(WebSocketEvent::Kind::binary, chunk_frame(i, laser)), Clock::now());
  }
  const Clock::time_point received = Clock::now();
  rusage after_reassembly{};
  // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
  getrusage(RUSAGE_SELF, &after_reassembly);
  std::printf("%s: peak RSS once the input was handed to the toolpath client: %.1f MiB\n", name.c_str(),
              static_cast<double>(after_reassembly.ru_maxrss) / 1024.0);
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  // Ticks every 5 ms for up to five minutes, until the save, an error, or the deadline.
  while (!saved && failure.empty() && Clock::now() < deadline) {
    gateway.tick(Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Shut down before judging the result, so a timed-out upload still ends cleanly.
  gateway.shutdown(Clock::now());
  if (!saved) {
    std::printf("%s: no saved file: %s\n", name.c_str(), failure.c_str());
    return 1;
  }
  // gateway_seconds covers only handing over the frames; seconds runs until the save, so 100 /
  // seconds is the end-to-end MiB/s.
  const double gateway_seconds = std::chrono::duration<double>(received - start).count();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // For example, a 250 MiB peak gives 2.50x, which meets the 3x goal.
  const double ratio = peak_mib / (static_cast<double>(kInputBytes) / kMiB);
  std::printf(
      "%s: 100 MiB SVG in %zu chunks: reassembly %.1f MiB/s, to saved file %.1f MiB/s (%.3f s), "
      "output frames %zu bytes, peak RSS %.1f MiB = %.2fx the input (goal: at most 3x)\n",
      name.c_str(), kChunks, 100.0 / gateway_seconds, 100.0 / seconds, seconds, frame_bytes, peak_mib, ratio);
  plintera::bench::report_result(name, plintera::bench::format("peak RSS %.2fx the input", ratio),
                                 "at most 3x the input", ratio <= 3.0);
  return 0;
}

int main() {
  // One fake service serves both child runs through its port.
  plintera::testing::PythonServer fake(
      plintera::testing::source_path("tests/toolpath/fake_toolpath_service.py"), {});
  int result = 0;
  for (const bool laser : {false, true}) {
    // Flushing before fork keeps buffered output from being printed twice.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      const int code = run(fake.port(), laser);
      std::fflush(stdout);
      // _exit skips the child's destructors, so the parent's fake server is not torn down by the
      // child.
      _exit(code);
    }
    int status = 0;
    // A failed fork, a failed wait, an abnormal end or a non-zero code marks failure, but the
    // other mode still runs.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      result = 1;
    }
  }
  return result;
}
