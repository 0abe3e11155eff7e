#include "checkpoint/checkpoint_commands.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

namespace plintera::driver::checkpoint {

std::string fixed(double value, int decimals) {
  // snprintf with "%.*f" is locale-dependent only through LC_NUMERIC, which
  // the driver never changes from "C".
  char text[512];
  const int n = std::snprintf(text, sizeof text, "%.*f", decimals, value);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof text) return std::string(text, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::string format_command(std::string command_template, const Xyz& position) {
  static constexpr const char* kPlaceholders[] = {"{x}", "{y}", "{z}"};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const std::string value = fixed(position[axis], 6);
    for (std::size_t pos = command_template.find(kPlaceholders[axis]); pos != std::string::npos;
         pos = command_template.find(kPlaceholders[axis], pos + value.size())) {
      command_template.replace(pos, 3, value);
    }
  }
  return command_template;
}

void check_hardware_command(const std::string& line, const std::string& what) {
  for (const char c : line) {
    if (c < 0x20 || c > 0x7E || c == '?' || c == '!' || c == '~') {
      throw std::runtime_error(what + " must be printable ASCII without '?', '!' or '~'");
    }
  }
}

Xyz xyz(const nlohmann::json& value) {
  if (!value.is_array() || value.size() < 3) throw std::runtime_error("Missing checkpoint XYZ");
  Xyz out{};
  for (std::size_t i = 0; i < 3; ++i) {
    out[i] = value[i].get<double>();
    if (!std::isfinite(out[i])) throw std::runtime_error("Invalid checkpoint XYZ");
  }
  return out;
}

double setting_number(const nlohmann::json& object, const char* key, double fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_string()) return leading_number(it->get_ref<const std::string&>());
  return it->get<double>();
}

namespace {

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::size_t skip_white(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_white(text[pos])) ++pos;
  return pos;
}

// Three numbers separated by commas, blanks allowed before each number and
// around the commas; returns the end after the third number.
std::optional<std::size_t> three_numbers(std::string_view text, std::size_t pos, Xyz& out) {
  std::array<std::string_view, 3> numbers;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (axis > 0) {
      pos = skip_white(text, pos);
      if (pos >= text.size() || text[pos] != ',') return std::nullopt;
      ++pos;
    }
    pos = skip_white(text, pos);
    const std::size_t end = number_end(text, pos, false);
    if (end == std::string_view::npos) return std::nullopt;
    numbers[axis] = text.substr(pos, end - pos);
    pos = end;
  }
  for (std::size_t axis = 0; axis < 3; ++axis) out[axis] = number_value(numbers[axis]);
  return pos;
}

// `keyword` + coordinates at `pos`, followed by one of `closers` or the end.
std::optional<Xyz> coordinates_at(std::string_view text, std::size_t pos, std::string_view keyword,
                                  std::string_view closers) {
  if (!has_prefix_at(text, pos, keyword)) return std::nullopt;
  Xyz out{};
  const auto end = three_numbers(text, pos + keyword.size(), out);
  if (!end) return std::nullopt;
  if (*end < text.size() && closers.find(text[*end]) == std::string_view::npos) return std::nullopt;
  return out;
}

// The leftmost place where one of `keywords` starts the text or follows one
// of `openers`, with its coordinates matching.
std::optional<Xyz> search(std::string_view text, std::string_view openers,
                          std::initializer_list<std::string_view> keywords, std::string_view closers) {
  for (const std::string_view keyword : keywords) {
    if (auto found = coordinates_at(text, 0, keyword, closers)) return found;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (openers.find(text[i]) == std::string_view::npos) continue;
    for (const std::string_view keyword : keywords) {
      if (auto found = coordinates_at(text, i + 1, keyword, closers)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Xyz> hardware_position(std::string line) {
  std::size_t first = 0;
  std::size_t last = line.size();
  while (first < last && is_white(line[first])) ++first;
  while (last > first && is_white(line[last - 1])) --last;
  const std::string_view text = std::string_view(line).substr(first, last - first);
  if (text.empty()) return std::nullopt;
  // The expressions are tried in this order; each one wins at its leftmost
  // match anywhere in the line.
  if (auto found = search(text, "[", {"RCP:WPOS:", "RCP:COORD:", "RCP:COORDINATE:"}, "]")) return found;
  if (auto found = search(text, "[", {"RCP:"}, "]")) return found;
  return search(text, "|<", {"WPOS:"}, "|>]");
}

bool program_in_inches(const nlohmann::json& checkpoint) {
  const nlohmann::json& modal = checkpoint.at("modalBefore");
  return modal.at("units").get<std::string>() == "G20";
}

std::optional<double> reported_tool_offset(const nlohmann::json& checkpoint) {
  const auto parameters = checkpoint.find("controllerParameters");
  if (parameters == checkpoint.end() || !parameters->is_array()) return std::nullopt;
  for (const nlohmann::json& line : *parameters) {
    if (!line.is_string()) continue;
    const std::string_view text = line.get_ref<const std::string&>();
    if (!has_prefix_at(text, 0, "[TLO:")) continue;
    const std::size_t end = number_end(text, 5, false);
    if (end == std::string_view::npos) return std::nullopt;
    const double value = number_value(text.substr(5, end - 5));
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
  }
  return std::nullopt;
}

std::string tool_offset_command(double z_mm) {
  return z_mm == 0.0 ? std::string("G49") : "G43.1 Z" + fixed(z_mm, 3);
}

std::vector<std::string> restore_coordinate_commands(const nlohmann::json& checkpoint) {
  const nlohmann::json& modal = checkpoint.at("modalBefore");
  const std::string units = modal.at("units").get<std::string>();
  const std::string work = modal.at("workCoord").get<std::string>();
  std::vector<std::string> out{units == "G20" ? std::string("G21") : units, "G90", work};
  // The tool offset goes back as a tool offset: inside G92 it would add to
  // the one the job sets again, and stay when the job cancels it.
  if (const auto tool = reported_tool_offset(checkpoint)) out.push_back(tool_offset_command(*tool));
  return out;
}

std::optional<std::string> safe_stop_offset_command(const Xyz& stop, const Xyz& shown) {
  std::string words;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (std::fabs(shown[axis] - stop[axis]) < 0.0005) continue;
    words += std::string(" ") + "XYZ"[axis] + fixed(stop[axis], 3);
  }
  if (words.empty()) return std::nullopt;
  return "G92" + words;
}

namespace {

// The first three numbers of a "[NAME:x,y,z...]" reply line.
std::optional<Xyz> parameter_xyz(std::string_view text, std::size_t at) {
  Xyz out{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const std::size_t end = number_end(text, at, false);
    if (end == std::string_view::npos) return std::nullopt;
    out[axis] = number_value(text.substr(at, end - at));
    if (!std::isfinite(out[axis])) return std::nullopt;
    if (axis < 2) {
      if (end >= text.size() || text[end] != ',') return std::nullopt;
      at = end + 1;
    }
  }
  return out;
}

}  // namespace

SavedOffsets saved_offsets(const nlohmann::json& checkpoint) {
  SavedOffsets out;
  const nlohmann::json& modal = checkpoint.at("modalBefore");
  const std::string system = modal.at("workCoord").get<std::string>();
  static constexpr std::string_view kSystems[] = {"G54", "G55", "G56", "G57", "G58", "G59"};
  for (std::size_t i = 0; i < 6; ++i) {
    if (system == kSystems[i]) out.system = i;
  }
  out.inches = modal.at("units").get<std::string>() == "G20";
  out.tool = reported_tool_offset(checkpoint);
  const auto parameters = checkpoint.find("controllerParameters");
  if (parameters == checkpoint.end() || !parameters->is_array()) return out;
  for (const nlohmann::json& line : *parameters) {
    if (!line.is_string()) continue;
    const std::string_view text = line.get_ref<const std::string&>();
    for (std::size_t i = 0; i < 6; ++i) {
      if (has_prefix_at(text, 0, "[" + std::string(kSystems[i]) + ":"))
        out.systems[i] = parameter_xyz(text, 5);
    }
    if (has_prefix_at(text, 0, "[G28:")) out.g28 = parameter_xyz(text, 5);
    if (has_prefix_at(text, 0, "[G30:")) out.g30 = parameter_xyz(text, 5);
    if (has_prefix_at(text, 0, "[G92:")) out.g92 = parameter_xyz(text, 5);
  }
  return out;
}

std::vector<std::string> resume_entry_commands(const nlohmann::json& checkpoint, const nlohmann::json& modal,
                                               const Xyz& position, const EntryFrameChange* change,
                                               bool laser) {
  const nlohmann::json& saved = checkpoint.at("modalBefore");
  const std::string units = modal.at("units").get<std::string>();
  const std::string work = modal.at("workCoord").get<std::string>();
  const std::string saved_work = saved.at("workCoord").get<std::string>();
  const std::string feed_mode = modal.value("feedMode", std::string("G94"));
  const Xyz stop = xyz(checkpoint.at("safeStopWpos"));
  // Every mode is set, whatever the controller holds since the save: the
  // approach feed is a rate, which a controller left in inverse time (as
  // the job was saved, as an earlier entry left it) would read as a time.
  std::vector<std::string> out{units == "G20" ? std::string("G21") : units, "G90", "G94"};
  out.push_back(modal.at("plane").get<std::string>());
  // The safe height is a work position in the system the job was saved in;
  // the way over to the entry point stays at that height.
  out.push_back(saved_work);
  out.push_back("G0 Z" + fixed(stop[2], 3));
  if (change != nullptr && change->tool) out.push_back(tool_offset_command(*change->tool));
  if (work != saved_work) out.push_back(work);
  if (change != nullptr) {
    std::string g92;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      if (change->g92[axis]) g92 += std::string(" ") + "XYZ"[axis] + fixed(*change->g92[axis], 3);
    }
    if (!g92.empty()) out.push_back("G92" + g92);
  }
  // An axis with the job's own word moves in that word's units, the others
  // in millimetres; the entry then goes on in G21.
  const auto word_of = [change](std::size_t axis) -> const JobWord* {
    return change != nullptr && change->words[axis] ? &*change->words[axis] : nullptr;
  };
  const auto axis_text = [&](std::size_t axis) {
    const JobWord* word = word_of(axis);
    return word != nullptr ? word->text : fixed(position[axis], 3);
  };
  const auto in_inches = [&](std::size_t axis) {
    const JobWord* word = word_of(axis);
    return word != nullptr && word->units == 20;
  };
  for (const bool inches : {false, true}) {
    std::string move;
    for (std::size_t axis = 0; axis < 2; ++axis) {
      if (in_inches(axis) == inches) move += std::string(" ") + "XY"[axis] + axis_text(axis);
    }
    if (move.empty()) continue;
    if (inches) out.push_back("G20");
    out.push_back("G0" + move);
    if (inches) out.push_back("G21");
  }
  const std::string spindle = modal.at("spindle").get<std::string>();
  const bool spindle_on = spindle == "M3" || spindle == "M4";
  if (spindle_on && !laser) {
    out.push_back(spindle + " S" + fixed(modal.at("spindleSpeed").get<double>(), 0));
    out.push_back("G4 P2");
  } else if (spindle_on) {
    // In laser mode every G1 fires the laser, a descent along Z alone
    // included: the approach and the descent run with it off, at the job's
    // power, and the job's mode comes back last.
    out.push_back("M5 S" + fixed(modal.at("spindleSpeed").get<double>(), 0));
  } else {
    // Off, at the job's speed: a spindle started later by M3 or M4 alone
    // runs at it, also on a controller reset since the save, and not at
    // one the job left later.
    const auto speed = modal.find("spindleSpeed");
    out.push_back("M5 S" + fixed(speed != modal.end() && speed->is_number() ? speed->get<double>() : 0.0, 0));
  }
  const std::string coolant = modal.at("coolant").get<std::string>();
  out.push_back(coolant == "M7" || coolant == "M8" ? coolant : std::string("M9"));
  const auto feed = checkpoint.find("approachFeed");
  const double approach = feed != checkpoint.end() ? feed->get<double>() : 300.0;
  if (in_inches(2)) {
    out.insert(out.end(), {"G20", "G1 Z" + axis_text(2) + " F" + fixed(approach / 25.4, 3), "G21"});
  } else {
    out.push_back("G1 Z" + axis_text(2) + " F" + fixed(approach, 3));
  }
  // The descent leaves the approach feed programmed; the resumed lines that
  // carry no F word must run at the job's own feed, in millimetres per
  // minute, written while the entry is still in G21, so a later G20 keeps
  // the same speed. Inverse-time (G93) lines carry their own F.
  // Last the motion the resumed lines move in when they name none: G0, G1
  // or G80 (G80 also refuses their axis words as it did in the job). Any
  // other motion ("motion" absent) is one no resumed line relies on, and
  // the descent's G1 stays.
  const double job_feed = modal.value("feed", 0.0);
  const std::string motion = modal.value("motion", std::string("G1"));
  const std::string word = motion == "G0" || motion == "G80" ? motion : std::string("G1");
  if (feed_mode == "G94" && job_feed > 0) {
    out.push_back(word + " F" + fixed(job_feed, 3));
  } else {
    if (word != "G1") out.push_back(word);
    // No feed yet: the approach feed must not stand in for it. Leaving
    // inverse time without an F word leaves the feed undefined again, as
    // after a reset (GRBL refuses "G1" alone then, so the motion goes first).
    if (feed_mode == "G94") out.insert(out.end(), {"G93", "G94"});
  }
  if (feed_mode == "G93") out.push_back("G93");
  if (spindle_on && laser) {
    // At rest GRBL keeps a laser in M4 off (its power follows the motion);
    // one in M3 it switches on at once while G1 is selected. An M3 job
    // waits in G0, which keeps it off until a resumed line selects its own
    // motion, or moves in G1 with the word restated in front of it
    // (plan_entry): GRBL lights it then for the move.
    if (spindle == "M3" && word == "G1") out.push_back("G0");
    out.push_back(spindle + " S" + fixed(modal.at("spindleSpeed").get<double>(), 0));
  }
  return out;
}

}  // namespace plintera::driver::checkpoint
