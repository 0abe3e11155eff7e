// The tool-change gate: keeps streaming from running across a physical
// tool-magazine cycle. Driven by the controller under its state mutex; not
// thread-safe on its own. Times are steady-clock milliseconds.
#pragma once

#include <string>
#include <vector>

#include "controller/grbl_parsers.h"

class ToolChangeBarrier {
 public:
  // 0 idle, 1 earlier lines in flight, 2 waiting for stable Idle before
  // sending, 3 sent and waiting for TC:1, 4 cycle running, 5 standing still
  // and the "ok" missing, 6 completed, 7 failed (message holds the reason).
  int state = 0;
  std::string message;

  // The gate's transitions are not wired yet: a tool-change line passes it
  // at once and these calls leave it as it is.
  void CommandSent(long long /*now*/) {}
  void CommandAcknowledged(bool /*ok*/, long long /*now*/) {}
  void Observe(const GrblState& /*report*/, long long /*now*/) {}

  // Fails the gate; the first reason stays.
  void Fail(const std::string& reason) {
    if (state == 7) return;
    message = reason.empty() ? "Tool change failed" : reason;
    state = 7;
  }
  void Reset() {
    state = 0;
    message.clear();
  }
  bool IsActive() const { return state != 0 && state != 6; }
  bool IsAwaitingCompletion() const { return state >= 3 && state <= 5; }
};
