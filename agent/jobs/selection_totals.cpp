#include "agent/jobs/selection_totals.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quarn {
namespace {

struct Override {
  std::shared_mutex mutex;
  std::optional<std::string> url;
};

Override& web_seed_cell() {
  static Override cell;
  return cell;
}

template <class Field>
std::uint64_t sum_selected(std::span<const FileManifest> files, std::span<const std::uint32_t> selection, Field field) {
  std::uint64_t total = 0;
  for (std::uint32_t i : selection) total += files[i].*field;
  return total;
}

}  // namespace

std::uint64_t selected_total_bytes(std::span<const FileManifest> files, std::span<const std::uint32_t> selection) {
  return sum_selected(files, selection, &FileManifest::size);
}

std::uint64_t selected_total_chunks(std::span<const FileManifest> files, std::span<const std::uint32_t> selection) {
  return sum_selected(files, selection, &FileManifest::chunk_count);
}

void set_web_seed_override(std::optional<std::string> url) {
  if (url && url->empty()) url.reset();
  Override& cell = web_seed_cell();
  std::optional<std::string> old;
  {
    std::unique_lock lock(cell.mutex);
    old = std::exchange(cell.url, std::move(url));
  }
}

std::optional<std::string> web_seed_override() {
  Override& cell = web_seed_cell();
  std::shared_lock lock(cell.mutex);
  return cell.url;
}

}  // namespace quarn
