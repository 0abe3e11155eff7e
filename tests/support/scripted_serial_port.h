// An in-memory serial::SerialPort for unit tests.
//
// The test scripts what the "device" sends (Feed), sees every write call
// (Writes, Written), and injects faults: a failing open, short writes,
// exceptions of any type from any operation, a dropped link, a port that
// closes under its user. An optional responder answers writes like a device.
//
// The code under test gets the port through Factory(shared port): the factory
// hands out forwarding objects, so the test keeps its handle after the port
// is given away. All members are thread-safe (one internal mutex); the
// responder runs without that mutex held, so it may call Feed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace plintera::testing {

class ScriptedSerialPort : public serial::SerialPort {
 public:
  enum class Operation { kOpen, kAvailable, kRead, kWrite };

  // A factory for the code under test; every port it makes forwards to `port`.
  static serial::SerialPortFactory Factory(std::shared_ptr<ScriptedSerialPort> port);

  // --- scripting ---------------------------------------------------------
  // Bytes the device sends; reads return them in order.
  void Feed(const std::string& bytes);
  // The next call of `op` runs `thrower` (which throws whatever the test
  // wants) instead of its own work. One-shot.
  void FailNext(Operation op, std::function<void()> thrower);
  // open() succeeds but leaves the port closed.
  void SetOpenLeavesClosed(bool value);
  // The next write accepts only the first `count` bytes. One-shot.
  void LimitNextWrite(std::size_t count);
  // The link is gone: available, read and write throw
  // serial::IOException(message) until the next open.
  void DropLink(const std::string& message);
  // The port closes by itself (as after a USB unplug noticed elsewhere).
  void CloseFromDevice();
  // waitReadable ends only on input, a dropped link, wake() or close(),
  // never by its time-out.
  void SetWaitsIgnoreTimeOut(bool value);
  // Called with each accepted write (after it is recorded).
  void SetResponder(std::function<void(const std::string& written)> responder);

  // --- observation -------------------------------------------------------
  std::vector<std::string> Writes() const;  // one entry per accepted write call
  std::string Written() const;              // all accepted bytes, in order
  void ClearWrites();
  std::size_t PendingInput() const;  // fed bytes not yet read
  int OpenCount() const;
  int CloseCount() const;
  serial::Timeout LastTimeout() const;

  // --- serial::SerialPort ------------------------------------------------
  void setPort(const std::string& port) override;
  std::string getPort() const override;
  void setBaudrate(std::uint32_t baudrate) override;
  std::uint32_t getBaudrate() const override;
  void setTimeout(const serial::Timeout& timeout) override;
  void open() override;
  bool isOpen() const override;
  void close() override;
  std::size_t available() override;
  std::string read(std::size_t size = 1) override;
  std::size_t write(const std::string& data) override;
  void flushInput() override;
  void flushOutput() override;
  // Ends when fed bytes wait unread, the link is dropped, wake() or close()
  // was called, or the time-out passes.
  bool waitReadable(std::chrono::milliseconds timeout) override;
  void wake() noexcept override;
  int WaitCount() const;  // waitReadable calls so far
  // The time-out of the last waitReadable call; -1 ms before the first.
  std::chrono::milliseconds LastWaitTimeOut() const;

 private:
  // Runs and clears the thrower scripted for `op`, if any (lock held).
  void MaybeFailLocked(Operation op, std::unique_lock<std::mutex>& lock);
  void ThrowIfDroppedLocked() const;

  mutable std::mutex mutex_;
  std::string port_;
  std::uint32_t baudrate_ = 9600;
  serial::Timeout timeout_;
  bool open_ = false;
  bool open_leaves_closed_ = false;
  bool dropped_ = false;
  std::string drop_message_;
  std::string input_;
  std::vector<std::string> writes_;
  std::size_t write_limit_ = static_cast<std::size_t>(-1);
  std::vector<std::pair<Operation, std::function<void()>>> failures_;
  std::function<void(const std::string&)> responder_;
  int open_count_ = 0;
  int close_count_ = 0;
  int wait_count_ = 0;
  std::chrono::milliseconds last_wait_time_out_{-1};
  bool woken_ = false;
  bool waits_ignore_time_out_ = false;
  std::condition_variable input_changed_;
};

}  // namespace plintera::testing
