/*
 * Paths into the source tree come from a compile-time definition, paths to built programs from the
 * place of the running binary.
 */
#include "tests/support/build_paths.hpp"

#include <system_error>

#ifndef QUARN_SOURCE_TREE
#error "QUARN_SOURCE_TREE names the source tree (tests/support/CMakeLists.txt)"
#endif

namespace quarn::testing {

namespace {

// Looked up once; if the link cannot be read, the current folder stands in.
const std::filesystem::path& program_folder() {
  static const std::filesystem::path folder = [] {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : self.parent_path();
  }();
  return folder;
}

}  // namespace

std::filesystem::path source_path(std::string_view relative) {
  const std::filesystem::path tree(QUARN_SOURCE_TREE);
  // Joining an empty path would add a trailing slash.
  return relative.empty() ? tree : tree / relative;
}

std::string program_path(std::string_view name) { return (program_folder() / name).string(); }

}  // namespace quarn::testing
