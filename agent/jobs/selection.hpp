#pragma once
// Which offered files a command-line receive asks for. The first catalog of a transfer is listed on
// the terminal and the choice (every file, a list from the command line, or a typed answer) is kept
// for the whole transfer; after a reconnect the sender offers its catalog again and the kept choice
// answers, silently, minus the files already stored.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/manifest.hpp"

namespace quarn {

struct SelectAll {};
struct SelectListed {
  std::vector<std::uint32_t> indices;  // as typed on the command line: order and repeats kept
};
struct SelectPick {};
using SelectMode = std::variant<SelectAll, SelectListed, SelectPick>;

// The first choice of a transfer: ascending, without repeats; empty until the first selection.
struct SavedSelection {
  std::mutex mu;
  std::optional<std::vector<std::uint32_t>> indices;
};

// Files stored so far in this transfer: catalog index to the path they were saved under.
struct FinishedFiles {
  std::mutex mu;
  std::map<std::uint32_t, std::string> paths;
};

struct SelectionResult {
  std::vector<std::uint32_t> indices;  // ascending, without repeats
  bool all = false;                    // always false: the command line names its files
};

// The terminal as the selection sees it, which its front end gives. `read_line` blocks; it gives none
// on a read error and the empty text at the end of input. Without `write` nothing is listed; without
// `read_line` a pick takes every file, as at the end of input.
struct SelectionTerminal {
  std::function<void(std::string_view)> write;
  std::function<std::optional<std::string>()> read_line;
};

// "offered files (n):" and one "  [i] name (size)" line per file, names made safe for a terminal.
std::string offered_files_listing(const std::vector<FileManifest>& files);
// A typed answer for `n` files: empty, "a" or "all" (any case) for every file; else comma-separated
// unsigned decimal indices below n (one optional "+"), in the order typed; anything else is dropped.
std::vector<std::uint32_t> parse_pick_answer(std::string_view line, std::size_t n);

// `recv`: asks at most the first time of a transfer (the prompt's line is read on the blocking
// pool), then answers from `saved`; files in `finished` are left out.
boost::asio::awaitable<SelectionResult> select_files(std::shared_ptr<SavedSelection> saved, SelectMode mode,
                                                     std::shared_ptr<FinishedFiles> finished,
                                                     std::vector<FileManifest> files,
                                                     SelectionTerminal terminal = {});
// An accepted identity-tag offer: select_files with every file, never reading the terminal.
boost::asio::awaitable<SelectionResult> select_all_files(std::shared_ptr<SavedSelection> saved,
                                                         std::shared_ptr<FinishedFiles> finished,
                                                         std::vector<FileManifest> files,
                                                         SelectionTerminal terminal = {});

}  // namespace quarn
