/*
 * Merges a batch's analysed files into one G-code program from a JSON request. merge reads the
 * options and items, falling back to every project file in upload order when the request lists
 * none. It sorts the items by order, resolves each item to its File by id, and picks a layout:
 * kept coordinates, client offsets laid out in rows, or an automatic layout when a relative path
 * has no start. Batch and item checks, overlap and board warnings and the Z-transition check then
 * fill the result's errors, warnings and placements. write_text runs last and only when no error
 * was recorded.
 */
#include "gateway/batch_merge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace plintera::driver::batch {
namespace {

constexpr const char* kKeepMode = "KEEP_ORIGINAL_COORDS";
constexpr const char* kApplyMode = "APPLY_CLIENT_OFFSET";
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A number option: nullopt when missing, of the wrong type or not finite.
std::optional<double> optional_num(const nlohmann::json& object, const std::string& key) {
  // num already turns a missing, non-numeric or non-finite member into the fallback, so a NaN
  // fallback is how "absent" is told apart from any real value.
  const double value = num(object, key, std::numeric_limits<double>::quiet_NaN());
  if (std::isnan(value)) return std::nullopt;
  return value;
}

nlohmann::json number_or_null(const std::optional<double>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// One requested merge entry; the offsets come from the request and are overwritten by lay_out, and
// file stays null when no project file has the id.
struct Item {
  std::string file_id;
  std::int64_t order = 0;
  std::optional<double> offset_x, offset_y, start_x, start_y;
  bool from_project = false;  // made from the project: no start members in its placement
  const File* file = nullptr;
};

// Defaults apply when a member is missing; the nested "board" and "layout" objects take precedence
// over the top-level members.
struct Options {
  std::string mode = kKeepMode;
  double safe_z = 5;
  std::optional<double> board_width, board_height;
  double spacing_x = 0, spacing_y = 0;
};

struct PlacedBox {
  // Points at the id inside an Item of merge's items vector, which is not resized after the boxes
  // are taken, so the pointer stays valid for the overlap pass.
  const std::string* file_id;
  Bounds box;
};

Options read_options(const nlohmann::json& options) {
  Options read;
  if (options.is_object() && options.contains("mode")) {
    // A blank or non-string mode falls back to keep mode; any other text throws instead of
    // becoming an issue.
    read.mode = str(options, "mode", kKeepMode);
    if (read.mode != kKeepMode && read.mode != kApplyMode)
      throw std::invalid_argument("Invalid batch merge mode");
  }
  read.safe_z = num(options, "safeZ", 5);
  read.board_width = optional_num(options, "boardWidth");
  read.board_height = optional_num(options, "boardHeight");
  // A "board" object replaces both sizes, so a board without "height" clears a top-level
  // boardHeight.
  if (options.is_object() && options.contains("board") && options["board"].is_object()) {
    read.board_width = optional_num(options["board"], "width");
    read.board_height = optional_num(options["board"], "height");
  }
  read.spacing_x = num(options, "offsetX", 0);
  read.spacing_y = num(options, "offsetY", 0);
  if (options.is_object() && options.contains("layout") && options["layout"].is_object()) {
    // Unlike the board, a layout member that is missing keeps the top-level spacing.
    read.spacing_x = num(options["layout"], "offsetX", read.spacing_x);
    read.spacing_y = num(options["layout"], "offsetY", read.spacing_y);
  }
  return read;
}

// The request's items with a usable "fileId"; false when there are more than
// the merge accepts (the rest is not read).
bool read_items(const nlohmann::json& options, std::vector<Item>& items) {
  if (!options.is_object()) return true;
  const auto list = options.find("items");
  if (list == options.end() || !list->is_array()) return true;
  for (const nlohmann::json& element : *list) {
    const std::string file_id = str(element, "fileId", "");
    // Items without a usable id are skipped and do not count towards kMaxMergeItems.
    if (file_id.empty()) continue;
    if (items.size() == kMaxMergeItems) return false;
    Item item;
    item.file_id = file_id;
    const auto order = optional_num(element, "order");
    // Orders in the 32-bit range are truncated toward zero (2.7 gives 2, -2.7 gives -2); any other
    // order falls back to the item's position. If the first item has order 2 and the second has
    // none, the second gets 1 + 1 = 2, and merge reports DUPLICATE_ORDER.
    if (order && *order >= -2147483648.0 && *order <= 2147483647.0) {
      item.order = static_cast<std::int64_t>(std::trunc(*order));
    } else {
      item.order = static_cast<std::int64_t>(items.size()) + 1;
    }
    item.offset_x = optional_num(element, "offsetX");
    item.offset_y = optional_num(element, "offsetY");
    item.start_x = optional_num(element, "startX");
    item.start_y = optional_num(element, "startY");
    items.push_back(std::move(item));
  }
  return true;
}

Bounds moved(const Bounds& box, double dx, double dy) {
  // Aggregate initialisation follows the member order min_x, min_y, max_x, max_y.
  return Bounds{box.min_x + dx, box.min_y + dy, box.max_x + dx, box.max_y + dy};
}

// Lays the items out in rows from the board's corner at (0, 0).
void lay_out(std::vector<Item>& items, const Options& options, Result& result) {
  if (options.spacing_x < 0 || options.spacing_y < 0) {
    result.errors.push_back(
        issue(nullptr, "INVALID_LAYOUT_SPACING",
              "APPLY_CLIENT_OFFSET offsetX and offsetY must be finite non-negative numbers."));
    return;
  }
  const double width = options.board_width.value_or(0);
  const double height = options.board_height.value_or(0);
  if (width <= 0 || height <= 0) {
    result.errors.push_back(
        issue(nullptr, "INVALID_LAYOUT_AREA", "APPLY_CLIENT_OFFSET board size leaves no usable area."));
    return;
  }
  double cursor_x = 0, cursor_y = 0, row_height = 0;
  for (Item& item : items) {
    // Items without a file or a valid box keep the offsets the request gave; merge reports their
    // missing file or NO_BOUNDS issue.
    if (item.file == nullptr || !item.file->bounds.valid()) continue;
    const Bounds& box = item.file->bounds;
    const double w = box.max_x - box.min_x;
    const double h = box.max_y - box.min_y;
    // Oversized items are still laid out, so every item gets an offset and each problem is
    // reported.
    if (w > width)
      result.errors.push_back(
          issue(item.file_id, "ITEM_TOO_WIDE", "Item is wider than the usable board width."));
    if (h > height) {
      result.errors.push_back(
          issue(item.file_id, "ITEM_TOO_TALL", "Item is taller than the usable board height."));
    }
    // A row wraps only when it already holds an item, so an item wider than the board starts a row
    // of its own. For example, with width 100 and spacing 10, items 60 and 50 wide give cursor_x
    // 70 after the first, and 70 + 50 > 100 wraps the second to x 0.
    if (cursor_x > 0 && cursor_x + w > width) {
      cursor_y = cursor_y + row_height + options.spacing_y;
      cursor_x = 0;
      row_height = 0;
    }
    // The offset moves the box's minimum corner onto the cursor.
    item.offset_x = cursor_x - box.min_x;
    item.offset_y = cursor_y - box.min_y;
    // A box beyond the range of a double (huge items on an unbounded board)
    // has no place: its moved coordinates could not be written.
    if (cursor_y + h > height || !moved(box, *item.offset_x, *item.offset_y).valid()) {
      result.errors.push_back(issue(item.file_id, "LAYOUT_NO_SPACE",
                                    "Item does not fit on the board with APPLY_CLIENT_OFFSET layout."));
    }
    row_height = std::max(row_height, h);
    cursor_x = cursor_x + w + options.spacing_x;
  }
}

// Ids and names go into comment lines: one line each.
std::string single_line(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return trim(out);
}

void append_line(std::string& out, std::string_view line) {
  out.append(line);
  out.push_back('\n');
}

void write_text(const std::vector<Item>& items, const std::string& batch_id, const Options& options,
                bool apply, bool laser_batch, Result& result) {
  std::size_t input = 0;
  // Every item has a file here: merge only writes when no FILE_NOT_FOUND or NO_ITEMS error was
  // recorded.
  for (const Item& item : items) input += item.file->text.size();
  std::string& out = result.gcode;
  // Shifted numbers grow a little; room for that avoids a copy of the whole
  // program while it grows.
  out.reserve(input + input / 4 + items.size() * 1024 + 1024);

  const std::string safe_z = "G0 Z" + format(options.safe_z, 6);
  append_line(out, "; driver generated batch merged G-code");
  append_line(out, "; batchId: " + single_line(batch_id));
  append_line(out, "; mode: " + options.mode);
  // The empty string writes a blank line after the modal set-up.
  for (const char* line : {"G21", "G90", "G17", "G94", ""}) append_line(out, line);

  std::string transformed;
  std::vector<Word> scratch;
  for (const Item& item : items) {
    const File& file = *item.file;
    const double dx = apply ? item.offset_x.value_or(0) : 0;
    const double dy = apply ? item.offset_y.value_or(0) : 0;
    const std::string file_id = single_line(item.file_id);
    append_line(out, "; BEGIN ITEM " + file_id + " file=" + single_line(file.file_name) +
                         " mode=" + options.mode + " offsetX=" + format(dx, 6) + " offsetY=" + format(dy, 6));
    append_line(out, "M5");
    append_line(out, "G90");
    if (file.uses_g54) append_line(out, "G54");
    // A laser batch gets no Z lift; merge refuses batches that mix lifted and fixed-focus paths.
    if (!laser_batch) append_line(out, safe_z);
    // A path that starts relative first gets a rapid move to its start: the item's offset in apply
    // mode, the requested start in keep mode. Keep mode without a start is refused earlier, so
    // value_or(0) does not apply there.
    if (file.relative_origin) {
      const double x = apply ? dx : item.start_x.value_or(0);
      const double y = apply ? dy : item.start_y.value_or(0);
      append_line(out, "G0 X" + format(x, 9) + " Y" + format(y, 9));
    }
    // Each item starts in absolute mode, matching the G90 written just above, so a G91 left at the
    // end of one file does not carry over to the next.
    bool relative = false;
    std::string_view text = file.text;
    while (!text.empty()) {
      // file.text ends every line with LF, so the last find still finds one; min only guards text
      // without that ending.
      const std::size_t end = std::min(text.find('\n'), text.size());
      const bool row =
          detail::transform_into(text.substr(0, end), dx, dy, apply, relative, transformed, scratch);
      text.remove_prefix(std::min(end + 1, text.size()));
      // Comment-only lines, program ends and redundant modal set-up lines come back empty and are
      // dropped.
      if (transformed.empty()) continue;
      append_line(out, transformed);
      if (row && result.rows < std::numeric_limits<std::int32_t>::max()) ++result.rows;
    }
    append_line(out, "M5");
    append_line(out, "G90");
    if (!laser_batch) append_line(out, safe_z);
    append_line(out, "; END ITEM " + file_id);
    append_line(out, "");
  }
  append_line(out, "M5");
  append_line(out, "M2");
  const Bounds& b = result.bounds;
  // The trailer uses the "Bounds: minX minY maxX maxY" form that analyze's declared-bounds reader
  // takes up.
  append_line(out, "; Bounds: " + format(b.min_x, 6) + " " + format(b.min_y, 6) + " " + format(b.max_x, 6) +
                       " " + format(b.max_y, 6));
}

}  // namespace

Result merge(const Project& project, const std::string& batch_id, const nlohmann::json& options_json) {
  Result result;
  Options options = read_options(options_json);

  std::vector<Item> items;
  // Too many items stops the merge at once: no placements or other checks follow.
  if (!read_items(options_json, items)) {
    result.errors.push_back(
        issue(nullptr, "TOO_MANY_ITEMS",
              "A batch merge accepts at most " + std::to_string(kMaxMergeItems) + " items."));
    return result;
  }
  if (items.empty()) {
    // Project files are checked against the same item limit as request items.
    if (project.files.size() > kMaxMergeItems) {
      result.errors.push_back(
          issue(nullptr, "TOO_MANY_ITEMS",
                "A batch merge accepts at most " + std::to_string(kMaxMergeItems) + " items."));
      return result;
    }
    for (const File& file : project.files) {
      Item item;
      item.file_id = file.file_id;
      item.order = static_cast<std::int64_t>(items.size()) + 1;
      item.from_project = true;
      items.push_back(std::move(item));
    }
  }
  // The sort is stable, so items with equal orders keep their request order.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.order < b.order; });

  std::unordered_map<std::string_view, const File*> files;
  // try_emplace keeps the first file of a repeated id. The string_view keys point into
  // project.files, which outlives this map.
  for (const File& file : project.files) files.try_emplace(file.file_id, &file);
  for (Item& item : items) {
    const auto found = files.find(item.file_id);
    item.file = found == files.end() ? nullptr : found->second;
  }

  // Layout decision.
  bool apply = options.mode == kApplyMode;
  if (!apply) {
    for (const Item& item : items) {
      // Only a relative-origin file with neither startX nor startY switches the batch to automatic
      // layout; one start alone still leads to START_POSITION_REQUIRED below.
      if (item.file == nullptr || !item.file->relative_origin || item.start_x || item.start_y) continue;
      options.mode = kApplyMode;
      apply = true;
      result.warnings.push_back(
          issue(item.file_id, "AUTO_LAYOUT_FOR_RELATIVE_ORIGIN",
                "Relative path has no start position; the batch was automatically spaced."));
      // Automatic layout fills in an unbounded board and 10 mm spacing only where the request gave
      // none, lays out once, and warns for the first such item only.
      if (!options.board_width) options.board_width = kInfinity;
      if (!options.board_height) options.board_height = kInfinity;
      if (options.spacing_x == 0) options.spacing_x = 10;
      if (options.spacing_y == 0) options.spacing_y = 10;
      lay_out(items, options, result);
      break;
    }
  } else if (!options.board_width || !options.board_height) {
    // Without a board, apply mode records an error and keeps the request's offsets for the
    // placements.
    result.errors.push_back(issue(nullptr, "BOARD_REQUIRED",
                                  "board.width and board.height are required for APPLY_CLIENT_OFFSET."));
  } else {
    lay_out(items, options, result);
  }

  // Batch checks.
  if (items.empty()) result.errors.push_back(issue(nullptr, "NO_ITEMS", "No batch G-code items to merge."));
  if (options.safe_z < 0) {
    result.errors.push_back(issue(nullptr, "INVALID_SAFE_Z", "safeZ must be a finite non-negative number."));
  }
  if (options.board_width && *options.board_width <= 0) {
    result.errors.push_back(issue(nullptr, "INVALID_BOARD_WIDTH", "boardWidth must be greater than zero."));
  }
  if (options.board_height && *options.board_height <= 0) {
    result.errors.push_back(issue(nullptr, "INVALID_BOARD_HEIGHT", "boardHeight must be greater than zero."));
  }

  // Item checks and placed boxes.
  std::vector<PlacedBox> placed;
  std::unordered_set<std::string_view> seen_ids;
  std::set<std::int64_t> seen_orders;
  for (const Item& item : items) {
    // The first occurrence of an id is checked and placed; later copies only add DUPLICATE_FILE.
    const bool duplicate = !seen_ids.insert(item.file_id).second;
    if (duplicate)
      result.errors.push_back(issue(item.file_id, "DUPLICATE_FILE", "Duplicate fileId in merge request."));
    if (!seen_orders.insert(item.order).second) {
      result.errors.push_back(issue(item.file_id, "DUPLICATE_ORDER", "Duplicate order in merge request."));
    }
    // A repeated file is refused once; placing it again would only repeat its
    // issues and multiply the overlap pairs.
    if (duplicate) continue;
    if (item.file == nullptr) {
      result.errors.push_back(issue(item.file_id, "FILE_NOT_FOUND", "Batch G-code file not found."));
      continue;
    }
    const File& file = *item.file;
    for (const auto& error : file.errors) result.errors.push_back(error);
    for (const auto& warning : file.warnings) result.warnings.push_back(warning);

    std::optional<Bounds> box;
    if (apply) {
      if (file.bounds.valid()) box = moved(file.bounds, item.offset_x.value_or(0), item.offset_y.value_or(0));
    } else if (file.relative_origin) {
      if (item.start_x && item.start_y) {
        // A relative path's box depends on its start, so the stored text is analysed again from
        // the requested start.
        box = analyze(file.file_id, file.file_name, file.text, *item.start_x, *item.start_y).bounds;
        // From this start the path leaves the range of a double.
        if (!box->valid()) {
          result.errors.push_back(
              issue(item.file_id, "NO_BOUNDS", "Unable to determine XY bounds for batch G-code file."));
        }
      } else {
        result.errors.push_back(
            issue(item.file_id, "START_POSITION_REQUIRED",
                  "Relative XY requires item.startX and item.startY in keep-original mode."));
        // The analysed box, taken from the analysis start, still counts towards overlaps and the
        // batch bounds.
        if (file.bounds.valid()) box = file.bounds;
      }
    } else if (file.bounds.valid()) {
      box = file.bounds;
    }
    if (box && box->valid()) {
      placed.push_back(PlacedBox{&item.file_id, *box});
      result.bounds.add(*box);
    }
  }

  // Overlaps (touching boxes do not overlap).
  std::size_t overlaps = 0;
  // At most kMaxOverlapWarnings pairs are reported, which bounds the pairwise scan for large
  // batches.
  for (std::size_t a = 0; a < placed.size() && overlaps < kMaxOverlapWarnings; ++a) {
    for (std::size_t b = a + 1; b < placed.size() && overlaps < kMaxOverlapWarnings; ++b) {
      const Bounds& p = placed[a].box;
      const Bounds& q = placed[b].box;
      // The strict comparisons mean boxes that only share an edge are not reported.
      if (p.min_x < q.max_x && p.max_x > q.min_x && p.min_y < q.max_y && p.max_y > q.min_y) {
        result.warnings.push_back(
            issue(nullptr, "ITEMS_OVERLAP",
                  *placed[a].file_id + " and " + *placed[b].file_id + " bounds overlap."));
        ++overlaps;
      }
    }
  }

  if (options.board_width && options.board_height && result.bounds.valid() &&
      (result.bounds.min_x < 0 || result.bounds.min_y < 0 || result.bounds.max_x > *options.board_width ||
       result.bounds.max_y > *options.board_height)) {
    result.warnings.push_back(
        issue(nullptr, "OUT_OF_BOARD_BOUNDS", "Merged batch bounds exceed the provided board size."));
  }

  const bool laser_process = str(options_json, "process", "") == "laser";
  bool laser_batch = false;
  bool needs_lift = false;
  for (const Item& item : items) {
    if (item.file == nullptr) continue;
    // A file with Z moves needs a lift, while a file without one is fixed-focus laser when it was
    // detected as laser or the request's process is "laser"; otherwise it still needs a lift.
    if (item.file->has_z) {
      needs_lift = true;
    } else if (item.file->laser || laser_process) {
      laser_batch = true;
    } else {
      needs_lift = true;
    }
  }
  if (laser_batch && needs_lift) {
    result.errors.push_back(issue(nullptr, "INCOMPATIBLE_Z_TRANSITION",
                                  "Separate fixed-focus laser paths from paths requiring a Z lift."));
  }

  // Every item gets a placement, including duplicates and missing files; start members appear only
  // for items taken from the request.
  for (const Item& item : items) {
    nlohmann::json placement{{"fileId", item.file_id}, {"order", item.order}};
    placement["offsetX"] = number_or_null(item.offset_x);
    placement["offsetY"] = number_or_null(item.offset_y);
    if (!item.from_project) {
      placement["startX"] = number_or_null(item.start_x);
      placement["startY"] = number_or_null(item.start_y);
    }
    result.placements.push_back(std::move(placement));
  }

  // With errors, the result still carries placements, warnings and the placed bounds, but no
  // program text.
  if (!result.errors.empty()) return result;
  write_text(items, batch_id, options, apply, laser_batch, result);
  return result;
}

}  // namespace plintera::driver::batch
