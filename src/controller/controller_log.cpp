/*
 * Stamps each entry with the local time and a direction prefix, numbers it from a counter that
 * only grows, and keeps only the newest kCapacity entries by dropping the oldest.
 */
#include "controller/controller_log.h"

#include <chrono>

#include "platform/local_time.h"

namespace {

// Writes the last two decimal digits, zero-padded: 7 gives "07" and 123 gives "23".
void AppendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + (value / 10) % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

std::string ControllerLog::Stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm local = plintera::platform::local_time(now);
  std::string stamp = "[";
  AppendTwoDigits(stamp, local.tm_hour);
  stamp.push_back(':');
  AppendTwoDigits(stamp, local.tm_min);
  stamp.push_back(':');
  AppendTwoDigits(stamp, local.tm_sec);
  stamp += "] ";
  return stamp;
}

void ControllerLog::Add(const std::string& message, bool sent, int line) {
  ControllerLogEntry entry;
  entry.sequence = ++last_sequence_;
  entry.text = Stamp();
  entry.text += sent ? ">> " : "<< ";
  entry.text += message;
  entry.line = line;
  entries_.push_back(std::move(entry));
  // Pushing before popping holds at most kCapacity entries, and the sequence numbers of the kept
  // entries stay unbroken.
  if (entries_.size() > kCapacity) entries_.pop_front();
}
