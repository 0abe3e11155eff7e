// The laser summary of an SVG drawing: the distinct laser operations that
// the `desc` metadata of its shapes ask for, and whether the drawing uses one
// parameter set ("uniform") or several ("mixed"). Best effort: a drawing the
// summary cannot account for completely gives the neutral summary
// {"parameter_mode":"unknown"}. Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace plintera::driver {

// The neutral summary, {"parameter_mode":"unknown"}.
nlohmann::json neutral_laser_summary();

// The summary of `svg` (optionally preceded by a numeric "w,h" header line).
// One streaming pass over the document; never throws: malformed XML, a DTD,
// an "image", "use", "defs", "mask", "symbol" or "clipPath" element, a shape
// without complete metadata, elements nested deeper than 256 or a `desc`
// text over 65,536 bytes all give the neutral summary.
nlohmann::json summarize_laser_svg(std::string_view svg) noexcept;

// The summary of the shapes' merged metadata objects, in document order.
// Throws std::runtime_error "Unknown laser parameter" for a missing or
// unreadable feed, power, passes, interval or fill angle.
nlohmann::json laser_operations(const std::vector<nlohmann::json>& shapes);

}  // namespace plintera::driver
