/*
 * Implements the scripted in-memory port: the test's calls such as Feed, FailNext and DropLink and
 * the SerialPort calls of the code under test all change one set of fields under mutex_, and
 * input_changed_ wakes a thread blocked in waitReadable when input, a drop, close or wake arrives.
 * The available, read and write operations check, in order, a scripted failure, a dropped link and
 * whether the port is open before doing their work. The code under test receives ForwardingPort
 * objects that share ownership of the scripted port, so both sides see the same state.
 */
#include "support/scripted_serial_port.h"

#include <algorithm>
#include <utility>

namespace plintera::testing {

namespace {

// What the code under test owns: forwards every call to the shared port.
class ForwardingPort final : public serial::SerialPort {
 public:
  // Holding a shared_ptr keeps the scripted port alive as long as any forwarding object;
  // destroying one does not close the port.
  explicit ForwardingPort(std::shared_ptr<ScriptedSerialPort> port) : port_(std::move(port)) {}
  void setPort(const std::string& port) override { port_->setPort(port); }
  std::string getPort() const override { return port_->getPort(); }
  void setBaudrate(std::uint32_t baudrate) override { port_->setBaudrate(baudrate); }
  std::uint32_t getBaudrate() const override { return port_->getBaudrate(); }
  void setTimeout(const serial::Timeout& timeout) override { port_->setTimeout(timeout); }
  void open() override { port_->open(); }
  bool isOpen() const override { return port_->isOpen(); }
  void close() override { port_->close(); }
  std::size_t available() override { return port_->available(); }
  std::string read(std::size_t size) override { return port_->read(size); }
  std::size_t write(const std::string& data) override { return port_->write(data); }
  void flushInput() override { port_->flushInput(); }
  void flushOutput() override { port_->flushOutput(); }
  bool waitReadable(std::chrono::milliseconds timeout) override { return port_->waitReadable(timeout); }
  void wake() noexcept override { port_->wake(); }

 private:
  std::shared_ptr<ScriptedSerialPort> port_;
};

}  // namespace

serial::SerialPortFactory ScriptedSerialPort::Factory(std::shared_ptr<ScriptedSerialPort> port) {
  // Each factory call makes a new forwarding object over the same port, so a reopen by the code
  // under test keeps the scripted state and counters.
  return [port]() -> std::unique_ptr<serial::SerialPort> { return std::make_unique<ForwardingPort>(port); };
}

void ScriptedSerialPort::Feed(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  input_ += bytes;
  input_changed_.notify_all();
}

// Failures queue in call order and each operation takes the first entry for it, so two FailNext
// calls for kRead fail two reads.
void ScriptedSerialPort::FailNext(Operation op, std::function<void()> thrower) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.emplace_back(op, std::move(thrower));
}

void ScriptedSerialPort::SetOpenLeavesClosed(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_leaves_closed_ = value;
}

void ScriptedSerialPort::LimitNextWrite(std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A count of 0 makes the next write record an empty entry and return 0.
  write_limit_ = count;
}

void ScriptedSerialPort::DropLink(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared by the next open(); waiters are woken so waitReadable can report the drop.
  dropped_ = true;
  drop_message_ = message;
  input_changed_.notify_all();
}

void ScriptedSerialPort::CloseFromDevice() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unlike close(), this neither raises CloseCount nor wakes a waiting waitReadable.
  open_ = false;
}

void ScriptedSerialPort::SetWaitsIgnoreTimeOut(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  waits_ignore_time_out_ = value;
}

void ScriptedSerialPort::SetResponder(std::function<void(const std::string&)> responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<std::string> ScriptedSerialPort::Writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::string ScriptedSerialPort::Written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const auto& w : writes_) all += w;
  return all;
}

void ScriptedSerialPort::ClearWrites() {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_.clear();
}

std::size_t ScriptedSerialPort::PendingInput() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return input_.size();
}

int ScriptedSerialPort::OpenCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_count_;
}

int ScriptedSerialPort::CloseCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return close_count_;
}

serial::Timeout ScriptedSerialPort::LastTimeout() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeout_;
}

void ScriptedSerialPort::setPort(const std::string& port) {
  std::lock_guard<std::mutex> lock(mutex_);
  port_ = port;
}

std::string ScriptedSerialPort::getPort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

void ScriptedSerialPort::setBaudrate(std::uint32_t baudrate) {
  std::lock_guard<std::mutex> lock(mutex_);
  baudrate_ = baudrate;
}

std::uint32_t ScriptedSerialPort::getBaudrate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return baudrate_;
}

void ScriptedSerialPort::setTimeout(const serial::Timeout& timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  timeout_ = timeout;
}

void ScriptedSerialPort::MaybeFailLocked(Operation op, std::unique_lock<std::mutex>& lock) {
  const auto it =
      std::find_if(failures_.begin(), failures_.end(), [op](const auto& f) { return f.first == op; });
  if (it == failures_.end()) return;
  // The thrower is moved out and erased before the mutex is released, so it runs once even if
  // another thread calls in, and it may call back into the port without deadlock; if it returns
  // instead of throwing, the operation goes on with the lock taken again.
  const std::function<void()> thrower = std::move(it->second);
  failures_.erase(it);
  lock.unlock();
  thrower();
  lock.lock();
}

void ScriptedSerialPort::ThrowIfDroppedLocked() const {
  if (dropped_) throw serial::IOException(drop_message_);
}

void ScriptedSerialPort::open() {
  std::unique_lock<std::mutex> lock(mutex_);
  MaybeFailLocked(Operation::kOpen, lock);
  // Reached only when no scripted failure threw; the drop is cleared even when the port is left
  // closed.
  ++open_count_;
  dropped_ = false;
  open_ = !open_leaves_closed_;
}

bool ScriptedSerialPort::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

void ScriptedSerialPort::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++close_count_;
  open_ = false;
  // woken_ lets a blocked waitReadable return, with false since the port is now closed.
  woken_ = true;
  input_changed_.notify_all();
}

std::size_t ScriptedSerialPort::available() {
  std::unique_lock<std::mutex> lock(mutex_);
  MaybeFailLocked(Operation::kAvailable, lock);
  ThrowIfDroppedLocked();
  if (!open_) throw serial::PortNotOpenedException("available");
  return input_.size();
}

std::string ScriptedSerialPort::read(std::size_t size) {
  std::unique_lock<std::mutex> lock(mutex_);
  MaybeFailLocked(Operation::kRead, lock);
  ThrowIfDroppedLocked();
  if (!open_) throw serial::PortNotOpenedException("read");
  // substr caps at what was fed: read(10) with 3 bytes pending returns those 3, and with none
  // pending returns an empty string without waiting.
  const std::string out = input_.substr(0, size);
  input_.erase(0, out.size());
  return out;
}

std::size_t ScriptedSerialPort::write(const std::string& data) {
  std::unique_lock<std::mutex> lock(mutex_);
  MaybeFailLocked(Operation::kWrite, lock);
  ThrowIfDroppedLocked();
  if (!open_) throw serial::PortNotOpenedException("write");
  const std::size_t count = std::min(data.size(), write_limit_);
  // The limit is reset before the write is recorded, so only one write is shortened: with a limit
  // of 4, writing "abcdef" records and returns "abcd".
  write_limit_ = static_cast<std::size_t>(-1);
  const std::string accepted = data.substr(0, count);
  writes_.push_back(accepted);
  // The responder is copied and called without the lock, so it may Feed or script again; a
  // SetResponder during the call does not affect it.
  const auto responder = responder_;
  lock.unlock();
  if (responder) responder(accepted);
  return count;
}

void ScriptedSerialPort::flushInput() {
  std::lock_guard<std::mutex> lock(mutex_);
  input_.clear();
}

// Writes are recorded at once, so there is nothing to flush.
void ScriptedSerialPort::flushOutput() {}

bool ScriptedSerialPort::waitReadable(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++wait_count_;
  last_wait_time_out_ = timeout;
  // Input or a drop counts only while open: on a closed port the wait ends by wake, close or
  // time-out and returns false.
  const auto readable = [this] { return open_ && (!input_.empty() || dropped_); };
  if (waits_ignore_time_out_) {
    input_changed_.wait(lock, [&] { return woken_ || readable(); });
  } else {
    input_changed_.wait_for(lock, timeout, [&] { return woken_ || readable(); });
  }
  // woken_ is consumed here, so a wake() made before the wait makes the next wait return at once,
  // and only that one.
  woken_ = false;
  return readable();
}

void ScriptedSerialPort::wake() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  woken_ = true;
  input_changed_.notify_all();
}

int ScriptedSerialPort::WaitCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wait_count_;
}

std::chrono::milliseconds ScriptedSerialPort::LastWaitTimeOut() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_wait_time_out_;
}

}  // namespace plintera::testing
