#include "gui/transfer/receive_hooks.hpp"

#include <optional>
#include <string>
#include <unordered_map>

#include "gui/transfer/status_writes.hpp"

namespace quarn::gui {

namespace {

std::string_view key_of(std::string_view rel_path, std::string_view name) { return rel_path.empty() ? name : rel_path; }

bool ends_at_boundary(std::string_view path, std::string_view suffix) {
  if (suffix.empty() || !path.ends_with(suffix)) return false;
  return path.size() == suffix.size() || path[path.size() - suffix.size() - 1] == '/';
}

std::optional<std::size_t> saved_row(const std::vector<FileRow>& rows, std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view file_name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].state == 1 && ends_at_boundary(path, rows[i].rel_path)) return i;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].state == 1 && rows[i].name == file_name) return i;
  return std::nullopt;
}

}  // namespace

double file_rate(std::uint64_t bytes, std::uint64_t elapsed_ms) {
  if (elapsed_ms < 1) return 0.0;
  return static_cast<double>(bytes) / (static_cast<double>(elapsed_ms) / 1000.0);
}

void on_catalog(const CatalogHook& hook, const std::vector<FileManifest>& files) {
  write_status(hook.status, hook.epoch, hook.repaint, [&](SessionStatus& s) {
    std::unordered_map<std::string, std::uint8_t> states;
    states.reserve(s.files.size());
    for (const FileRow& row : s.files) states[std::string(key_of(row.rel_path, row.name))] = row.state;
    std::vector<FileRow> rows;
    rows.reserve(files.size());
    for (const FileManifest& f : files) {
      FileRow row;
      row.name = f.name;
      row.size = f.size;
      row.rel_path = f.rel_path;
      row.hash_eta_ms = f.hash_eta_ms;
      row.pending = f.pending;
      if (auto at = states.find(std::string(key_of(f.rel_path, f.name))); at != states.end()) row.state = at->second;
      rows.push_back(std::move(row));
    }
    s.files = std::move(rows);
  });
}

void on_file_ready(const FileReadyHook& hook, std::string_view path) {
  // Read before the status lock: the receiver set both when the file's run ended.
  const double rate = hook.meter ? file_rate(hook.meter->last_file_bytes.load(), hook.meter->last_file_ms.load()) : 0.0;
  write_status(hook.status, hook.epoch, hook.repaint, [&](SessionStatus& s) {
    if (auto at = saved_row(s.files, path)) {
      s.files[*at].state = 3;
      s.files[*at].rate = rate;
    }
  });
}

}  // namespace quarn::gui
