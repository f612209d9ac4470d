/*
 * Keeps the cloud page's state in step with its background tasks and turns at most one user action
 * per frame into a state change. Tasks send their results as messages through the tab's channel;
 * draw_cloud_tab drains them before it draws, so panel and dialogs show settled state. Drawing
 * code records what the user did in a CloudSlot, and that action is applied only after the last
 * window is drawn. Actions and successful operations start new tasks or reloads, whose answers
 * come back through the same channel. Busy flags in CloudTab tie the two halves together: starting
 * work sets one, and the handler of its message clears it.
 */
#include "gui/pages/cloud/cloud_tab.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <imgui.h>

#include "cloud/shares.hpp"
#include "cloud/store.hpp"
#include "core/clock.hpp"
#include "core/display_text.hpp"
#include "gui/app/account_views.hpp"
#include "gui/app/dialog_layer.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_client.hpp"
#include "gui/pages/cloud/cloud_dialogs.hpp"
#include "gui/pages/cloud/cloud_paths.hpp"
#include "gui/pages/cloud/cloud_transfers.hpp"
#include "gui/pages/frames.hpp"
#include "gui/widgets/icons.hpp"

namespace quarn::gui {

namespace asio = boost::asio;
using quarn::cloud::CloudError;

namespace {

// Merges the lambdas' call operators into one visitor for std::visit. When a specific lambda and
// an `auto&` one both fit an alternative, overload resolution prefers the specific one;
// apply_cloud_action relies on this for its catch-all.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The status bar's usage line reads the account's usage from here, as the hub last gave it.
AccountUsage usage_of(const records::CloudStatus& s) {
  // Ingress and egress are counted from the hub's side, so ingress fills the upload figures and
  // egress the download figures.
  return AccountUsage{.plan = s.plan,
                      .storage_used = s.usage.bytes,
                      .storage_cap = s.limits.storage_bytes,
                      .upload_used = s.traffic.ingress,
                      .upload_cap = s.limits.ingress_bytes,
                      .download_used = s.traffic.egress,
                      .download_cap = s.limits.egress_bytes};
}

// A listing or status refusal: the not-signed-in answer shows the sign-in state, not a text.
void status_failed(CloudTab& tab, const CloudError& e) {
  if (e.variant == CloudError::Variant::NotSignedIn) {
    tab.signed_out_flag = true;
    // With status_loaded cleared, the next good status counts as the first again, so apply_status
    // lists the shares and the folder anew, and draw_cloud_tab may request the status by itself.
    tab.status_loaded = false;
    return;
  }
  tab.error = e.display();
}

// A successful answer clears the banner, except the failure of a job that asked for this reload
// to show what it left behind: that one stays until it is dismissed or replaced.
void clear_error_after_reload(CloudTab& tab) {
  // The match is by text. Once the banner has been dismissed or holds another message, the next
  // good answer clears both fields, so an old kept_error does not linger.
  if (tab.error && tab.error == tab.kept_error) return;
  tab.error.reset();
  tab.kept_error.reset();
}

// Replaces the rows with a new listing while selection and anchor stay on the same names, because
// both are stored as row numbers that a changed folder would shift.
void apply_listing(CloudTab& tab, GuiApp& app, msg::Listing m) {
  // Only the answer to the newest request settles the listing; an older one, or one for a folder
  // the view has left, would pair the old folder's names with the new folder.
  if (m.seq != tab.listing_seq) return;
  // Cleared before the folder check: the newest request has ended whichever folder it was for, and
  // a flag left set would keep the page repainting.
  tab.listing_busy = false;
  if (m.folder != tab.cwd) return;
  // A failed listing leaves the old rows, selection and anchor as they were; only listing_failed
  // and the banner or sign-in state change.
  tab.listing_failed = !m.result;
  if (!m.result) return status_failed(tab, m.result.error());
  // Names are collected before the rows are replaced. With rows a, b, c and row 1 selected, the
  // set holds "b"; if the new rows are a, a2, b, the loop below selects row 2. A name that is gone
  // simply drops out of the selection.
  std::set<std::string> selected;
  for (std::size_t row : tab.selection)
    if (row < tab.entries.size()) selected.insert(tab.entries[row].name);
  std::optional<std::string> anchor;
  if (tab.anchor && *tab.anchor < tab.entries.size()) anchor = tab.entries[*tab.anchor].name;
  tab.entries = std::move(*m.result);
  tab.selection.clear();
  tab.anchor.reset();
  for (std::size_t row = 0; row < tab.entries.size(); ++row) {
    const std::string& name = tab.entries[row].name;
    if (selected.contains(name)) tab.selection.insert(row);
    if (anchor && !tab.anchor && name == *anchor) tab.anchor = row;
  }
  if (tab.rename_row && *tab.rename_row >= tab.entries.size()) {
    tab.rename_row.reset();
    tab.rename_text.clear();
  }
  clear_error_after_reload(tab);
  (void)app;
}

void apply_status(CloudTab& tab, GuiApp& app, msg::Status m) {
  tab.status_busy = false;
  if (!m.result) {
    // No account to show usage for any more; another refusal keeps the figures last given.
    if (m.result.error().variant == CloudError::Variant::NotSignedIn) app.account_usage = {};
    return status_failed(tab, m.result.error());
  }
  // Read before status_loaded is set below. Only the first good status starts the shares and the
  // listing; doing so on every status would repeat the listing that reload_cloud already starts
  // beside its status request.
  const bool first = !tab.status_loaded;
  app.account_usage = usage_of(*m.result);
  tab.status = std::move(*m.result);
  tab.status_loaded = true;
  tab.signed_out_flag = false;
  clear_error_after_reload(tab);
  if (!first) return;
  start_shares_task(tab, app);
  // The folder is listed once the account answers, so a page that just connected shows its rows.
  reload_listing(tab, app);
}

void apply_transfer_finished(CloudTab& tab, GuiApp& app, msg::TransferFinished m) {
  std::optional<std::pair<std::uint64_t, double>> moved;  // bytes, seconds
  const auto now = app_clock().mono_now();
  // The slot is removed on success and failure alike, and its counts are read just before it goes.
  // If no slot has this id, `moved` stays empty and the notice shows no speed.
  std::erase_if(tab.transfers, [&](const TransferSlot& slot) {
    if (slot.id != m.id) return false;
    const TransferProgress::Counts c = slot.progress->read();
    moved = {std::max(c.done, c.total), std::chrono::duration<double>(now - slot.started).count()};
    return true;
  });
  if (!m.result) {
    tab.error = std::move(m.result.error());
    return;
  }
  // A very short run gives no useful rate, and a zero duration would divide by zero, so at 0.05 s
  // or less the plain message is shown. For example, 10,000,000 bytes in 2 s pass 5,000,000 bytes
  // per second to format_rate.
  if (moved && moved->second > 0.05 && moved->first > 0) {
    const std::string speed = format_rate(static_cast<double>(moved->first) / moved->second);
    tab.notice = translate_args("cloud.done_speed2", "{msg} \u00b7 {speed}", {{"msg", *m.result}, {"speed", speed}});
  } else {
    tab.notice = std::move(*m.result);
  }
  reload_cloud(tab, app);
}

// Stores the answer under its own folder's key, so answers may arrive in any order. One that comes
// after the picker has closed is dropped.
void apply_picker_listing(CloudTab& tab, msg::PickerListing m) {
  if (!tab.picker) return;
  PickerState& p = *tab.picker;
  if (!m.result) {
    // Removing both entries returns the folder to a collapsed, not yet loaded state instead of
    // leaving it open with nothing under it.
    p.cache.erase(m.folder);
    p.expanded.erase(m.folder);
    p.error = std::move(m.result.error());
    return;
  }
  std::vector<std::string> folders;
  for (const records::Entry& e : *m.result)
    if (e.is_dir) folders.push_back(e.name);
  // The order matters beyond display: apply_picker_folder finds the place for a new name by binary
  // search in this list.
  std::sort(folders.begin(), folders.end());
  p.cache[m.folder] = std::move(folders);
}

// Adds the created folder to the picker's cached tree without listing the parent again, then opens
// it and makes it the chosen target.
void apply_picker_folder(CloudTab& tab, GuiApp& app, msg::PickerFolderCreated m) {
  if (!tab.picker) return;
  PickerState& p = *tab.picker;
  p.busy = false;
  if (m.error) {
    p.error = std::move(*m.error);
    return;
  }
  p.new_folder.reset();
  p.error.reset();
  // Indexing creates an empty optional when the parent has no entry yet, and the emplace gives it
  // a list to insert into.
  auto& siblings = p.cache[m.parent];
  if (!siblings) siblings.emplace();
  const auto at = std::lower_bound(siblings->begin(), siblings->end(), m.name);
  // Keeps the list sorted and free of duplicates. With siblings a and c, "b" goes in at index 1;
  // if "b" is already there, lower_bound lands on it and nothing is inserted.
  if (at == siblings->end() || *at != m.name) siblings->insert(at, m.name);
  const std::string path = join_path(m.parent, m.name);
  // A folder just created is cached as loaded and empty, which differs from an entry that holds no
  // list.
  p.cache[path] = std::vector<std::string>{};
  p.expanded.insert(path);
  p.folder = path;
  // The page behind the picker needs new rows only when the folder was created in the one it
  // shows.
  if (m.parent == tab.cwd) reload_listing(tab, app);
}

}  // namespace

// Handlers that own a busy flag clear it before looking at the result, so a failed task frees its
// controls too; a listing does so only for the newest request. The alternatives are moved out of
// `message`, which this function owns by value.
void apply_cloud_message(CloudTab& tab, GuiApp& app, CloudMsg message) {
  std::visit(
      Overloaded{
          [&](msg::Status& m) { apply_status(tab, app, std::move(m)); },
          [&](msg::Listing& m) { apply_listing(tab, app, std::move(m)); },
          [&](msg::TransferFinished& m) { apply_transfer_finished(tab, app, std::move(m)); },
          [&](msg::OpDone& m) {
            tab.op_busy = false;
            if (!m.result) {
              tab.error = std::move(m.result.error());
              return;
            }
            tab.notice = std::move(*m.result);
            tab.error.reset();
            reload_cloud(tab, app);
          },
          [&](msg::LinkCreated& m) {
            tab.share_busy = false;
            if (!m.result) {
              tab.error = std::move(m.result.error());
              return;
            }
            tab.share_created = std::move(*m.result);
            tab.error.reset();
            start_shares_task(tab, app);
          },
          [&](msg::Shares& m) {
            tab.shares_busy = false;
            if (!m.result) {
              tab.error = std::move(m.result.error());
              return;
            }
            tab.shares = std::move(*m.result);
          },
          [&](msg::ShareRevoked& m) {
            // A revoke uses the same flag as the operations that end in OpDone, so either message
            // marks the page free again.
            tab.op_busy = false;
            if (!m.result) {
              tab.error = std::move(m.result.error());
              return;
            }
            tab.notice = translate_or("cloud.share_revoked", "Share revoked.");
            start_shares_task(tab, app);
          },
          [&](msg::ShareUpdated& m) {
            tab.edit_busy = false;
            // The editor closes and the typed password is wiped whatever the result, so a failed
            // update is reported in the page's banner and not in the dialog.
            tab.edit_share.reset();
            tab.edit_form.password.clear();
            if (!m.result) {
              tab.error = std::move(m.result.error());
              return;
            }
            tab.notice = translate_or("cloud.share_updated", "Link updated.");
            start_shares_task(tab, app);
          },
          [&](msg::SpeedTestDone& m) {
            tab.speedtest_busy = false;
            if (!m.result) {
              // A failed test has no result to show, so its window closes and the banner carries
              // the reason.
              tab.speedtest_open = false;
              tab.error = std::move(m.result.error());
              return;
            }
            tab.speedtest_result = std::move(*m.result);
            tab.error.reset();
            tab.needs_reload = 1;
          },
          [&](msg::JobFinished& m) {
            // The slot goes before the outcome is handled, so whatever the outcome starts next
            // does not find the finished job still listed.
            std::erase_if(tab.transfers, [&](const TransferSlot& slot) { return slot.id == m.id; });
            apply_move_job_outcome(tab, app, std::move(m.outcome));
          },
          [&](msg::PickerListing& m) { apply_picker_listing(tab, std::move(m)); },
          [&](msg::PickerFolderCreated& m) { apply_picker_folder(tab, app, std::move(m)); },
      },
      message);
}

void pump_cloud_messages(CloudTab& tab, GuiApp& app) {
  // Checked before the queue is drained. A SpeedTestDone taken from the queue below sets the flag
  // again, so its stored record is read on the next pump.
  if (tab.needs_reload == 1) {
    const quarn::cloud::CloudClient client = cloud_client_for(tab, app.signal_url, window_cipher_policy(app));
    tab.speedtest_store = quarn::cloud::lookup_speed_tune(client.base_url);
    tab.needs_reload = 0;
  }
  while (std::optional<CloudMsg> m = tab.rx->try_next()) apply_cloud_message(tab, app, std::move(*m));
}

void reload_cloud(CloudTab& tab, GuiApp& app) {
  reload_listing(tab, app);
  refresh_status(tab, app);
}

void go_to(CloudTab& tab, GuiApp& app, std::string path) {
  // Pending work is dropped while cwd still names the old folder. cwd then has to change before
  // the reload, because apply_listing discards an answer whose folder is not the current one.
  cloud_pending_cancelled(tab);
  tab.cwd = std::move(path);
  reload_listing(tab, app);
}

namespace {

// The parameters are taken by value so that the coroutine frame owns them: the task outlives the
// call that started it, and references to that caller's temporaries would dangle.
asio::awaitable<void> shares_task(CloudSender tx, RepaintHandle repaint, quarn::cloud::CloudClient client) {
  auto listing = quarn::cloud::list_shares(client);
  auto result = co_await std::move(listing);
  msg::Shares m;
  if (result) {
    m.result = std::move(*result);
  } else {
    m.result = std::unexpected(result.error().display());
  }
  // Pushed before the repaint is requested, so the frame this wakes finds the message in the
  // queue.
  tx.push(std::move(m));
  repaint.request();
}

}  // namespace

void start_shares_task(CloudTab& tab, GuiApp& app) {
  tab.shares_busy = true;
  spawn_cloud_task(app, shares_task(tab.tx, app.repaint, cloud_client_for(tab, app.signal_url, window_cipher_policy(app))));
}

// The returned reference points into `transfers`; adding or erasing a slot can invalidate it, so
// use it at once and keep the id for later lookups.
TransferSlot& start_transfer_slot(CloudTab& tab, GuiApp& app, TransferKind kind, std::string label) {
  TransferSlot slot;
  slot.runtime = app.runtime->executor();
  slot.started = app_clock().mono_now();
  // The counter only goes up here, so a late finish message cannot match a newer slot by accident.
  slot.id = tab.next_transfer_id++;
  slot.label = std::move(label);
  slot.kind = kind;
  return tab.transfers.emplace_back(std::move(slot));
}

std::optional<std::string> protocol_line(const CloudTab& tab) {
  if (!tab.client) return std::nullopt;
  const std::optional<std::string> proto = quarn::cloud::last_protocol(*tab.client);
  if (!proto) return std::nullopt;
  std::string line = translate_args("cloud.protocol_line", "Transport: {proto}", {{"proto", *proto}});
  if (tab.quic_uploads) line += "  " + translate_or("cloud.uploads_quic", "\u26a1 uploads: QUIC");
  return line;
}

std::optional<std::uint64_t> draw_transfer_rows(const std::vector<TransferSlot>& slots, ItemTable& items) {
  std::optional<std::uint64_t> cancelled;
  for (const TransferSlot& slot : slots) {
    // Read once per row, so everything drawn in the row comes from the same pair of counts.
    const TransferProgress::Counts counts = slot.progress->read();
    // The slot's id, not its position, scopes the widgets, so a row keeps its ImGui identity when
    // one above it disappears.
    ImGui::PushID(static_cast<int>(slot.id));
    ImGui::BeginGroup();
    if (draw_transfer_row(slot, counts, items)) cancelled = slot.id;
    ImGui::EndGroup();
    ImGui::PopID();
  }
  return cancelled;
}

bool apply_cloud_action(CloudTab& tab, GuiApp& app, CloudAction action) {
  // Download actions carry a row number; one past the end of the current entries is ignored
  // without a message. With three entries, rows 0 to 2 pass and 3 does not.
  const auto row_ok = [&](std::size_t row) { return row < tab.entries.size(); };
  bool sign_in = false;
  // The share and dialog kinds are listed one by one because a kind without its own lambda falls
  // to the last one and reaches apply_cloud_item_action. Those helpers receive the whole `action`,
  // so a lambda that forwards it must not move parts out of it first.
  std::visit(
      Overloaded{
          [&](act::ShowFiles&) { tab.shares_view = false; },
          [&](act::ShowShares&) {
            tab.shares_view = true;
            start_shares_task(tab, app);
          },
          [&](act::Refresh&) {
            tab.error.reset();
            // Before the first status has loaded, the full reload runs even in the shares view;
            // the status it brings then starts the shares task itself.
            if (tab.shares_view && tab.status_loaded) return start_shares_task(tab, app);
            reload_cloud(tab, app);
          },
          [&](act::Reload&) { reload_cloud(tab, app); },
          [&](act::GoUp&) { go_to(tab, app, cloud_parent_path(tab.cwd)); },
          [&](act::OpenChild& a) { go_to(tab, app, join_path(tab.cwd, a.name)); },
          [&](act::GoTo& a) { go_to(tab, app, std::move(a.path)); },
          [&](act::UploadFiles&) { start_upload_pick(tab, app, false); },
          [&](act::UploadFolder&) { start_upload_pick(tab, app, true); },
          [&](act::Download& a) {
            if (row_ok(a.row)) start_cloud_download(tab, app, a.row, DownloadForm::Plain);
          },
          [&](act::DownloadEach& a) {
            if (row_ok(a.row)) start_cloud_download(tab, app, a.row, DownloadForm::Each);
          },
          [&](act::DownloadZip& a) {
            if (row_ok(a.row)) start_cloud_download(tab, app, a.row, DownloadForm::Zip);
          },
          [&](act::CancelTransfer& a) {
            if (cancel_cloud_transfer(tab, app, a.id)) reload_cloud(tab, app);
          },
          [&](act::StartSpeedTest&) { start_cloud_speedtest(tab, app); },
          [&](act::ToggleQuicUploads&) { tab.quic_uploads = !tab.quic_uploads; },
          [&](act::SetHttpMode& a) { tab.http_mode = a.mode; },
          [&](act::ForgetSpeedtests&) {
            // Built the same way as in pump_cloud_messages, so the record forgotten is the one
            // stored under the address the pump reads from.
            const quarn::cloud::CloudClient client = cloud_client_for(tab, app.signal_url, window_cipher_policy(app));
            (void)quarn::cloud::forget_speedtest(client.base_url);
            tab.needs_reload = 1;
          },
          [&](act::DismissError&) { tab.error.reset(); },
          [&](act::SignIn&) { sign_in = true; },
          [&](act::ShareOpen&) { apply_cloud_share_action(tab, app, action); },
          [&](act::ShareCreate&) { apply_cloud_share_action(tab, app, action); },
          [&](act::ShareClose&) { apply_cloud_share_action(tab, app, action); },
          [&](act::RevokeAsk&) { apply_cloud_share_action(tab, app, action); },
          [&](act::EditShareOpen&) { apply_cloud_share_action(tab, app, action); },
          [&](act::EditShareSave&) { apply_cloud_share_action(tab, app, action); },
          [&](act::EditShareClose&) { apply_cloud_share_action(tab, app, action); },
          [&](act::DeleteConfirm&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::DeleteCancel&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::ConflictReplace&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::ConflictSkip&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::ConflictCancel&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::PickerExpand&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::PickerOpen&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::PickerNewFolder&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::PickerNewFolderCreate&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::PickerNewFolderCancel&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::PickerConfirm&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::PickerClose&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::RevokeConfirm&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::RevokeCancel&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::OverwriteConfirm&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::OverwriteCancel&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::DownloadReplace&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::DownloadKeepBoth&) { apply_cloud_dialog_action(tab, app, action); },
          [&](act::DownloadConflictClose&) { apply_cloud_dialog_action(tab, app, action); },
          // Selection, items, clipboard, drag and drop, the inline editors.
          [&](auto&) { apply_cloud_item_action(tab, app, action); },
      },
      action);
  return sign_in;
}

// --- Dialog titles ---

std::string cloud_delete_title(const std::vector<records::Entry>& items) {
  // The catalogs' "cloud.delete_title" is the browser page's "Delete?"; this text names the item.
  if (items.size() == 1)
    return translate_args("cloud.delete_file_text", "Delete \u201c{name}\u201d?",
                           {{"name", escape_unsafe_chars(items[0].name)}});
  // Every count other than one ends here, so an empty list would read "Delete 0 items?".
  const std::string n = std::to_string(items.size());
  return translate_args("cloud.delete_n_title", "Delete {n} items?", {{"n", n}});
}

std::string cloud_picker_title(const PickerState& picker) {
  // A single item is named; any other number is given as a count.
  const std::string what = picker.items.size() == 1 ? picker.items[0].name
                                                    : items_label(static_cast<std::uint32_t>(picker.items.size()));
  if (picker.is_move) return translate_args("cloud.picker_move_title", "Move {what} to\u2026", {{"what", what}});
  return translate_args("cloud.picker_copy_title", "Copy {what} to\u2026", {{"what", what}});
}

namespace {

// The last "/"-separated component, one trailing "/" ignored.
std::string_view last_component(std::string_view path) {
  // "docs/a/" becomes "docs/a" and yields "a"; a path without a slash is returned whole, and "/"
  // yields an empty view. The result points into the caller's text.
  if (path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> cloud_conflict_title(const MoveJob& job) {
  if (job.items.empty()) return std::nullopt;
  // The first item's name is the fallback. A conflict target with a usable last component replaces
  // it: for item "a.txt" and target "docs/b.txt" the title names "b.txt". The first item also
  // decides between the merge and the replace wording.
  std::string name = job.items.front().name;
  if (job.conflict_target) {
    const std::string_view last = last_component(*job.conflict_target);
    if (!last.empty()) name = std::string(last);
  }
  if (job.items.front().is_dir)
    return translate_args("cloud.conflict_folder_title", "Merge into existing folder \u201c{name}\u201d?", {{"name", name}});
  return translate_args("cloud.conflict_file_title", "Replace \u201c{name}\u201d?", {{"name", name}});
}

// --- The frame ---

namespace {

// The title bar's close button records `cancel` after the body drew, so it wins over what the
// body recorded.
void dialog_window(GuiApp& app, const std::string& shown_title, CloudSlot& slot, CloudAction cancel,
                   const std::function<void()>& body) {
  if (!gui::dialog_window(app, shown_title, body)) slot = std::move(cancel);
}

void draw_dialogs(CloudTab& tab, GuiApp& app, CloudSlot& slot, const CloudViews& views) {
  // The returned lambda refers to this call's arguments and to the body inside `views`, so it must
  // not be kept beyond the call. A view without a body still gets its window, title and close
  // button.
  auto with = [&](const CloudViews::Body& body) {
    return [&] {
      if (body) body(tab, app, slot);
    };
  };
  // The checks are independent, so several dialogs can be drawn in one frame. The slot holds a
  // single action, so closing a later window replaces what an earlier one recorded.
  if (tab.share_target)
    dialog_window(app, translate_args("cloud.share_title", "Share \u201c{name}\u201d", {{"name", escape_unsafe_chars(tab.share_target->name)}}),
                  slot, act::ShareClose{}, with(views.share));
  if (tab.edit_share)
    dialog_window(app, translate_or("cloud.edit_share", "Edit link"), slot, act::EditShareClose{}, with(views.edit_share));
  if (tab.overwrite)
    dialog_window(app, translate_or("cloud.overwrite_title", "Overwrite existing files?"), slot, act::OverwriteCancel{},
                  with(views.overwrite));
  if (tab.download_conflict)
    dialog_window(app, translate_or("cloud.download_conflict_title", "An item already exists"), slot,
                  act::DownloadConflictClose{}, with(views.download_conflict));
  if (tab.delete_confirm)
    dialog_window(app, cloud_delete_title(*tab.delete_confirm), slot, act::DeleteCancel{}, with(views.remove));
  if (tab.revoke_confirm)
    dialog_window(app, translate_or("cloud.revoke_confirm_title", "Revoke shared link?"), slot, act::RevokeCancel{},
                  with(views.revoke));
  if (tab.picker) dialog_window(app, cloud_picker_title(*tab.picker), slot, act::PickerClose{}, with(views.picker));
}

// Covers each dialog that draw_dialogs can show and leaves out the move conflict, which waits for
// these. A new dialog has to be added in both places, or the panel behind it stays usable.
bool others_open(const CloudTab& tab) {
  return tab.share_target || tab.edit_share || tab.overwrite || tab.download_conflict || tab.delete_confirm ||
         tab.revoke_confirm || tab.picker;
}

void draw_drag_label(CloudTab& tab, GuiApp& app) {
  const std::vector<ItemRef>* dragged = dragged_items(tab);
  if (dragged == nullptr) return;
  std::string label;
  if (dragged->size() > 1) {
    label = items_label(static_cast<std::uint32_t>(dragged->size()));
  } else {
    // Taking the front item relies on dragged_items giving either null or a list with at least one
    // item.
    const ItemRef& item = dragged->front();
    label = std::string(icon_glyph(item.is_dir ? Icon::Folder : Icon::File)) + " " + item.name;
  }
  const float s = pt_scale();
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  // The offset scales with the display: at a scale of 2 the label sits 28 pixels right of the
  // pointer and 20 below it.
  ImGui::SetNextWindowPos(ImVec2(mouse.x + 14 * s, mouse.y + 10 * s));
  // The window stays beside the pointer during the whole drag, so it takes no input or focus;
  // otherwise it could catch the hover meant for a drop target.
  ImGui::Begin("##cloud-drag-label", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  drag_label_body(app.items, label);
  ImGui::End();
  // The label follows the pointer.
  app.repaint.request();
}

}  // namespace

bool draw_cloud_tab(CloudTab& tab, GuiApp& app, bool signed_in, const CloudViews& views) {
  tab.opened = true;
  // Runs before the status check and the drawing, so both see flags that arrived messages have
  // already cleared.
  pump_cloud_messages(tab, app);
  take_cloud_upload_pick(tab, app);

  if (signed_in) {
    tab.signed_out_flag = false;
    if (!tab.status_loaded && !tab.status_busy) {
      const auto now = app_clock().mono_now();
      // The first attempt goes out at once; later ones wait until 5 s after the previous start.
      // Without this gap a status that fails quickly would be requested again nearly every frame.
      if (!tab.last_status_try || now - *tab.last_status_try >= CLOUD_STATUS_RETRY) {
        tab.last_status_try = now;
        tab.status_busy = true;
        refresh_status(tab, app);
      }
    }
  }

  if (tab.status_busy || tab.listing_busy || tab.op_busy || tab.share_busy || tab.edit_busy || tab.speedtest_busy ||
      !tab.transfers.empty())
    app.repaint.request_after(CLOUD_BUSY_REPAINT);

  // Evaluated after the pump, because a message can open or close a dialog, and held for the frame
  // so that the panel and both disabling steps agree.
  const bool modal_open = others_open(tab) || tab.move_job.has_value();

  CloudSlot slot;
  const std::size_t first_item = app.items.items().size();
  ImGui::BeginDisabled(modal_open);
  if (views.main_panel) views.main_panel(tab, app, slot, modal_open, signed_in);
  ImGui::EndDisabled();
  // BeginDisabled covers only ImGui's widgets; the item table needs its own step. If it held 5
  // items before the panel added 20, items 5 to 24 are disabled. This must come before the dialogs
  // are drawn, or their items would be disabled as well.
  if (modal_open) app.items.disable_from(first_item);

  draw_dialogs(tab, app, slot, views);
  bool conflict_drawn = false;
  // The conflict question waits while any other dialog is open, though the panel stays disabled
  // for the pending job meanwhile.
  if (tab.move_job && !others_open(tab)) {
    if (const std::optional<std::string> title = cloud_conflict_title(*tab.move_job)) {
      // The latch makes the focus request happen once, on the first frame the conflict is shown;
      // repeating it each frame would keep pulling the keyboard focus back.
      if (!tab.modal_latch) {
        tab.modal_latch = true;
        tab.focus_request = CLOUD_FOCUS_MOVE_CONFLICT;
      }
      conflict_drawn = true;
      dialog_window(app, *title, slot, act::ConflictCancel{}, [&] {
        if (views.move_conflict) views.move_conflict(tab, app, slot);
      });
    }
  }
  // Any frame without the conflict releases the latch, so a dialog that returns after being held
  // back asks for focus again.
  if (!conflict_drawn) tab.modal_latch = false;

  draw_drag_label(tab, app);

  // Applied last because an action can clear the rows, dialog state or job that the drawing code
  // above was still reading.
  if (!slot) return false;
  return apply_cloud_action(tab, app, std::move(*slot));
}

}  // namespace quarn::gui
