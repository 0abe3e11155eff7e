/*
 * Turns an SVG drawing into a laser summary in one streaming pass over platform::XmlReader. walk
 * keeps a stack of open elements, so a `desc` directly inside a shape is tied to that shape. The
 * desc text is parsed as a JSON object, reusing the parse of a text already seen, and merged into
 * the shape's metadata. laser_operations then checks each shape's parameters and keeps the
 * distinct operations. A neutral element, a shape without cutType, too deep nesting, an oversized
 * desc, malformed XML or any thrown error ends in the neutral summary.
 */
#include "gateway/laser_summary.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "gateway/job_info_header.h"
#include "platform/xml_reader.h"

namespace plintera::driver {

namespace {

using nlohmann::json;
using platform::XmlNodeType;
using platform::XmlRead;

constexpr int kMaxElementDepth = 256;
constexpr std::size_t kMaxDescBytes = 65536;
// Values inside this many open objects or arrays of a `desc` are dropped.
constexpr int kMaxMetadataDepth = 24;
constexpr double kMaxInteger = 2147483647.0;
constexpr std::size_t kMetadataCacheSize = 64;

constexpr std::array<std::string_view, 7> kShapes = {"path", "rect",     "circle", "ellipse",
                                                     "line", "polyline", "polygon"};
// Elements that draw what the metadata of the shapes cannot describe.
constexpr std::array<std::string_view, 6> kNeutral = {"image", "use", "defs", "mask", "symbol", "clipPath"};

bool one_of(std::string_view name, const auto& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A numeric "w,h" line that may precede the drawing.
bool size_line(std::string_view line) {
  line = job_info::trim(line);
  const std::size_t comma = line.find(',');
  if (comma == std::string_view::npos) return false;
  const auto numeric = [](std::string_view part) {
    part = job_info::trim(part);
    return !part.empty() && part.find_first_not_of("+-0123456789.eE") == std::string_view::npos;
  };
  return numeric(line.substr(0, comma)) && numeric(line.substr(comma + 1));
}

// The drawing's text, or nothing when the input cannot be a drawing.
std::optional<std::string_view> drawing(std::string_view text) {
  text = job_info::trim(text);
  if (text.empty()) return std::nullopt;
  // Markup goes straight to the reader; other text must open with a size line, as in
  // "300,200\n<svg ...>", and the rest is returned.
  if (text.front() == '<') return text;
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos || !size_line(text.substr(0, line_end))) return std::nullopt;
  return job_info::trim(text.substr(line_end + 1));
}

// One `desc` text as a JSON object. Strict JSON; values nested too deep are
// dropped, not refused.
json shape_metadata(const std::string& text) {
  // Returning false drops values at depth 24 and deeper. With exceptions off, a syntax error gives
  // a discarded value, which is not an object and so throws below.
  static const json::parser_callback_t keep_shallow = [](int depth, json::parse_event_t, json&) {
    return depth < kMaxMetadataDepth;
  };
  json parsed = json::parse(text, keep_shallow, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (!parsed.is_object()) throw std::runtime_error("Invalid shape metadata");
  return parsed;
}

// A parameter that must be present and finite.
double parameter(const json& shape, std::string_view key) {
  // NAN as the fallback makes a missing member fail just like an unreadable one.
  const double value = job_info::number(job_info::field(shape, key), NAN);
  if (!std::isfinite(value)) throw std::runtime_error("Unknown laser parameter");
  return value;
}

struct Element {
  std::size_t shape = 0;
  bool is_shape = false;
};

// `depth` is the desc's own depth, used to recognise its end tag; `shape` is the index of the
// shape it belongs to.
struct Desc {
  bool open = false;
  int depth = 0;
  std::size_t shape = 0;
  std::string text;
};

json walk(std::string_view svg) {
  platform::XmlReader reader(svg);
  std::vector<json> shapes;
  std::vector<Element> stack;
  Desc desc;
  // Drawings repeat a few settings over many shapes: each distinct text is
  // parsed once (up to a bound, so a drawing of all-different texts cannot
  // grow the cache beyond it).
  std::unordered_map<std::string, json> parsed;
  // update overwrites existing keys, so a later desc of the same shape wins over an earlier one.
  const auto finish_desc = [&] {
    auto it = parsed.find(desc.text);
    if (it == parsed.end()) {
      json metadata = shape_metadata(desc.text);
      if (parsed.size() >= kMetadataCacheSize) parsed.clear();
      it = parsed.emplace(desc.text, std::move(metadata)).first;
    }
    shapes[desc.shape].update(it->second);
    desc.open = false;
    desc.text.clear();
  };
  // A shape that ends without a cut type makes the summary neutral (see
  // laser_operations) whatever follows, so the walk ends there instead of
  // reading and holding the rest of a large drawing.
  const auto without_cut_type = [&](std::size_t shape) {
    return job_info::field(shapes[shape], "cutType").is_null();
  };
  while (true) {
    const XmlRead read = reader.read();
    if (read == XmlRead::end) return laser_operations(shapes);
    if (read == XmlRead::error) return neutral_laser_summary();
    const int depth = reader.depth();
    if (depth > kMaxElementDepth) return neutral_laser_summary();
    const auto level = static_cast<std::size_t>(depth);
    switch (reader.type()) {
      case XmlNodeType::element: {
        const std::string_view name = reader.local_name();
        if (one_of(name, kNeutral)) return neutral_laser_summary();
        Element entry;
        if (one_of(name, kShapes)) {
          entry = {shapes.size(), true};
          shapes.emplace_back(json::object());
        } else if (name == "desc" && depth != 0 && stack.size() == level && stack.back().is_shape) {
          desc.open = true;
          desc.depth = depth;
          desc.shape = stack.back().shape;
          desc.text.clear();
        }
        // A self-closing shape never gets a desc, so it always ends the walk neutrally; an empty
        // <desc/> parses empty text and throws.
        if (reader.empty_element()) {
          if (desc.open && desc.depth == depth) finish_desc();
          if (entry.is_shape && without_cut_type(entry.shape)) return neutral_laser_summary();
        } else {
          stack.resize(level);
          stack.push_back(entry);
        }
        break;
      }
      case XmlNodeType::end_element:
        if (desc.open && desc.depth == depth) finish_desc();
        // A shape must have a cutType by the time its end tag is read.
        if (level < stack.size() && stack[level].is_shape && without_cut_type(stack[level].shape)) {
          return neutral_laser_summary();
        }
        stack.resize(level);
        break;
      case XmlNodeType::text:
      case XmlNodeType::cdata:
      case XmlNodeType::whitespace:
        if (desc.open) {
          const std::string_view value = reader.value();
          // Comparing against the remaining room cannot wrap, since desc.text never grows past the
          // limit.
          if (value.size() > kMaxDescBytes - desc.text.size()) return neutral_laser_summary();
          desc.text.append(value);
        }
        break;
      case XmlNodeType::other:
        break;
    }
  }
}

}  // namespace

json neutral_laser_summary() {
  return json{{"parameter_mode", "unknown"}};
}

json summarize_laser_svg(std::string_view svg) noexcept {
  // The first block turns any exception, allocation failures included, into the neutral summary;
  // the second keeps noexcept if building that summary itself fails.
  try {
    const std::optional<std::string_view> text = drawing(svg);
    if (!text) return neutral_laser_summary();
    return walk(*text);
  } catch (const std::exception&) {
  }
  try {
    return neutral_laser_summary();
  } catch (const std::exception&) {
    return json();  // only when not even the neutral object can be allocated
  }
}

json laser_operations(const std::vector<json>& shapes) {
  json operations = json::array();
  for (const json& shape : shapes) {
    if (job_info::field(shape, "cutType").is_null()) return neutral_laser_summary();
    const double feed = parameter(shape, "feedRate");
    const double power = parameter(shape, "laserPower");
    // Defaults to 1 only when the member is absent; a present but unreadable value throws.
    const double passes = !shape.contains("passes") ? 1.0 : parameter(shape, "passes");
    // Example: feedRate "1500", laserPower 80 and no passes are accepted and give feed 1500 and
    // passes 1; passes 2.5 or power 101 give the neutral summary.
    if (feed < 1 || feed > kMaxInteger || power < 0 || power > 100 || passes < 1 || passes > kMaxInteger ||
        std::trunc(passes) != passes) {
      return neutral_laser_summary();
    }
    std::string cut_type = job_info::text(shape, "cutType");
    // Case is ignored: "Fill" or any cut type containing "fill" is a fill, and all others trace.
    std::transform(cut_type.begin(), cut_type.end(), cut_type.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    const bool fill = cut_type.find("fill") != std::string::npos;

    json operation = json::object();
    operation["process_type"] = fill ? "fill" : "trace";
    // A fractional feed is truncated: 1500.9 gives 1500.
    operation["feed_rate"] = static_cast<std::int64_t>(feed);
    operation["laser_power_percent"] = power;
    operation["passes"] = static_cast<std::int64_t>(passes);
    if (fill) {
      // interval is required for fills and must be above 0; fillAngle defaults to 0.
      const double interval = parameter(shape, "interval");
      const double angle = !shape.contains("fillAngle") ? 0.0 : parameter(shape, "fillAngle");
      if (interval <= 0) return neutral_laser_summary();
      operation["interval"] = interval;
      operation["fill_angle"] = angle;
    }
    // Shapes with identical settings give one operation, kept in first-occurrence order.
    if (std::find(operations.begin(), operations.end(), operation) == operations.end()) {
      operations.push_back(std::move(operation));
    }
  }
  if (operations.empty()) return neutral_laser_summary();
  // One distinct operation is uniform; more are mixed.
  const bool uniform = operations.size() == 1;
  return json{{"operations", std::move(operations)},
              {"parameter_mode", uniform ? "uniform" : "mixed"},
              {"parameter_source", "svg"}};
}

}  // namespace plintera::driver
