#pragma once
// The cloud view's three small operations on the folder shown: a new folder, the rename of a file
// and the delete of confirmed rows. Each starter checks what it was given on the UI thread, marks
// the view busy and starts one task, which answers with one OpDone: the notice, or the error text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/app/repaint.hpp"
#include "gui/state/cloud_tab.hpp"

namespace quarn::gui {

// One confirmed row of a delete run.
struct DeleteItem {
  std::string path;  // the full cloud path
  bool is_dir = false;
  std::string name;  // for the texts
};

// The confirmed rows, in order, as items of `cwd`.
std::vector<DeleteItem> delete_items(std::string_view cwd, const std::vector<records::Entry>& entries);

// The run's one line: "name: error" alone when nothing was deleted before the failure, else
// followed by " (n deleted)"; without a failure "Deleted {name}" for a run of one, else
// "Deleted {n} object(s)".
std::string delete_summary(const std::vector<DeleteItem>& items, std::uint64_t deleted,
                           const std::optional<std::string>& failure);

// The rows deleted one request at a time, stopping at the first failure; nothing for none.
void start_delete(CloudTab& tab, GuiApp& app, std::vector<records::Entry> entries);
boost::asio::awaitable<void> delete_items_task(CloudSender tx, RepaintHandle repaint, quarn::cloud::CloudClient client,
                                               std::vector<DeleteItem> items);

}  // namespace quarn::gui
