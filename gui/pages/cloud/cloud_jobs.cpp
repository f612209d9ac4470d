/*
 * Moves and copies items on the hub and keeps the view's clipboard. Selected rows become item
 * references, which go onto the clipboard or into a job; `start_move_job` gives the job a transfer
 * slot and spawns `move_job_task`, which owns its job and does not touch the tab. The task ends by
 * pushing one JobFinished, whose outcome `apply_move_job_outcome` turns into a notice, an error or
 * a held conflict. A paused job keeps its remaining items, the refused target and its counts, so
 * starting it again carries on from the same item.
 */
#include "gui/pages/cloud/cloud_jobs.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <imgui.h>

#include "cloud/files.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_client.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_paths.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"

namespace quarn::gui {

namespace asio = boost::asio;
using quarn::cloud::CloudClient;

// The full path is fixed here, so an item still names the same source after the view goes to
// another folder.
std::vector<ItemRef> selected_item_refs(const std::vector<records::Entry>& entries, std::string_view cwd,
                                        const RowList& rows) {
  std::vector<ItemRef> items;
  for (const std::size_t row : rows) {
    if (row >= entries.size()) continue;
    const records::Entry& e = entries[row];
    items.push_back({join_path(cwd, e.name), e.name, e.is_dir});
  }
  return items;
}

std::string copy_item_name(std::string_view name, bool is_dir, std::uint64_t attempt) {
  const std::string word = translate_or("cloud.copy_suffix", "copy");
  const std::string suffix = attempt <= 1 ? word : word + " " + std::to_string(attempt);
  // Only the last dot counts: "archive.tar.gz" at attempt 2 becomes "archive.tar (copy 2).gz".
  const std::size_t dot = name.rfind('.');
  if (!is_dir && dot != std::string_view::npos && dot != 0)
    return std::string(name.substr(0, dot)) + " (" + suffix + ")" + std::string(name.substr(dot));
  return std::string(name) + " (" + suffix + ")";
}

std::string move_job_label(const MoveJob& job) {
  // The label goes by `total`, not by the items left, so a job of five resumed with one item to go
  // still says five.
  if (job.total == 1 && !job.items.empty()) {
    const std::string& name = job.items.front().name;
    if (job.is_move) return translate_args("cloud.moving_one", "Moving \u201c{name}\u201d\u2026", {{"name", name}});
    return translate_args("cloud.copying_one", "Copying \u201c{name}\u201d\u2026", {{"name", name}});
  }
  const std::string n = std::to_string(job.total);
  if (job.is_move) return translate_args("cloud.moving_n", "Moving {n} items\u2026", {{"n", n}});
  return translate_args("cloud.copying_n", "Copying {n} items\u2026", {{"n", n}});
}

// The parameters are taken by value because the coroutine outlives the call that starts it; its
// frame owns the job and shares the counts and the flag with the transfer slot.
asio::awaitable<void> move_job_task(CloudSender tx, RepaintHandle repaint, CloudClient client, MoveJob job,
                                    std::uint64_t id, std::shared_ptr<TransferProgress> progress,
                                    std::shared_ptr<std::atomic<bool>> cancel) {
  const auto finish = [&](MoveJobOutcome outcome) {
    tx.push(msg::JobFinished{id, std::move(outcome)});
    repaint.request();
  };
  // Moves `job.moved` out, so it may run only once, right before the task returns.
  const auto completed = [&](bool stopped) {
    return MoveJobCompleted{job.done,    job.total, job.succeeded, std::move(job.moved),
                            job.is_move, stopped,   job.clear_clipboard};
  };
  const std::string op = job.is_move ? "move" : "copy";
  while (true) {
    if (job.items.empty()) co_return finish(completed(false));
    // A copy, since the front element is erased from the list at the end of the round.
    const ItemRef item = job.items.front();
    // Looked at only here: a request already sent always finishes.
    if (cancel && cancel->load()) co_return finish(completed(true));

    const bool same_folder = job.dest == cloud_parent_path(item.path);
    // The "/" test keeps apart folders that merely share a prefix: for the folder "docs",
    // "docs/old" lies inside it, while "docs2" has "2" at index 4 and does not.
    const bool into_itself =
        item.is_dir && (job.dest == item.path || (job.dest.starts_with(item.path) && job.dest.size() > item.path.size() &&
                                                  job.dest[item.path.size()] == '/'));
    std::optional<std::string> target;
    // Such an item gets no target; it still counts as done but not as succeeded.
    if (into_itself || (job.is_move && same_folder)) {
      // Skipped without a request.
    } else if (job.conflict_target) {
      // Set when the job was paused on this item. Taking it out here makes it apply to this item
      // only, and the next one gets a target of its own.
      target = std::exchange(job.conflict_target, std::nullopt);
    } else if (!same_folder) {
      target = join_path(job.dest, item.name);
    } else {
      target = join_path(job.dest, copy_item_name(item.name, item.is_dir, 1));
    }

    if (target) {
      std::uint64_t attempt = 1;
      while (true) {
        auto sending = quarn::cloud::cloud_copy_or_move(client, op, item.path, *target, item.is_dir, job.replace);
        const auto answer = co_await std::move(sending);
        if (answer) {
          ++job.succeeded;
          if (job.is_move) job.moved.push_back(item.path);
          break;
        }
        // With `replace` set, a 409 is no longer a question to ask; it falls through to the
        // failure below.
        const bool exists = quarn::cloud::cloud_error_status(answer.error()) == 409u && !job.replace;
        // A copy beside its source looks for a free name by itself, trying "(copy)", "(copy 2)"
        // and so on. Once attempt 100 is refused too, it pauses like any other conflict.
        if (exists && same_folder && !job.is_move && attempt < COPY_NAME_ATTEMPTS) {
          ++attempt;
          target = join_path(job.dest, copy_item_name(item.name, item.is_dir, attempt));
          continue;
        }
        if (exists) {
          // The item stays at the front of the list and is not counted as done, so a resumed job
          // meets it first and sends it to this target.
          job.conflict_target = std::move(*target);
          job.replace = false;
          co_return finish(MoveJobPaused{std::move(job)});
        }
        // The refused item is left out of `done`, while the paths moved before it go along so that
        // the clipboard can drop them.
        co_return finish(MoveJobFailed{job.done, job.total, answer.error().display(), std::move(job.moved)});
      }
    }

    job.items.erase(job.items.begin());
    // The permission to replace covers one item; the next conflict is asked about afresh.
    job.replace = false;
    ++job.done;
    progress->store(job.done, job.total);
  }
}

void start_move_job(CloudTab& tab, GuiApp& app, MoveJob job) {
  if (job.items.empty()) return;
  CloudClient client = cloud_client_for(tab, app.signal_url, window_cipher_policy(app));
  // The label and the counts must be read before the job is moved into the task below.
  TransferSlot& slot = start_transfer_slot(tab, app, TransferKind::Job, move_job_label(job));
  // A resumed job starts from the counts it had reached, not from zero.
  slot.progress->store(job.done, job.total);
  slot.cancel_flag = std::make_shared<std::atomic<bool>>(false);
  tab.notice.reset();
  tab.error.reset();
  slot.task = TagTask::spawn(slot.runtime, move_job_task(tab.tx, app.repaint, std::move(client), std::move(job), slot.id,
                                                         slot.progress, slot.cancel_flag));
}

void prune_clipboard(CloudTab& tab, const std::vector<std::string>& moved) {
  const std::size_t removed = std::erase_if(tab.clipboard, [&](const ItemRef& item) {
    return std::find(moved.begin(), moved.end(), item.path) != moved.end();
  });
  // The cut mark is cleared only when this call took out the last item; a call that removed
  // nothing leaves it alone.
  if (removed > 0 && tab.clipboard.empty()) tab.clipboard_cut = false;
}

// The system's clipboard gets the paths as text, one a line; the view's own clipboard holds the
// items, and pasting here reads only that one. A selection without valid rows leaves both
// unchanged.
void clip_selection(CloudTab& tab, GuiApp&, const RowList& rows, bool cut) {
  std::vector<ItemRef> items = selected_item_refs(tab.entries, tab.cwd, rows);
  if (items.empty()) return;
  std::string text;
  for (const ItemRef& item : items) {
    if (!text.empty()) text += '\n';
    text += item.path;
  }
  // The toolkit hands the text to the window system's clipboard.
  ImGui::SetClipboardText(text.c_str());
  const std::string n = std::to_string(items.size());
  tab.notice = cut ? translate_args("cloud.clip_cut", "{n} item(s) cut \u2014 paste to move", {{"n", n}})
                   : translate_args("cloud.clip_copied", "{n} item(s) ready to paste", {{"n", n}});
  tab.error.reset();
  tab.clipboard = std::move(items);
  tab.clipboard_cut = cut;
}

void paste_clipboard(CloudTab& tab, GuiApp& app) {
  if (tab.clipboard.empty()) return;
  MoveJob job;
  job.total = tab.clipboard.size();
  // The items are copied, so the clipboard stays filled until the job's outcome arrives, and a
  // failed move can leave the rest there for another paste.
  job.items = tab.clipboard;
  job.dest = tab.cwd;
  job.is_move = tab.clipboard_cut;
  job.clear_clipboard = tab.clipboard_cut;
  start_move_job(tab, app, std::move(job));
}

void apply_move_job_outcome(CloudTab& tab, GuiApp& app, MoveJobOutcome outcome) {
  // A pause only holds the job for the question: no notice, no reload, and the clipboard is left
  // alone until the job ends.
  if (auto* paused = std::get_if<MoveJobPaused>(&outcome)) {
    tab.move_job = std::move(paused->job);
    tab.modal_latch = false;
    return;
  }
  if (auto* done = std::get_if<MoveJobCompleted>(&outcome)) {
    tab.error.reset();
    if (done->stopped) {
      tab.notice = translate_args("cloud.paste_stopped", "Stopped after {done} of {total} item(s)",
                                  {{"done", std::to_string(done->done)}, {"total", std::to_string(done->total)}});
    } else if (done->succeeded == 0) {
      // Reached when each item was skipped, for instance three cut items pasted into their own
      // folder: done 3, succeeded 0.
      tab.notice = translate_or("cloud.paste_nothing", "Nothing to paste here.");
    } else {
      const std::string n = std::to_string(done->succeeded);
      tab.notice = done->is_move ? translate_args("cloud.moved_n", "Moved {n} item(s)", {{"n", n}})
                                 : translate_args("cloud.copied_n", "Copied {n} item(s)", {{"n", n}});
    }
    if (done->clear_clipboard) {
      tab.clipboard.clear();
      tab.clipboard_cut = false;
    } else {
      // A move that did not come from the clipboard may still have moved items lying on it, and
      // their old paths no longer hold. A copy reports no moved paths, so nothing is removed.
      prune_clipboard(tab, done->moved);
    }
    reload_cloud(tab, app);
    return;
  }
  auto& failed = std::get<MoveJobFailed>(outcome);
  tab.error = translate_args(
      "cloud.paste_failed", "{err} \u2014 {done} of {total} item(s) done",
      {{"err", failed.error}, {"done", std::to_string(failed.done)}, {"total", std::to_string(failed.total)}});
  tab.kept_error = tab.error;
  // With four cut items and the third refused, the two already moved leave the clipboard and the
  // other two stay on it, still cut.
  prune_clipboard(tab, failed.moved);
  reload_cloud(tab, app);
}

}  // namespace quarn::gui
