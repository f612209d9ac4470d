#pragma once
// Where a test finds the source tree it was built from and the programs built beside it. Only
// build_paths.cpp knows the source tree's place, so every other test file compiles to the same
// object in any clone of the tree, and a shared compiler cache serves them all.

#include <filesystem>
#include <string>
#include <string_view>

namespace quarn::testing {

// `relative` under the source tree ("" is the tree itself).
std::filesystem::path source_path(std::string_view relative = {});

// A program of this build ("quarn", "quarn_signal", "quarnd", "quarn_gui", ...): the build puts
// every program into the folder that holds the running test or bench binary.
std::string program_path(std::string_view name);

}  // namespace quarn::testing
