// The diagnostics notes of the native adapter, read back from the recorder's
// session records.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "diagnostics/flight_fixture.h"
#include "machine/native_nano_controller.h"
#include "machine_rig.h"

namespace plintera::driver::serial_flight {
namespace {

class AdapterNotes : public FlightTest {
 protected:
  std::vector<std::string> note_texts(const std::string& event) {
    shutdown();  // flushes and joins the writer
    std::vector<std::string> texts;
    for (const auto& record : with_event(session_records(directory()), event))
      texts.push_back(record.at("text"));
    return texts;
  }
};

TEST_F(AdapterNotes, SnapshotLoadAndRefusedStart) {
  initialize(root_, true);
  plintera::testing::MachineRig rig;
  rig.ConnectIn("Alarm");
  rig.tick();
  const auto program = root_ / "job.nc";
  std::ofstream(program) << "G0 X1\nG0 X2\n";
  rig.machine.load_program_file(program);
  // CanStartJob refuses in Alarm, so the machine controller never asks the
  // adapter; the adapter itself reads the controller's refusal back.
  NativeNanoController adapter(
      CncController::Options{plintera::testing::ScriptedSerialPort::Factory(
                                 std::make_shared<plintera::testing::ScriptedSerialPort>()),
                             &rig.clock, false});
  EXPECT_FALSE(adapter.start_job(0));
  MachineSnapshot snapshot;
  adapter.sample(snapshot, rig.now(), [](std::string_view, std::string_view, std::int32_t) {});
  EXPECT_EQ(snapshot.job, JobState::failed);
  EXPECT_EQ(snapshot.error, "Cannot start: machine is not connected.");

  EXPECT_EQ(note_texts("program_loaded"), (std::vector<std::string>{"load=1"}));
  EXPECT_EQ(note_texts("job_start_attempt"), (std::vector<std::string>{"load=0 run=1"}));
  EXPECT_EQ(note_texts("job_start_rejected"),
            (std::vector<std::string>{"Cannot start: machine is not connected."}));
  // One per adapter: written when the counts or the state text moved.
  EXPECT_EQ(
      note_texts("controller_snapshot"),
      (std::vector<std::string>{
          "load=0 run=0 state=Alarm connected=1 sent=0 processed=0 total=0 wpos=0.000000,0.000000,0.000000",
          "load=0 run=1 state=Disconnected connected=0 sent=0 processed=0 total=0 "
          "wpos=0.000000,0.000000,0.000000"}));
}

}  // namespace
}  // namespace plintera::driver::serial_flight
