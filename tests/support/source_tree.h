// Where the checkout and this build's folder are, for tests, benchmarks and
// tools that start its scripts or the built program. Both are absolute and
// compiled into source_tree.cpp alone, so no other object depends on where
// the checkout lies (a clone in another folder reuses the compiler cache).
#pragma once

#include <string>
#include <string_view>

namespace plintera::testing {

// The checkout's path joined with `relative` ("tests/gateway/x.py").
std::string source_path(std::string_view relative);
// This build folder's path joined with `relative` ("plintera-driver").
std::string binary_path(std::string_view relative);

}  // namespace plintera::testing
