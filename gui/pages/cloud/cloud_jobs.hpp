#pragma once
// The cloud view's server-side move and copy jobs and its clipboard: the items of selected rows,
// cut and copy onto the view's clipboard (and the paths onto the system's), the job that walks its
// items one request at a time, the names of copies made in their own folder, and what the view
// does with a job's outcome.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "gui/app/repaint.hpp"
#include "gui/state/cloud_tab.hpp"

namespace quarn::gui {

// A copy in its own folder is tried under at most this many names.
inline constexpr std::uint64_t COPY_NAME_ATTEMPTS = 100;

// One item per listed row index, in the order given; indices past the rows are left out.
std::vector<ItemRef> selected_item_refs(const std::vector<records::Entry>& entries, std::string_view cwd,
                                        const RowList& rows);

// The name of a copy made beside its source: "report (copy).pdf", then "report (copy 2).pdf"; a
// folder, a name without a dot and a dot file keep their whole name before the suffix. Attempts 0
// and 1 both give the first form.
std::string copy_item_name(std::string_view name, bool is_dir, std::uint64_t attempt);

// The running job's label: the count of the job's first `total`, or the one item's name.
std::string move_job_label(const MoveJob& job);

// The job itself: one request an item, the cancel flag read between items, the counts written to
// `progress` after each; ends with one JobFinished for `id`.
boost::asio::awaitable<void> move_job_task(CloudSender tx, RepaintHandle repaint, quarn::cloud::CloudClient client,
                                           MoveJob job, std::uint64_t id, std::shared_ptr<TransferProgress> progress,
                                           std::shared_ptr<std::atomic<bool>> cancel);

// The clipboard's items with every path in `moved` taken out; `cut` cleared when that emptied it.
void prune_clipboard(CloudTab& tab, const std::vector<std::string>& moved);

}  // namespace quarn::gui
