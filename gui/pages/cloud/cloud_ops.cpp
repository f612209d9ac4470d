/*
 * Runs the view's new-folder, rename and delete requests as tasks. Each starter checks its input,
 * builds full paths from the tab's current folder, sets `op_busy`, clears the old error and spawns
 * a coroutine. The coroutines do not touch the tab: each awaits its client calls, then pushes one
 * OpDone with either the success or the failure text and requests a repaint. A delete of several
 * items still answers with a single OpDone.
 */
#include "gui/pages/cloud/cloud_ops.hpp"

#include <utility>

#include "cloud/files.hpp"
#include "core/display_text.hpp"
#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_client.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_paths.hpp"

namespace quarn::gui {

namespace asio = boost::asio;
using quarn::cloud::CloudClient;

namespace {

// The hub's answer as the view's message: `done` on success, the client's text on failure.
msg::OpDone op_done(const quarn::cloud::CloudResult<void>& result, std::string done) {
  if (!result) return {std::unexpected(result.error().display())};
  return {std::move(done)};
}

asio::awaitable<void> new_folder_task(CloudSender tx, RepaintHandle repaint, CloudClient client, std::string path,
                                      std::string name) {
  auto making = quarn::cloud::cloud_mkdir(client, std::move(path));
  const auto result = co_await std::move(making);
  // The success text is built either way; `op_done` drops it when the request failed.
  tx.push(op_done(result, translate_args("s3.folder_created", "Created folder {name}", {{"name", name}})));
  repaint.request();
}

asio::awaitable<void> rename_task(CloudSender tx, RepaintHandle repaint, CloudClient client, std::string from,
                                  std::string to, std::string name) {
  auto renaming = quarn::cloud::cloud_rename(client, std::move(from), std::move(to));
  const auto result = co_await std::move(renaming);
  tx.push(op_done(result, translate_args("s3.renamed", "Renamed to {name}", {{"name", name}})));
  repaint.request();
}

}  // namespace

void start_new_folder_task(CloudTab& tab, GuiApp& app, std::string name) {
  const std::string trimmed(trim_white_space(name));
  // A blank name returns before `op_busy` is set, so the view is not left busy without a task to
  // answer it.
  if (trimmed.empty()) return;
  CloudClient client = cloud_client_for(tab, app.signal_url, window_cipher_policy(app));
  // A name holding "/" names a deeper folder; the hub checks the path.
  std::string path = join_path(tab.cwd, trimmed);
  tab.op_busy = true;
  tab.error.reset();
  spawn_cloud_task(app, new_folder_task(tab.tx, app.repaint, std::move(client), std::move(path), trimmed));
}

void start_rename_task(CloudTab& tab, GuiApp& app, std::size_t row, std::string name) {
  // The index comes from when the editor was opened, and the listing may have become shorter
  // since.
  if (row >= tab.entries.size()) return;
  const records::Entry& entry = tab.entries[row];
  // The strip renames files only.
  if (entry.is_dir) return;
  const std::string trimmed(trim_white_space(name));
  if (trimmed.empty()) return;
  CloudClient client = cloud_client_for(tab, app.signal_url, window_cipher_policy(app));
  // Both paths are complete before the task starts, so later changes to the folder or the rows
  // cannot redirect the rename. `entry` refers into the tab's rows and is not used after this.
  std::string from = join_path(tab.cwd, entry.name);
  std::string to = join_path(tab.cwd, trimmed);
  tab.op_busy = true;
  tab.error.reset();
  spawn_cloud_task(app, rename_task(tab.tx, app.repaint, std::move(client), std::move(from), std::move(to), trimmed));
}

std::vector<DeleteItem> delete_items(std::string_view cwd, const std::vector<records::Entry>& entries) {
  std::vector<DeleteItem> items;
  items.reserve(entries.size());
  // The bare name is kept beside the path for the messages.
  for (const records::Entry& e : entries) items.push_back({join_path(cwd, e.name), e.is_dir, e.name});
  return items;
}

// `failure` already names the refused item. If the third of five is refused, the text is that
// failure followed by " (2 deleted)"; if the first is refused, nothing is added.
std::string delete_summary(const std::vector<DeleteItem>& items, std::uint64_t deleted,
                           const std::optional<std::string>& failure) {
  if (failure) {
    if (deleted == 0) return *failure;
    return *failure + " (" + std::to_string(deleted) + " deleted)";
  }
  // The single name is shown with its unsafe characters escaped.
  if (items.size() == 1) return translate_args("s3.deleted", "Deleted {name}", {{"name", escape_unsafe_chars(items.front().name)}});
  // Without a failure the run went through the whole list, so `deleted` equals the number of
  // items.
  return translate_args("s3.deleted_n", "Deleted {n} object(s)", {{"n", std::to_string(deleted)}});
}

void start_delete(CloudTab& tab, GuiApp& app, std::vector<records::Entry> entries) {
  if (entries.empty()) return;
  CloudClient client = cloud_client_for(tab, app.signal_url, window_cipher_policy(app));
  tab.op_busy = true;
  tab.error.reset();
  // The paths are joined with the folder as it is now, and the task owns the list.
  spawn_cloud_task(app, delete_items_task(tab.tx, app.repaint, std::move(client), delete_items(tab.cwd, entries)));
}

asio::awaitable<void> delete_items_task(CloudSender tx, RepaintHandle repaint, CloudClient client,
                                        std::vector<DeleteItem> items) {
  std::uint64_t deleted = 0;
  std::optional<std::string> failure;
  // One request at a time, in the confirmed order; the first refusal ends the run.
  for (const DeleteItem& item : items) {
    // `item` refers into the coroutine's own parameter, so it stays valid while the request is
    // awaited.
    auto deleting = quarn::cloud::cloud_delete(client, item.path, item.is_dir);
    const auto result = co_await std::move(deleting);
    if (!result) {
      failure = item.name + ": " + result.error().display();
      // Items after the refused one are not tried, and those already deleted stay deleted; the
      // summary reports their count.
      break;
    }
    ++deleted;
  }
  std::string text = delete_summary(items, deleted, failure);
  msg::OpDone done;
  if (failure) {
    // A partly finished run is reported as an error too, with the count of deleted items inside
    // its text.
    done.result = std::unexpected(std::move(text));
  } else {
    done.result = std::move(text);
  }
  tx.push(std::move(done));
  repaint.request();
}

}  // namespace quarn::gui
