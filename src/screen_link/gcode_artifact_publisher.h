// GcodeArtifactPublisher uploads the prepared G-code files of a carve job and
// builds its "gcode_ready" job manifest, on one worker thread.
//
// Each request's files are first copied into a private staging folder
// "plintera-gcode-upload-<uuid>" in the temporary folder (created
// exclusively, mode 0700, removed on every path), so the bytes uploaded are
// the bytes whose size and SHA-256 the manifest states. Requests wait in a
// FIFO over 4 slots and run one at a time; a request ends after 900 s.
//
// Threads: submit, poll and cancel are called from the service loop; they
// take the publisher's lock only for a few field moves and never wait for
// file or network I/O. Results travel only through poll. Users hold the
// publisher through this class, whose operations are virtual so that tests
// of its users can put a double in its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "screen_link/gcode_upload.h"

namespace plintera::driver {

// A new lease on a task file: holders keep the file known to be in use.
std::shared_ptr<FileLease> retain_task_file(const std::filesystem::path& path);

struct GcodeArtifactRequest {
  std::uint64_t id = 0;                  // not 0; unique among the requests the publisher holds
  std::string token;                     // bearer token: 1..8192 bytes of 0x20..0x7E, not only spaces
  std::string device_id;                 // 1..512 bytes, none below 0x20 nor 0x7F, not only blanks
  std::string job_id;                    // <= 128 bytes, none below 0x20 nor 0x7F; may be empty
  std::string source_file_id;            // <= 512 bytes, same bytes; may be empty
  std::string task_id;                   // <= 256 bytes, same bytes; may be empty
  std::vector<GcodeArtifactFile> files;  // 1..16; each with a file name and a `name` of <= 32 bytes
};

struct GcodeArtifactEvent {
  std::uint64_t request_id = 0;
  bool success = false;
  nlohmann::json manifest;  // the manifest object on success, null on failure
  std::string error;        // empty on success
};

class GcodeArtifactPublisher {
 public:
  // Uploads to `upload_url`; when it is empty, to DRIVER_GCODE_UPLOAD_URL
  // when set and not empty, else to the built-in endpoint. Throws
  // std::invalid_argument with the endpoint rule's message for a refused URL.
  explicit GcodeArtifactPublisher(std::string upload_url);
  // Uploads through `adapter`, unchanged (no retries added). Throws
  // std::invalid_argument "G-code upload adapter must be callable" for an
  // empty one. `clock` drives the 900 s request deadline and must outlive
  // the publisher.
  explicit GcodeArtifactPublisher(GcodeUploadAdapter adapter,
                                  const platform::Clock& clock = platform::steady_clock());
  // Cancels the running upload, waits for the worker (a fraction of a second)
  // and discards every queued request and unpolled event.
  virtual ~GcodeArtifactPublisher();

  GcodeArtifactPublisher(const GcodeArtifactPublisher&) = delete;
  GcodeArtifactPublisher& operator=(const GcodeArtifactPublisher&) = delete;

  // Queues the request and takes its contents; false, leaving nothing behind,
  // when it breaks a field rule, the publisher is stopping, an unpolled slot
  // holds the same id, or all 4 slots are taken (finished but unpolled ones
  // included).
  virtual bool submit(GcodeArtifactRequest request);
  // The events of every finished request, in slot order; their slots become
  // free. Each event is returned once.
  virtual std::vector<GcodeArtifactEvent> poll();
  // Asks the request with this id to stop; it still ends with an event
  // ("G-code artifact upload cancelled"). Unknown ids are ignored.
  virtual void cancel(std::uint64_t request_id);

  struct Impl;

 protected:
  // For test doubles that override every operation: no worker, no adapter;
  // the base operations then accept nothing and report nothing.
  GcodeArtifactPublisher() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::driver
