// What the GRBL 1.1h firmware core itself reported for short programs run
// one line at a time: after each line had run to its end, the machine
// position and the work coordinate offset (millimetres). The programs use
// every word that moves an axis or changes what a position means, in orders
// CAM output and hand edits use. Row 0 is the state after the setup lines.
// Where a row holds GRBL's "$G" answer, the program relies on the modes a
// line without their word keeps: the motion, plane, feed mode, units,
// spindle, coolant, feed and speed.
// The setup holds G54 at 2,1,0, G55 at 10,5,-1, G56 at -4,6,-2, the stored
// G28 position 20,15,-2 and G30 position 30,10,-4; its "$" lines only speed
// up the core's moves and open its probe pin, and change no position.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

namespace plintera::driver::testing {

struct TraceRow {
  int line;                    // 0: after the setup
  std::array<double, 3> mpos;  // machine position
  // The offset here includes G92 and G43.1, not only the work system: in p5, "G92 X0 Y0" at
  // machine 3,2 turns wco 2,1 into 3,2, and in p6 "G43.1 Z1.5" turns wco Z 0 into 1.5, so the next
  // "G1 Z2" lands at machine Z 3.5. In p8 and p9 the program end word (M2, M30) brings wco from
  // the G55 values back to 2,1,0, the G54 values.
  std::array<double, 3> wco;   // work coordinate offset
  const char* gc = nullptr;    // GRBL's answer to "$G" then, where recorded
};

struct TraceProgram {
  // A short key, "p" with the program's position and a tag, different for each of the thirteen
  // programs.
  const char* name;
  // Plain words on which G-code words and orders the program exercises.
  const char* what;
  // The same fifteen lines open each setup: they store the work offsets and the G28 and G30
  // positions and end at machine zero. p3 adds "G10 L2 P1 Z-3" and p8 and p10 add "G55", which is
  // why their row 0 shows wco 2,1,-3 and 10,5,-1 instead of 2,1,0.
  std::vector<std::string> setup;
  std::vector<std::string> lines;
  // Positions are in millimetres even while a program runs in G20: in p6, "G20" then "G1 X0.5
  // Y0.2" gives machine 14.700,6.080, that is 0.5 in = 12.7 mm plus wco 2 and 0.2 in = 5.08 mm
  // plus wco 1; the later "G1 Z0.1" gives 2.54 plus 1.5 = 4.04.
  std::vector<TraceRow> rows;  // one per line, from 0
  // The resume lines refused, and why, when the job is saved after its last
  // line (before its program end); every other line enters where the row of
  // the line before says.
  std::map<int, std::string> refused;
};

// Being inline in a header, the function and its static table are one object shared by every
// translation unit that includes it.
inline const std::vector<TraceProgram>& grbl_trace_programs() {
  // Built on the first call and kept for the life of the program; C++ makes that first
  // initialisation thread-safe. Two rows show rules worth knowing: p11's "G92.1 X2" lands at
  // machine 5, which is 2 plus the old wco 3, while its row shows wco back at 2; and p7's probe
  // "G38.3 Z-2" ends at machine Z -2, after which "G92 Z0" makes wco Z -2.
  static const std::vector<TraceProgram> programs = {
      {"p1_system_change",
       "a work system change part-way (G54 then G55)",
       {"$110=5000", "$111=5000", "$112=5000", "$120=800", "$121=800", "$122=800", "$6=1",
        "G10 L2 P1 X2 Y1 Z0", "G10 L2 P2 X10 Y5 Z-1", "G10 L2 P3 X-4 Y6 Z-2", "G53 G0 X20 Y15 Z-2", "G28.1",
        "G53 G0 X30 Y10 Z-4", "G30.1", "G53 G0 X0 Y0 Z0"},
       {"G21 G90", "G54", "G0 Z1", "G1 X2 Y1 F3000", "G55", "G1 X3", "G1 X4", "G1 Y2 Z-0.5", "G0 Z1",
        "G1 X5 Y3"},
       {
           {0, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {1, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {2, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {3, {0.000, 0.000, 1.000}, {2.000, 1.000, 0.000}},
           {4, {4.000, 2.000, 1.000}, {2.000, 1.000, 0.000}},
           {5, {4.000, 2.000, 1.000}, {10.000, 5.000, -1.000}},
           {6, {13.000, 2.000, 1.000}, {10.000, 5.000, -1.000}},
           {7, {14.000, 2.000, 1.000}, {10.000, 5.000, -1.000}},
           {8, {14.000, 7.000, -1.500}, {10.000, 5.000, -1.000}},
           {9, {14.000, 7.000, 0.000}, {10.000, 5.000, -1.000}},
           {10, {15.000, 8.000, 0.000}, {10.000, 5.000, -1.000}},
       },
       {
           {1, "Cannot resume at line 1: no line before it gives the machine position of X"},
           {2, "Cannot resume at line 2: no line before it gives the machine position of X"},
           {3, "Cannot resume at line 3: no line before it gives the machine position of X"},
           {4, "Cannot resume at line 4: no line before it gives the machine position of X"},
       }},
      {"p2_leading_g53",
       "a leading G53 G0 Z0, an arc, G53 again and M30 at the end",
       {"$110=5000", "$111=5000", "$112=5000", "$120=800", "$121=800", "$122=800", "$6=1",
        "G10 L2 P1 X2 Y1 Z0", "G10 L2 P2 X10 Y5 Z-1", "G10 L2 P3 X-4 Y6 Z-2", "G53 G0 X20 Y15 Z-2", "G28.1",
        "G53 G0 X30 Y10 Z-4", "G30.1", "G53 G0 X0 Y0 Z0"},
       {"G21 G90 G17 G54", "G53 G0 Z0", "G0 X5 Y4", "G0 Z1", "G1 Z-1 F3000", "G1 X8 Y6", "G2 X10 Y4 I2 J0",
        "G53 G0 Z0", "G0 X0 Y0", "M30"},
       {
           {0, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {1, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {2, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {3, {7.000, 5.000, 0.000}, {2.000, 1.000, 0.000}},
           {4, {7.000, 5.000, 1.000}, {2.000, 1.000, 0.000}},
           {5, {7.000, 5.000, -1.000}, {2.000, 1.000, 0.000}},
           {6, {10.000, 7.000, -1.000}, {2.000, 1.000, 0.000}},
           {7, {12.000, 5.000, -1.000}, {2.000, 1.000, 0.000}},
           {8, {12.000, 5.000, 0.000}, {2.000, 1.000, 0.000}},
           {9, {2.000, 1.000, 0.000}, {2.000, 1.000, 0.000}},
           {10, {2.000, 1.000, 0.000}, {2.000, 1.000, 0.000}},
       },
       {
           {1, "Cannot resume at line 1: no line before it gives the machine position of X"},
           {2, "Cannot resume at line 2: no line before it gives the machine position of X"},
           {3, "Cannot resume at line 3: no line before it gives the machine position of X"},
       }},
      {"p3_laser",
       "a laser program that never moves Z, G54 Z at -3",
       {"$110=5000", "$111=5000", "$112=5000", "$120=800", "$121=800", "$122=800", "$6=1",
        "G10 L2 P1 X2 Y1 Z0", "G10 L2 P2 X10 Y5 Z-1", "G10 L2 P3 X-4 Y6 Z-2", "G53 G0 X20 Y15 Z-2", "G28.1",
        "G53 G0 X30 Y10 Z-4", "G30.1", "G53 G0 X0 Y0 Z0", "G10 L2 P1 Z-3"},
       {"G00 G17 G40 G21 G54", "G90", "M4 S0", "G0 X5 Y5", "G1 X10 Y5 F3000 S500", "G1 X10 Y10", "G1 X5 Y10",
        "G1 X5 Y5", "M5", "G0 X0 Y0"},
       {
           {0, {0.000, 0.000, 0.000}, {2.000, 1.000, -3.000}},
           {1, {0.000, 0.000, 0.000}, {2.000, 1.000, -3.000}},
           {2, {0.000, 0.000, 0.000}, {2.000, 1.000, -3.000}},
           {3, {0.000, 0.000, 0.000}, {2.000, 1.000, -3.000}},
           {4, {7.000, 6.000, 0.000}, {2.000, 1.000, -3.000}},
           {5, {12.000, 6.000, 0.000}, {2.000, 1.000, -3.000}},
           {6, {12.000, 11.000, 0.000}, {2.000, 1.000, -3.000}},
           {7, {7.000, 11.000, 0.000}, {2.000, 1.000, -3.000}},
           {8, {7.000, 6.000, 0.000}, {2.000, 1.000, -3.000}},
           {9, {7.000, 6.000, 0.000}, {2.000, 1.000, -3.000}},
           {10, {2.000, 1.000, 0.000}, {2.000, 1.000, -3.000}},
       },
       {
           {1, "Cannot resume at line 1: no line before it gives the machine position of X"},
           {2, "Cannot resume at line 2: no line before it gives the machine position of X"},
           {3, "Cannot resume at line 3: no line before it gives the machine position of X"},
           {4, "Cannot resume at line 4: no line before it gives the machine position of X"},
       }},
      {"p4_home_moves",
       "G28 with Z, bare G30, G28 with X and Y",
       {"$110=5000", "$111=5000", "$112=5000", "$120=800", "$121=800", "$122=800", "$6=1",
        "G10 L2 P1 X2 Y1 Z0", "G10 L2 P2 X10 Y5 Z-1", "G10 L2 P3 X-4 Y6 Z-2", "G53 G0 X20 Y15 Z-2", "G28.1",
        "G53 G0 X30 Y10 Z-4", "G30.1", "G53 G0 X0 Y0 Z0"},
       {"G21 G90 G54", "G0 X3 Y2 Z1", "G28 Z5", "G1 X6 F3000", "G30", "G0 X4 Y3", "G0 Z2", "G28 X1 Y1",
        "G0 X2", "G1 Z0.5"},
       {
           {0, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {1, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {2, {5.000, 3.000, 1.000}, {2.000, 1.000, 0.000}},
           {3, {5.000, 3.000, -2.000}, {2.000, 1.000, 0.000}},
           {4, {8.000, 3.000, -2.000}, {2.000, 1.000, 0.000}},
           {5, {30.000, 10.000, -4.000}, {2.000, 1.000, 0.000}},
           {6, {6.000, 4.000, -4.000}, {2.000, 1.000, 0.000}},
           {7, {6.000, 4.000, 2.000}, {2.000, 1.000, 0.000}},
           {8, {20.000, 15.000, 2.000}, {2.000, 1.000, 0.000}},
           {9, {4.000, 15.000, 2.000}, {2.000, 1.000, 0.000}},
           {10, {4.000, 15.000, 0.500}, {2.000, 1.000, 0.000}},
       },
       {
           {1, "Cannot resume at line 1: no line before it gives the machine position of X"},
           {2, "Cannot resume at line 2: no line before it gives the machine position of X"},
       }},
      {"p5_g92",
       "G92.1 first, step and repeat with a G92 per part and a G28 between",
       {"$110=5000", "$111=5000", "$112=5000", "$120=800", "$121=800", "$122=800", "$6=1",
        "G10 L2 P1 X2 Y1 Z0", "G10 L2 P2 X10 Y5 Z-1", "G10 L2 P3 X-4 Y6 Z-2", "G53 G0 X20 Y15 Z-2", "G28.1",
        "G53 G0 X30 Y10 Z-4", "G30.1", "G53 G0 X0 Y0 Z0"},
       {"G21 G90 G54 G92.1", "G0 X1 Y1 Z2", "G92 X0 Y0", "G1 X3 F3000", "G1 Y2", "G28", "G0 X5 Y0", "G92 X0",
        "G1 X2 Y1", "G0 Z1"},
       {
           {0, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {1, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {2, {3.000, 2.000, 2.000}, {2.000, 1.000, 0.000}},
           {3, {3.000, 2.000, 2.000}, {3.000, 2.000, 0.000}},
           {4, {6.000, 2.000, 2.000}, {3.000, 2.000, 0.000}},
           {5, {6.000, 4.000, 2.000}, {3.000, 2.000, 0.000}},
           {6, {20.000, 15.000, -2.000}, {3.000, 2.000, 0.000}},
           {7, {8.000, 2.000, -2.000}, {3.000, 2.000, 0.000}},
           {8, {8.000, 2.000, -2.000}, {8.000, 2.000, 0.000}},
           {9, {10.000, 3.000, -2.000}, {8.000, 2.000, 0.000}},
           {10, {10.000, 3.000, 1.000}, {8.000, 2.000, 0.000}},
       },
       {
           {1, "Cannot resume at line 1: no line before it gives the machine position of X"},
           {2, "Cannot resume at line 2: no line before it gives the machine position of X"},
       }},
      {"p6_tool_units",
       "G43.1 tool offsets and a switch to G20 and back",
       {"$110=5000", "$111=5000", "$112=5000", "$120=800", "$121=800", "$122=800", "$6=1",
        "G10 L2 P1 X2 Y1 Z0", "G10 L2 P2 X10 Y5 Z-1", "G10 L2 P3 X-4 Y6 Z-2", "G53 G0 X20 Y15 Z-2", "G28.1",
        "G53 G0 X30 Y10 Z-4", "G30.1", "G53 G0 X0 Y0 Z0"},
       {"G21 G90 G54", "G0 X2 Y2 Z5", "G43.1 Z1.5", "G1 Z2 F3000", "G20", "G1 X0.5 Y0.2", "G1 Z0.1", "G21",
        "G43.1 Z-0.5", "G1 X3 Z4"},
       {
           {0, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {1, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {2, {4.000, 3.000, 5.000}, {2.000, 1.000, 0.000}},
           {3, {4.000, 3.000, 5.000}, {2.000, 1.000, 1.500}},
           {4, {4.000, 3.000, 3.500}, {2.000, 1.000, 1.500}},
           {5, {4.000, 3.000, 3.500}, {2.000, 1.000, 1.500}},
           {6, {14.700, 6.080, 3.500}, {2.000, 1.000, 1.500}},
           {7, {14.700, 6.080, 4.040}, {2.000, 1.000, 1.500}},
           {8, {14.700, 6.080, 4.040}, {2.000, 1.000, 1.500}},
           {9, {14.700, 6.080, 4.040}, {2.000, 1.000, -0.500}},
           {10, {5.000, 6.080, 3.500}, {2.000, 1.000, -0.500}},
       },
       {
           {1, "Cannot resume at line 1: no line before it gives the machine position of X"},
           {2, "Cannot resume at line 2: no line before it gives the machine position of X"},
           {3,
            "Cannot resume at line 3: line 3 changes the tool length offset, and the one the job started "
            "with is not in the program"},
           {4,
            "Cannot resume at line 4: line 3 changes the tool length offset, and the one the job started "
            "with is not in the program"},
       }},
      {"p7_probe",
       "G38.3 then G92 Z0 at the probe end",
       {"$110=5000", "$111=5000", "$112=5000", "$120=800", "$121=800", "$122=800", "$6=1",
        "G10 L2 P1 X2 Y1 Z0", "G10 L2 P2 X10 Y5 Z-1", "G10 L2 P3 X-4 Y6 Z-2", "G53 G0 X20 Y15 Z-2", "G28.1",
        "G53 G0 X30 Y10 Z-4", "G30.1", "G53 G0 X0 Y0 Z0"},
       {"G21 G90 G54", "G0 X2 Y2 Z3", "G38.3 Z-2 F3000", "G92 Z0", "G0 Z5", "G0 X4", "G1 Z-1 F3000", "G1 Y5"},
       {
           {0, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {1, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {2, {4.000, 3.000, 3.000}, {2.000, 1.000, 0.000}},
           {3, {4.000, 3.000, -2.000}, {2.000, 1.000, 0.000}},
           {4, {4.000, 3.000, -2.000}, {2.000, 1.000, -2.000}},
           {5, {4.000, 3.000, 3.000}, {2.000, 1.000, -2.000}},
           {6, {6.000, 3.000, 3.000}, {2.000, 1.000, -2.000}},
           {7, {6.000, 3.000, -3.000}, {2.000, 1.000, -2.000}},
           {8, {6.000, 6.000, -3.000}, {2.000, 1.000, -2.000}},
       },
       {
           {1, "Cannot resume at line 1: no line before it gives the machine position of X"},
           {2, "Cannot resume at line 2: no line before it gives the machine position of X"},
           {3,
            "Cannot resume at line 3: line 4 changes the G92 offset of Z, and the one the job started with "
            "is not in the program"},
           {4, "Cannot resume at line 4: line 3 probes, and where Z stopped is not in the program"},
           {5, "Cannot resume at line 5: line 3 probes, and where Z stopped is not in the program"},
           {6, "Cannot resume at line 6: line 4 sets a G92 offset from a position the program does not give"},
           {7, "Cannot resume at line 7: line 4 sets a G92 offset from a position the program does not give"},
       }},
      {"p8_no_system_m2",
       "no work system named, started in G55, M2 part-way",
       {"$110=5000", "$111=5000", "$112=5000", "$120=800", "$121=800", "$122=800", "$6=1",
        "G10 L2 P1 X2 Y1 Z0", "G10 L2 P2 X10 Y5 Z-1", "G10 L2 P3 X-4 Y6 Z-2", "G53 G0 X20 Y15 Z-2", "G28.1",
        "G53 G0 X30 Y10 Z-4", "G30.1", "G53 G0 X0 Y0 Z0", "G55"},
       {"G21 G90", "G0 X1 Y1 Z1", "G1 X3 F3000", "M2", "G0 X2 Y2", "G1 Z0", "G1 X4", "G1 Y3"},
       {
           {0, {0.000, 0.000, 0.000}, {10.000, 5.000, -1.000}},
           {1, {0.000, 0.000, 0.000}, {10.000, 5.000, -1.000}},
           {2, {11.000, 6.000, 0.000}, {10.000, 5.000, -1.000}},
           {3, {13.000, 6.000, 0.000}, {10.000, 5.000, -1.000}},
           {4, {13.000, 6.000, 0.000}, {2.000, 1.000, 0.000}},
           {5, {4.000, 3.000, 0.000}, {2.000, 1.000, 0.000}},
           {6, {4.000, 3.000, 0.000}, {2.000, 1.000, 0.000}},
           {7, {6.000, 3.000, 0.000}, {2.000, 1.000, 0.000}},
           {8, {6.000, 4.000, 0.000}, {2.000, 1.000, 0.000}},
       },
       {
           {1, "Cannot resume at line 1: no line before it gives the machine position of X"},
           {2, "Cannot resume at line 2: no line before it gives the machine position of X"},
       }},
      {"p9_m30_mid",
       "M30 part-way in G55, the program goes on in G54",
       {"$110=5000", "$111=5000", "$112=5000", "$120=800", "$121=800", "$122=800", "$6=1",
        "G10 L2 P1 X2 Y1 Z0", "G10 L2 P2 X10 Y5 Z-1", "G10 L2 P3 X-4 Y6 Z-2", "G53 G0 X20 Y15 Z-2", "G28.1",
        "G53 G0 X30 Y10 Z-4", "G30.1", "G53 G0 X0 Y0 Z0"},
       {"G21 G90 G55", "G0 X1 Y1 Z1", "G1 X2 F3000", "M30", "G21 G90", "G0 X3 Y3", "G0 Z0.5", "G1 X4"},
       {
           {0, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {1, {0.000, 0.000, 0.000}, {10.000, 5.000, -1.000}},
           {2, {11.000, 6.000, 0.000}, {10.000, 5.000, -1.000}},
           {3, {12.000, 6.000, 0.000}, {10.000, 5.000, -1.000}},
           {4, {12.000, 6.000, 0.000}, {2.000, 1.000, 0.000}},
           {5, {12.000, 6.000, 0.000}, {2.000, 1.000, 0.000}},
           {6, {5.000, 4.000, 0.000}, {2.000, 1.000, 0.000}},
           {7, {5.000, 4.000, 0.500}, {2.000, 1.000, 0.000}},
           {8, {6.000, 4.000, 0.500}, {2.000, 1.000, 0.000}},
       },
       {
           {1, "Cannot resume at line 1: no line before it gives the machine position of X"},
           {2, "Cannot resume at line 2: no line before it gives the machine position of X"},
       }},
      {"p10_first_system",
       "the first work system word part-way, started in G55",
       {"$110=5000", "$111=5000", "$112=5000", "$120=800", "$121=800", "$122=800", "$6=1",
        "G10 L2 P1 X2 Y1 Z0", "G10 L2 P2 X10 Y5 Z-1", "G10 L2 P3 X-4 Y6 Z-2", "G53 G0 X20 Y15 Z-2", "G28.1",
        "G53 G0 X30 Y10 Z-4", "G30.1", "G53 G0 X0 Y0 Z0", "G55"},
       {"G21 G90", "G0 X1 Y1 Z2", "G54", "G1 X3 F3000", "G1 Y3", "G0 Z1", "G1 X4"},
       {
           {0, {0.000, 0.000, 0.000}, {10.000, 5.000, -1.000}},
           {1, {0.000, 0.000, 0.000}, {10.000, 5.000, -1.000}},
           {2, {11.000, 6.000, 1.000}, {10.000, 5.000, -1.000}},
           {3, {11.000, 6.000, 1.000}, {2.000, 1.000, 0.000}},
           {4, {5.000, 6.000, 1.000}, {2.000, 1.000, 0.000}},
           {5, {5.000, 4.000, 1.000}, {2.000, 1.000, 0.000}},
           {6, {5.000, 4.000, 1.000}, {2.000, 1.000, 0.000}},
           {7, {6.000, 4.000, 1.000}, {2.000, 1.000, 0.000}},
       },
       {
           {1, "Cannot resume at line 1: no line before it gives the machine position of X"},
           {2, "Cannot resume at line 2: no line before it gives the machine position of X"},
           {3,
            "Cannot resume at line 3: line 3 changes the work coordinate system, and the one the job started "
            "with is not in the program"},
           {4,
            "Cannot resume at line 4: line 3 changes the work coordinate system, and the one the job started "
            "with is not in the program"},
           {5,
            "Cannot resume at line 5: line 3 changes the work coordinate system, and the one the job started "
            "with is not in the program"},
           {6,
            "Cannot resume at line 6: line 3 changes the work coordinate system, and the one the job started "
            "with is not in the program"},
       }},
      {"p11_g921_axis",
       "G92.1 with an axis word moves with the offset it clears",
       {"$110=5000", "$111=5000", "$112=5000", "$120=800", "$121=800", "$122=800", "$6=1",
        "G10 L2 P1 X2 Y1 Z0", "G10 L2 P2 X10 Y5 Z-1", "G10 L2 P3 X-4 Y6 Z-2", "G53 G0 X20 Y15 Z-2", "G28.1",
        "G53 G0 X30 Y10 Z-4", "G30.1", "G53 G0 X0 Y0 Z0"},
       {"G21 G90 G54 G92.1", "G0 X1 Y1 Z1", "G92 X0", "G92.1 X2", "G0 Y3"},
       {
           {0, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {1, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}},
           {2, {3.000, 2.000, 1.000}, {2.000, 1.000, 0.000}},
           {3, {3.000, 2.000, 1.000}, {3.000, 1.000, 0.000}},
           {4, {5.000, 2.000, 1.000}, {2.000, 1.000, 0.000}},
           {5, {5.000, 4.000, 1.000}, {2.000, 1.000, 0.000}},
       },
       {
           {1, "Cannot resume at line 1: no line before it gives the machine position of X"},
           {2, "Cannot resume at line 2: no line before it gives the machine position of X"},
       }},
      {"p12_motion_modes",
       "lines without a motion word: bare arcs after one G2, bare rapids after G0, bare feeds after G1, a bare probe "
       "after G38.3",
       {"$110=5000", "$111=5000", "$112=5000", "$120=800", "$121=800", "$122=800", "$6=1",
        "G10 L2 P1 X2 Y1 Z0", "G10 L2 P2 X10 Y5 Z-1", "G10 L2 P3 X-4 Y6 Z-2", "G53 G0 X20 Y15 Z-2", "G28.1",
        "G53 G0 X30 Y10 Z-4", "G30.1", "G53 G0 X0 Y0 Z0"},
       {"G21 G90 G17 G54", "G0 X10 Y3 Z1", "M3 S1000", "G1 Z-1 F600", "G2 X12 Y3 R1", "X14 Y3 R1", "X16 Y3 R1",
        "X18 Y3 I1 J0", "G0 Z1", "X10 Y3", "X12 Y5", "G1 Z-0.5 F300", "X14", "G0 Z1", "G38.3 Z-2 F100", "Z-3",
        "G0 Z1", "X16 Y6"},
       {
{0, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"},
           {1, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"},
           {2, {12.000, 4.000, 1.000}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"},
           {3, {12.000, 4.000, 1.000}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G21 G90 G94 M3 M9 T0 F0 S1000]"},
           {4, {12.000, 4.000, -1.000}, {2.000, 1.000, 0.000}, "[GC:G1 G54 G17 G21 G90 G94 M3 M9 T0 F600 S1000]"},
           {5, {14.000, 4.000, -1.000}, {2.000, 1.000, 0.000}, "[GC:G2 G54 G17 G21 G90 G94 M3 M9 T0 F600 S1000]"},
           {6, {16.000, 4.000, -1.000}, {2.000, 1.000, 0.000}, "[GC:G2 G54 G17 G21 G90 G94 M3 M9 T0 F600 S1000]"},
           {7, {18.000, 4.000, -1.000}, {2.000, 1.000, 0.000}, "[GC:G2 G54 G17 G21 G90 G94 M3 M9 T0 F600 S1000]"},
           {8, {20.000, 4.000, -1.000}, {2.000, 1.000, 0.000}, "[GC:G2 G54 G17 G21 G90 G94 M3 M9 T0 F600 S1000]"},
           {9, {20.000, 4.000, 1.000}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G21 G90 G94 M3 M9 T0 F600 S1000]"},
           {10, {12.000, 4.000, 1.000}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G21 G90 G94 M3 M9 T0 F600 S1000]"},
           {11, {14.000, 6.000, 1.000}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G21 G90 G94 M3 M9 T0 F600 S1000]"},
           {12, {14.000, 6.000, -0.500}, {2.000, 1.000, 0.000}, "[GC:G1 G54 G17 G21 G90 G94 M3 M9 T0 F300 S1000]"},
           {13, {16.000, 6.000, -0.500}, {2.000, 1.000, 0.000}, "[GC:G1 G54 G17 G21 G90 G94 M3 M9 T0 F300 S1000]"},
           {14, {16.000, 6.000, 1.000}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G21 G90 G94 M3 M9 T0 F300 S1000]"},
           {15, {16.000, 6.000, -2.000}, {2.000, 1.000, 0.000}, "[GC:G38.3 G54 G17 G21 G90 G94 M3 M9 T0 F100 S1000]"},
           {16, {16.000, 6.000, -3.000}, {2.000, 1.000, 0.000}, "[GC:G38.3 G54 G17 G21 G90 G94 M3 M9 T0 F100 S1000]"},
           {17, {16.000, 6.000, 1.000}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G21 G90 G94 M3 M9 T0 F100 S1000]"},
           {18, {18.000, 7.000, 1.000}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G21 G90 G94 M3 M9 T0 F100 S1000]"},
       },
       {
           {1, "Cannot resume at line 1: no line before it gives the machine position of X"},
           {2, "Cannot resume at line 2: no line before it gives the machine position of X"},
           {6,
            "Cannot resume at line 6: line 6 is an arc in the G2 mode of an earlier line, which GRBL cannot "
            "select without moving"},
           {7,
            "Cannot resume at line 7: line 7 is an arc in the G2 mode of an earlier line, which GRBL cannot "
            "select without moving"},
           {8,
            "Cannot resume at line 8: line 8 is an arc in the G2 mode of an earlier line, which GRBL cannot "
            "select without moving"},
           {16, "Cannot resume at line 16: line 15 probes, and where Z stopped is not in the program"},
           {17, "Cannot resume at line 17: line 16 probes, and where Z stopped is not in the program"},
       }},
      {"p13_modes",
       "the plane of an arc, spindle counter-clockwise, flood coolant, inverse time, inches and back, feed "
       "and speed",
       {"$110=5000", "$111=5000", "$112=5000", "$120=800", "$121=800", "$122=800", "$6=1",
        "G10 L2 P1 X2 Y1 Z0", "G10 L2 P2 X10 Y5 Z-1", "G10 L2 P3 X-4 Y6 Z-2", "G53 G0 X20 Y15 Z-2", "G28.1",
        "G53 G0 X30 Y10 Z-4", "G30.1", "G53 G0 X0 Y0 Z0"},
       {"G21 G90 G54", "G0 X5 Y5 Z2", "G18", "M4 S800", "G1 Z0 F400", "G2 X7 Z0 I1 K0", "G17", "M8",
        "G93 G1 X9 Y6 F30", "G1 X10 Y7 F60", "G94 F500", "G20", "G1 X0.5 Y0.3", "G0 Z0.1", "M5 M9", "G21",
        "G0 X3 Y3"},
       {
{0, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"},
           {1, {0.000, 0.000, 0.000}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"},
           {2, {7.000, 6.000, 2.000}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"},
           {3, {7.000, 6.000, 2.000}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G18 G21 G90 G94 M5 M9 T0 F0 S0]"},
           {4, {7.000, 6.000, 2.000}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G18 G21 G90 G94 M4 M9 T0 F0 S800]"},
           {5, {7.000, 6.000, 0.000}, {2.000, 1.000, 0.000}, "[GC:G1 G54 G18 G21 G90 G94 M4 M9 T0 F400 S800]"},
           {6, {9.000, 6.000, 0.000}, {2.000, 1.000, 0.000}, "[GC:G2 G54 G18 G21 G90 G94 M4 M9 T0 F400 S800]"},
           {7, {9.000, 6.000, 0.000}, {2.000, 1.000, 0.000}, "[GC:G2 G54 G17 G21 G90 G94 M4 M9 T0 F400 S800]"},
           {8, {9.000, 6.000, 0.000}, {2.000, 1.000, 0.000}, "[GC:G2 G54 G17 G21 G90 G94 M4 M8 T0 F400 S800]"},
           {9, {11.000, 7.000, 0.000}, {2.000, 1.000, 0.000}, "[GC:G1 G54 G17 G21 G90 G93 M4 M8 T0 F0 S800]"},
           {10, {12.000, 8.000, 0.000}, {2.000, 1.000, 0.000}, "[GC:G1 G54 G17 G21 G90 G93 M4 M8 T0 F0 S800]"},
           {11, {12.000, 8.000, 0.000}, {2.000, 1.000, 0.000}, "[GC:G1 G54 G17 G21 G90 G94 M4 M8 T0 F500 S800]"},
           {12, {12.000, 8.000, 0.000}, {2.000, 1.000, 0.000}, "[GC:G1 G54 G17 G20 G90 G94 M4 M8 T0 F500 S800]"},
           {13, {14.700, 8.620, 0.000}, {2.000, 1.000, 0.000}, "[GC:G1 G54 G17 G20 G90 G94 M4 M8 T0 F500 S800]"},
           {14, {14.700, 8.620, 2.540}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G20 G90 G94 M4 M8 T0 F500 S800]"},
           {15, {14.700, 8.620, 2.540}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G20 G90 G94 M5 M9 T0 F500 S800]"},
           {16, {14.700, 8.620, 2.540}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F500 S800]"},
           {17, {5.000, 4.000, 2.540}, {2.000, 1.000, 0.000}, "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F500 S800]"},
       },
       {
           {1, "Cannot resume at line 1: no line before it gives the machine position of X"},
           {2, "Cannot resume at line 2: no line before it gives the machine position of X"},
       }},
  };
  // The reference stays valid until the program ends, since it refers to the function's static.
  return programs;
}

}  // namespace plintera::driver::testing
