// Arbitrary empty-folder lists: newline-separated entries.
#include <cstdint>
#include <string>
#include <vector>

#include "core/proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> dirs;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      dirs.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  // The text after the last newline is an entry too: "a\nb\n" gives "a", "b" and "", and empty
  // input gives one empty entry.
  dirs.push_back(cur);
  (void)quarn::validate_catalog(dirs);
  // An accepted path must split into parts that are neither empty nor contain a slash.
  for (const auto& d : dirs)
    if (auto parts = quarn::check_entry_path(d))
      for (auto p : *parts)
        if (p.empty() || p.find('/') != std::string_view::npos) __builtin_trap();
  return 0;
}
