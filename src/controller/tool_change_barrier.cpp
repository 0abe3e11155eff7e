#include "controller/tool_change_barrier.h"

#include <cmath>

namespace {

constexpr long long kStatusLimitMs = 5000;  // a status report at least this often
constexpr long long kTcLimitMs = 5000;      // a TC field at least this often
constexpr long long kStartLimitMs = 15000;  // TC:1 after the write at the latest
constexpr long long kFreshStatusMs = 3000;  // the report that proved standstill
constexpr long long kStandstillMs = 599;    // a series must span more than this
// GRBL reports three decimals; the tolerance keeps a 0.01 mm step a match
// although 1.01 - 1.00 is a little above 0.01 in binary floating point.
constexpr double kPositionTolerance = 0.01 + 1e-9;

// now - t without overflow, for t <= now.
unsigned long long Span(long long t, long long now) {
  return static_cast<unsigned long long>(now) - static_cast<unsigned long long>(t);
}

// More than limit ms since t; a time later than now never expires.
bool Expired(long long t, long long now, long long limit) {
  return t <= now && Span(t, now) > static_cast<unsigned long long>(limit);
}

// The state name: the state text up to its first ':' ("Hold:0" is "Hold").
std::string StateName(const std::string& status) {
  return status.substr(0, status.find(':'));
}

}  // namespace

void ToolChangeBarrier::StableIdle::Reset() {
  count = 0;
  since = 0;
  basis.clear();
  positions.clear();
  stable = false;
}

bool ToolChangeBarrier::StableIdle::Observe(const GrblState& report, long long now) {
  bool qualifies = StateName(report.status) == "Idle" && report.has_tool_change && !report.tool_change &&
                   (report.position_basis == "MPos" || report.position_basis == "WPos") &&
                   report.reported_position.size() >= 3;
  for (const double p : report.reported_position) qualifies = qualifies && std::isfinite(p);
  if (!qualifies) {
    Reset();
    return false;
  }

  bool matches = count > 0 && report.position_basis == basis &&
                 report.reported_position.size() == positions.size() && since <= now;
  for (std::size_t i = 0; matches && i < positions.size(); ++i)
    matches = std::fabs(report.reported_position[i] - positions[i]) <= kPositionTolerance;

  if (matches) {
    if (count < 3) ++count;
  } else {
    count = 1;
    since = now;
    basis = report.position_basis;
    positions = report.reported_position;
  }
  stable = count > 2 && Span(since, now) > static_cast<unsigned long long>(kStandstillMs);
  return stable;
}

void ToolChangeBarrier::Reset() {
  state = 0;
  idle.Reset();
  acknowledged = false;
  sent_at = 0;
  last_status = 0;
  last_tc = 0;
  message.clear();
}

void ToolChangeBarrier::Fail(const std::string& reason) {
  if (state == 7) return;
  message = reason.empty() ? kFailed : reason;
  state = 7;
  idle.Reset();
}

void ToolChangeBarrier::CheckTimeout(long long now) {
  if (state == 2) {
    if (Expired(last_status, now, kStatusLimitMs))
      Fail(kStatusTimeout);
    else if (Expired(last_tc, now, kTcLimitMs))
      Fail(kTcTimeout);
  } else if (state >= 3 && state <= 5) {
    if (Expired(last_status, now, kStatusLimitMs))
      Fail(kStatusTimeout);
    else if (state == 3 && Expired(sent_at, now, kStartLimitMs))
      Fail(kNotStarted);
    else if (state == 4 && Expired(last_tc, now, kTcLimitMs))
      Fail(kTcTimeout);
  }
}

bool ToolChangeBarrier::BeforeSend(bool earlier_lines_in_flight, long long now) {
  if (state >= 3) return false;
  if (earlier_lines_in_flight) {
    state = 1;
    idle.Reset();
    return false;
  }
  if (state == 0 || state == 1) {
    state = 2;
    last_status = last_tc = now;
    idle.Reset();
    return false;
  }
  CheckTimeout(now);
  if (state != 2 || !idle.stable) return false;
  // The standstill must have been seen recently, not just once long ago.
  if (Expired(last_status, now, kFreshStatusMs)) {
    idle.Reset();
    return false;
  }
  return true;
}

void ToolChangeBarrier::CommandSent(long long now) {
  CheckTimeout(now);
  if (state != 2 || !idle.stable) return;
  state = 3;
  sent_at = last_status = last_tc = now;
  acknowledged = false;
  idle.Reset();
}

void ToolChangeBarrier::CommandAcknowledged(bool ok, long long now) {
  if (state < 3 || state > 5) return;
  if (!ok) {
    Fail(kRejected);
  } else if (Expired(last_status, now, kStatusLimitMs)) {
    Fail(kStatusTimeout);
  } else if (state == 3) {
    // An early "ok" is remembered; the gate still waits for TC:1.
    if (Expired(sent_at, now, kStartLimitMs))
      Fail(kNotStarted);
    else
      acknowledged = true;
  } else if (state == 4) {
    if (Expired(last_tc, now, kTcLimitMs))
      Fail(kTcTimeout);
    else
      acknowledged = true;
  } else {
    acknowledged = true;
    state = 6;
  }
}

void ToolChangeBarrier::Observe(const GrblState& report, long long now) {
  if (state == 0 || state == 6 || state == 7) return;
  if (StateName(report.status) == "Alarm") {
    Fail(kAlarm);
    return;
  }
  CheckTimeout(now);
  if (state == 7) return;
  last_status = now;
  if (state == 1) return;
  if (report.has_tool_change) {
    last_tc = now;
    if (state == 2) {
      idle.Observe(report, now);
      return;
    }
    if (report.tool_change) {
      state = 4;
      idle.Reset();
      return;
    }
  }
  // No TC field, or TC:0.
  if (state == 2) {
    idle.Observe(report, now);
  } else if (state == 4 || state == 5) {
    if (idle.Observe(report, now))
      state = acknowledged ? 6 : 5;
    else
      state = 4;
  }
  // State 3 keeps waiting for TC:1.
}
