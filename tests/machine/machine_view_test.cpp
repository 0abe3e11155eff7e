// The controls of the operation facade against what the fake GRBL device
// reports: one row per thing the machine does (a job, a jog, a homing cycle,
// a hold, the spindle switched on by the page's action, by a typed line, by
// a stored start-up line, restored by a spindle stop override, a laser by a
// typed line, flood coolant, the spindle left on through a probe alarm), one
// column per control. A control reads the machine as its status reports
// show it, whoever made it move or switched it on: a stop is refused only
// where nothing moves and nothing is on, a pause acts on what GRBL holds or
// cancels, and an output shown on is switched off by the page's off action
// once the machine rests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "machine/machine_controller.h"
#include "machine/nano_machine_controls.h"
#include "support/fake_grbl.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;
using plintera::testing::FakeGrbl;
using plintera::testing::ManualClock;

FakeGrbl::Options view_options() {
  FakeGrbl::Options options;
  options.move_time = 150ms;
  options.homing_time = 3s;
  return options;
}

class MachineView {
 public:
  MachineView() : fake(view_options()), machine(MachineController::Options{{}, &clock}), controls(machine) {}

  void pass() {
    clock.Advance(5ms);
    machine.tick(clock.now());
    machine.drain_events();
    std::this_thread::sleep_for(1ms);
  }
  template <typename Predicate>
  bool run_until(Predicate done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) pass();
    return done();
  }
  void connect() {
    ASSERT_TRUE(machine.native()->Connect(fake.slave_path(), 115200));
    controls.set_connection_info(fake.slave_path(), 115200);
    machine.begin_session(clock.now());
    ASSERT_TRUE(run_until([&] { return machine.fresh_status(clock.now()) && !machine.positions_pending(); }));
  }
  // Two reports parsed from now on, the last with nothing the driver wrote
  // still unshown: the controller's state is what the device reported after
  // whatever the row did.
  bool settle() {
    const std::uint64_t first = machine.native()->GetStatusReportCount();
    return run_until([&] {
      return machine.native()->GetStatusReportCount() >= first + 2 && !machine.report_precedes_action();
    });
  }
  // The device is in `state` and the driver has parsed reports of it (a
  // homing cycle's line stays unanswered until the cycle ends).
  bool reaches(const std::string& state) {
    if (!run_until([&] { return fake.state() == state; })) return false;
    const std::uint64_t first = machine.native()->GetStatusReportCount();
    return run_until([&] {
      return machine.native()->GetStatusReportCount() >= first + 2 &&
             machine.native()->GetState().status == state;
    });
  }
  bool device_shows(const std::string& word) const {
    return fake.parser_state().find(word) != std::string::npos;
  }
  bool reported(const std::string& field) const {
    return fake.status_report().find(field) != std::string::npos;
  }
  // The device reports `field` now, and the driver has parsed reports since.
  bool reports(const std::string& field) {
    return run_until([&] { return reported(field); }) && settle();
  }
  bool received(unsigned char byte) const {
    const auto bytes = fake.realtime();
    return std::any_of(bytes.begin(), bytes.end(),
                       [byte](const FakeGrbl::RealtimeByte& b) { return b.byte == byte; });
  }
  void start_job(int lines) {
    std::string text;
    for (int i = 1; i <= lines; ++i) text += "G1 X" + std::to_string(i) + " F3000\n";
    const auto path = folder.path() / "job.nc";
    plintera::testing::TempFolder::write(path, text);
    ASSERT_TRUE(controls.load_program_file(path));
    ASSERT_TRUE(run_until([&] { return controls.availability().start; }));
    ASSERT_TRUE(controls.start(clock.now()));
  }

  plintera::testing::TempFolder folder;
  ManualClock clock;
  FakeGrbl fake;
  MachineController machine;
  NanoMachineControls controls;
};

constexpr int kSkip = -1;

struct ViewRow {
  const char* name;
  // What the device holds before the driver connects (may be null).
  std::function<void(FakeGrbl&)> device;
  // Brings the device into the row's situation and waits until the driver
  // has parsed reports of it; false when it never got there.
  std::function<bool(MachineView&)> setup;
  int stop;   // availability().stop
  int shown;  // spindle_enabled() or laser_enabled(): what the page shows on
  int mdi;    // availability().mdi
  int pause;  // pause(): a feed hold, or the jog cancel during a jog
  // The page's off action for the output the row switched on, its expected
  // answer, and what the device shows once it ran.
  std::function<bool(MachineView&)> off;
  int off_taken;
  std::function<bool(MachineView&)> off_done;
  // What else the row guarantees, checked last.
  std::function<void(MachineView&)> more;
};

bool spindle_off(MachineView& v) {
  return v.controls.set_spindle(false, 0, v.clock.now());
}
// The device switched the spindle output off and the page shows it off.
bool spindle_stopped(MachineView& v) {
  return v.run_until([&] { return v.device_shows(" M5 ") && v.reported("|FS:0,0"); }) && v.settle() &&
         !v.controls.spindle_enabled() && !v.controls.laser_enabled();
}

// Held, GRBL reads no line: the off action goes out as the spindle stop,
// which stops the spindle in the hold and leaves it in force (M3) for the
// resume to restore.
bool spindle_stopped_in_hold(MachineView& v) {
  return v.run_until([&] { return v.fake.state() == "Hold:0" && v.reported("|FS:0,0"); }) &&
         v.device_shows(" M3 ");
}

TEST(MachineView, ControlsFollowWhatTheDeviceReports) {
  const std::vector<ViewRow> rows = {
      {"job", nullptr,
       [](MachineView& v) {
         v.start_job(40);
         return v.reaches("Run");
       },
       1, 0, 0, 1, nullptr, kSkip, nullptr,
       [](MachineView& v) {
         EXPECT_TRUE(v.run_until([&] { return v.fake.state() == "Hold:0"; }));
         EXPECT_TRUE(v.received('!'));
       }},
      {"jog", nullptr,
       [](MachineView& v) {
         v.fake.set_move_time(5s);
         EXPECT_TRUE(v.controls.jog(50.0f, 0.0f, 0.0f, 100, v.clock.now()));
         return v.reaches("Jog");
       },
       1, 0, 0, 1, nullptr, kSkip, nullptr,
       [](MachineView& v) {
         // The jog cancel ends the jog; a feed hold arriving after its end
         // would hold the idle machine.
         EXPECT_TRUE(v.run_until([&] { return v.fake.state() == "Idle"; }));
         EXPECT_TRUE(v.received(0x85));
         EXPECT_FALSE(v.received('!'));
         EXPECT_NE(v.machine.snapshot().job, JobState::paused);
       }},
      {"homing", [](FakeGrbl& fake) { fake.set_setting(22, "1"); },
       [](MachineView& v) {
         EXPECT_TRUE(v.controls.home(v.clock.now()));
         return v.reaches("Home");
       },
       1, 0, 0, 0, nullptr, kSkip, nullptr,
       [](MachineView& v) {
         // GRBL does not hold a homing cycle: the byte is refused, not
         // answered as if it had acted.
         EXPECT_FALSE(v.controls.realtime('!', v.clock.now()));
         EXPECT_TRUE(v.reaches("Idle"));
         EXPECT_FALSE(v.received('!'));
       }},
      {"hold", nullptr,
       [](MachineView& v) {
         v.start_job(40);
         if (!v.reaches("Run")) return false;
         EXPECT_TRUE(v.controls.pause());
         return v.reaches("Hold:0");
       },
       1, 0, 0, 0, nullptr, kSkip, nullptr,
       [](MachineView& v) {
         // A cycle start typed by hand resumes the driver's job with the
         // machine: the rest of the program is written and the job ends.
         EXPECT_EQ(v.machine.snapshot().job, JobState::paused);
         const std::size_t written = v.fake.lines().size();
         EXPECT_TRUE(v.controls.realtime('~', v.clock.now()));
         EXPECT_EQ(v.machine.snapshot().job, JobState::running);
         EXPECT_TRUE(v.run_until([&] { return v.machine.snapshot().job == JobState::complete; }, 20s));
         EXPECT_GT(v.fake.lines().size(), written);
       }},
      {"spindle by the page's action", nullptr,
       [](MachineView& v) {
         EXPECT_TRUE(v.controls.set_spindle(true, 1000, v.clock.now()));
         return v.reports("|FS:0,1000");
       },
       1, 1, 1, 0, spindle_off, 1, spindle_stopped, nullptr},
      {"spindle by a typed line", nullptr,
       [](MachineView& v) {
         EXPECT_TRUE(v.controls.mdi("M3 S1000", v.clock.now()));
         return v.reports("|FS:0,1000");
       },
       1, 1, 1, 0, spindle_off, 1, spindle_stopped, nullptr},
      {"spindle by a stored start-up line", [](FakeGrbl& fake) { fake.set_startup_line(0, "M3S1000G4P4"); },
       [](MachineView& v) {
         // GRBL runs the line after the reset and reads nothing while it dwells.
         EXPECT_TRUE(v.controls.soft_reset(v.clock.now()));
         return v.reports("|FS:0,1000");
       },
       1, 1, kSkip, 0, nullptr, kSkip, nullptr,
       [](MachineView& v) {
         // The reset's undo switches it off once the stored line has run.
         EXPECT_TRUE(spindle_stopped(v));
       }},
      {"spindle restored by the spindle stop override", nullptr,
       [](MachineView& v) {
         EXPECT_TRUE(v.controls.mdi("M3 S1000", v.clock.now()));
         if (!v.reports("|FS:0,1000")) return false;
         EXPECT_TRUE(v.controls.realtime('!', v.clock.now()));
         if (!v.reaches("Hold:0")) return false;
         EXPECT_TRUE(v.controls.realtime(0x9E, v.clock.now()));
         if (!v.reports("|FS:0,0")) return false;
         EXPECT_TRUE(v.controls.realtime(0x9E, v.clock.now()));
         return v.reports("|FS:0,1000");
       },
       1, 1, 0, 0, spindle_off, 1, spindle_stopped_in_hold,
       [](MachineView& v) {
         // The resume brings the spindle back, as GRBL's spindle stop does,
         // and the off action's own line then switches it off for good.
         EXPECT_TRUE(v.controls.realtime('~', v.clock.now()));
         EXPECT_TRUE(v.reaches("Idle"));
         EXPECT_TRUE(spindle_stopped(v));
       }},
      {"laser by a typed line", nullptr,
       [](MachineView& v) {
         EXPECT_TRUE(v.controls.mdi("M4 S500", v.clock.now()));
         return v.reports("A:C");
       },
       1, 1, 1, 0, [](MachineView& v) { return v.controls.set_laser(false, 0, v.clock.now()); }, 1,
       spindle_stopped, nullptr},
      {"flood", nullptr,
       [](MachineView& v) {
         EXPECT_TRUE(v.controls.mdi("M8", v.clock.now()));
         return v.reports("A:F");
       },
       1, 0, 1, 0, [](MachineView& v) { return v.controls.mdi("M9", v.clock.now()); }, 1,
       [](MachineView& v) { return v.run_until([&] { return v.device_shows(" M9 "); }); }, nullptr},
      {"spindle through a probe alarm and its unlock",
       [](FakeGrbl& fake) { fake.set_probe(FakeGrbl::ProbeOutcome::kNoContact); },
       [](MachineView& v) {
         EXPECT_TRUE(v.controls.mdi("M3 S1000", v.clock.now()));
         if (!v.reports("|FS:0,1000")) return false;
         EXPECT_TRUE(v.controls.z_probe(15.0f, 5.0f, v.clock.now()));
         if (!v.reaches("Alarm")) return false;
         EXPECT_TRUE(v.run_until([&] { return v.controls.availability().unlock; }));
         EXPECT_TRUE(v.controls.unlock(v.clock.now()));
         return v.reaches("Idle") && v.reports("|FS:0,1000");
       },
       1, 1, 1, 0, spindle_off, 1, spindle_stopped,
       [](MachineView& v) {
         // Only lines that switch outputs off are taken from the halted job.
         EXPECT_FALSE(v.controls.mdi("G0 X1", v.clock.now()));
       }},
  };
  for (const ViewRow& row : rows) {
    SCOPED_TRACE(row.name);
    MachineView v;
    if (row.device) row.device(v.fake);
    v.connect();
    ASSERT_TRUE(row.setup(v)) << v.fake.status_report();
    const auto expect = [](int expected, bool actual, const char* column) {
      if (expected != kSkip) {
        EXPECT_EQ(actual, expected == 1) << column;
      }
    };
    const NanoAvailability a = v.controls.availability();
    expect(row.stop, a.stop, "stop");
    expect(row.shown, v.controls.spindle_enabled() || v.controls.laser_enabled(), "shown");
    expect(row.mdi, a.mdi, "mdi");
    expect(row.pause, v.controls.pause(), "pause");
    if (row.off) {
      const bool taken = row.off(v);
      expect(row.off_taken, taken, "off");
      if (taken && row.off_done) {
        EXPECT_TRUE(row.off_done(v)) << v.fake.status_report();
      }
    }
    if (row.more) row.more(v);
    EXPECT_TRUE(v.fake.violations().empty());
  }
}

}  // namespace
}  // namespace plintera::driver
