// The driver's own log file, "native-driver.log", one sanitised line per
// event: "<UTC time> <message>[ dropped_log_events=<n>]". `write` only queues
// (never touches the disk, never blocks on I/O) and is safe from any thread;
// a private writer thread writes, flushes and rotates at 5 MiB keeping
// ".1" (newest) to ".3" (oldest). A rotated name that cannot be renamed is
// skipped, with a "log_rotation_skipped" line in the log (the current file
// is emptied when it is the one that stays). A write failure stops file
// logging for the rest of the run with one line on standard error.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace plintera::driver {

class ServiceLog {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // Creates `folder` (filesystem_error passes through) and proves the file
  // can be opened for appending, else std::runtime_error "Cannot open driver
  // log file: <path>: <reason>" ("is a folder", "is not a regular file" for
  // a FIFO or device, or the system's text); then starts the writer. An
  // existing file is continued. The file is never reached through a link at
  // its name: the start-up and the writer's own opens (after a rotation too)
  // refuse a symbolic link with std::runtime_error "Driver log file is a
  // symbolic link: <path>" and a file with more than one (hard) link with
  // "Driver log file has more than one link: <path>", so no logged text
  // lands in, or creates, another file.
  // `clock` (a test seam) stamps each line when the writer formats it.
  explicit ServiceLog(std::filesystem::path folder, WallClock clock = {});

  // Writes everything still queued (unless the writer has stopped), then joins.
  ~ServiceLog();

  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // Absolute path of the log file; fixed after construction.
  const std::filesystem::path& path() const;

  // Cuts the message to 2048 bytes, replaces bytes below 32 and 127 by
  // spaces, and queues it; with 2048 messages waiting it is counted as dropped.
  void write(std::string message);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::driver
