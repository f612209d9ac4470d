/*
 * Settles which catalog files a receive takes and leaves out those already finished. select_files
 * uses the saved choice if there is one; otherwise it lists the files, takes candidates from the
 * mode or a typed answer, normalizes them and saves them for the next connection. Finished files
 * are filtered from the result only, so the saved choice stays complete. Each shared cell has its
 * own mutex, and neither is held across a co_await.
 */
#include "agent/jobs/selection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/display_text.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace quarn {
namespace {

constexpr std::string_view PICK_PROMPT = "Select files to receive [Enter = all, or comma-separated indices]: ";

std::vector<std::uint32_t> every_index(std::size_t n) {
  std::vector<std::uint32_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(i);
  return out;
}

bool means_all(std::string_view word) {
  if (word.empty()) return true;
  if (word.size() == 1) return word[0] == 'a' || word[0] == 'A';
  if (word.size() != 3) return false;
  // Setting bit 0x20 folds upper case to lower, so "ALL" and "All" match too. The length check
  // above keeps the index inside the word.
  for (std::size_t i = 0; i < 3; ++i)
    if ((word[i] | 0x20) != "all"[i]) return false;
  return true;
}

std::optional<std::uint32_t> parse_index(std::string_view piece) {
  // A leading plus is accepted, so "+3" reads as 3, but a plus alone is no index.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. "4294967296" is rejected here.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Drops indices past the catalog, sorts and removes repeats.
std::vector<std::uint32_t> normalized(std::vector<std::uint32_t> indices, std::size_t n) {
  // With three files, 5, 2, 0, 2 becomes 2, 0, 2, then 0, 2, 2, then 0, 2. The sort has to come
  // before unique, which removes only neighbouring repeats.
  std::erase_if(indices, [n](std::uint32_t i) { return i >= n; });
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  return indices;
}

boost::asio::awaitable<std::vector<std::uint32_t>> prompt_for_indices(const SelectionTerminal& terminal, std::size_t n) {
  if (!terminal.read_line) co_return every_index(n);
  if (terminal.write) terminal.write(PICK_PROMPT);
  // The line is waited for on the blocking pool so the runtime's workers stay free meanwhile.
  std::function<Result<std::optional<std::string>>()> read = [reader = terminal.read_line]() {
    return Result<std::optional<std::string>>(reader());
  };
  auto line = co_await spawn_blocking(std::move(read));
  // A failed read and a read without a line both count as Enter: every file is taken.
  if (!line || !*line) co_return every_index(n);
  co_return parse_pick_answer(**line, n);
}

}  // namespace

std::string offered_files_listing(const std::vector<FileManifest>& files) {
  // The numbers shown are zero-based, as parse_pick_answer expects them. Names come with the
  // sender's catalog, so they are escaped before they reach a terminal.
  std::string out = fmt::format("offered files ({}):\n", files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    out += fmt::format("  [{}] {} ({})\n", i, escape_unsafe_chars(files[i].name), format_size(files[i].size));
  return out;
}

std::vector<std::uint32_t> parse_pick_answer(std::string_view line, std::size_t n) {
  line = trim_white_space(line);
  if (means_all(line)) return every_index(n);
  // Pieces that are no index or lie past the catalog are skipped silently: with three files, "2,
  // x, 9, 0" gives 2, 0. An answer with no usable piece, such as "x", selects nothing rather than
  // everything. Order and repeats are left for normalized to settle.
  std::vector<std::uint32_t> out;
  while (true) {
    const std::size_t comma = line.find(',');
    const std::string_view piece = trim_white_space(line.substr(0, comma));
    if (auto i = parse_index(piece); i && *i < n) out.push_back(*i);
    // Without a comma, substr above already took the rest of the line, so this was the last piece.
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return out;
}

boost::asio::awaitable<SelectionResult> select_files(std::shared_ptr<SavedSelection> saved, SelectMode mode,
                                                     std::shared_ptr<FinishedFiles> finished,
                                                     std::vector<FileManifest> files, SelectionTerminal terminal) {
  const std::size_t n = files.size();
  std::optional<std::vector<std::uint32_t>> chosen;
  {
    // Copied under the lock and then released, because the prompt below may suspend for a long
    // time.
    std::lock_guard lock(saved->mu);
    chosen = saved->indices;
  }
  if (!chosen) {
    if (terminal.write) terminal.write(offered_files_listing(files));
    std::vector<std::uint32_t> candidates;
    if (std::holds_alternative<SelectAll>(mode)) candidates = every_index(n);
    else if (auto* listed = std::get_if<SelectListed>(&mode)) candidates = listed->indices;
    else candidates = co_await prompt_for_indices(terminal, n);
    chosen = normalized(std::move(candidates), n);
    // One call runs per connection, so nothing else filled the cell while the prompt waited.
    std::lock_guard lock(saved->mu);
    if (!saved->indices) saved->indices = chosen;
    else chosen = saved->indices;
  }
  SelectionResult result;
  {
    // Filtered anew on each connection, so a reconnect asks only for what is still missing. The
    // result is empty when every chosen file is finished.
    std::lock_guard lock(finished->mu);
    for (std::uint32_t i : *chosen)
      if (!finished->paths.contains(i)) result.indices.push_back(i);
  }
  co_return result;
}

boost::asio::awaitable<SelectionResult> select_all_files(std::shared_ptr<SavedSelection> saved,
                                                         std::shared_ptr<FinishedFiles> finished,
                                                         std::vector<FileManifest> files, SelectionTerminal terminal) {
  // With this mode the prompt is never reached, so the terminal is used for the listing alone.
  SelectMode every = SelectAll{};
  auto step = select_files(std::move(saved), std::move(every), std::move(finished), std::move(files),
                           std::move(terminal));
  co_return co_await std::move(step);
}

}  // namespace quarn
