/*
 * Keeps one RequestTab in step with the background jobs and the user's clicks. Each frame
 * portal_dialog drains the waiting replies into the tab, lets auto_loads request what is still
 * missing, draws, and hands the recorded action to apply_page_action, which edits the tab or
 * starts a job. A job's answer comes back as a PortalMsg in a later frame. The loaded flags tie
 * the two halves together: a successful change clears portals_loaded, and auto_loads then fetches
 * the list again. Replies must be applied before auto_loads runs, or it would decide on outdated
 * flags.
 */
#include "gui/pages/requests/requests_page.hpp"

#include <algorithm>
#include <utility>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/requests/package_side.hpp"
#include "gui/pages/requests/portal_form.hpp"
#include "gui/pages/requests/portal_jobs.hpp"
#include "gui/pages/requests/portal_windows.hpp"

namespace quarn::gui {

namespace {

using quarn::cloud::CloudError;

// Fallback text for kept_package_text; {path} is replaced by the folder in which nothing was
// found.
constexpr std::string_view PKG_DELETE_KEPT =
    "Nothing was found in \u201c{path}\u201d, so the package was kept and its files were not orphaned. They may be "
    "under the portal's previous folder \u2014 delete them from the qCloud page first.";

// Inherits the call operator of every lambda it is built from, so std::visit picks the handler by
// ordinary overload resolution.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// A refused sign-in turns the flag on and shows no text; anything else goes to the error line.
void report(RequestTab& tab, const CloudError& e) {
  // The early return leaves an older tab.error in place, so a refused sign-in does not wipe a
  // message already shown.
  if (e.variant == CloudError::Variant::NotSignedIn) {
    tab.sign_in_rejected = true;
    return;
  }
  tab.error = e.display();
}

// The reply of a create, a duplicate or a change: the dialog closes on success, keeps its texts
// and shows the error when it failed while open.
template <class T>
void apply_change(RequestTab& tab, const quarn::cloud::CloudResult<T>& result, const std::function<std::string(const T&)>& text) {
  tab.busy = false;
  // CancelDialog is ignored while saving is set, so a failed save must clear it or the dialog
  // could not be cancelled.
  if (tab.dialog.open()) tab.dialog.saving = false;
  if (!result) {
    if (tab.dialog.open()) {
      tab.dialog.form_error = result.error().display();
    } else {
      tab.error = result.error().display();
    }
    return;
  }
  tab.dialog = PortalDialog{};
  tab.info = text(*result);
  tab.error.reset();
  // The old list stays on screen; clearing the flag only makes auto_loads request a new one, whose
  // reply replaces it.
  tab.portals_loaded = false;
}

void apply_folders(RequestTab& tab, portal_msg::Folders m) {
  // With the picker at "docs/new", a late reply for "docs" is dropped here, before loading is
  // touched, so the picker goes on waiting for its own folder.
  if (!tab.folder_picker || tab.folder_picker->path != m.path) return;  // a folder the user left
  FolderPicker& picker = *tab.folder_picker;
  picker.loading = false;
  // A failure returns before the list is cleared, so the folders listed earlier stay beside the
  // error.
  if (!m.result) {
    picker.error = m.result.error().display();
    return;
  }
  picker.folders.clear();
  for (const records::Entry& e : *m.result)
    if (e.is_dir) picker.folders.push_back(e.name);
  picker.error.reset();
}

// Used by Retry and Refresh. Unlike auto_loads it ignores the waits and portals_loaded, because
// the user asked for the load.
void start_loads(RequestTab& tab, GuiApp& app, bool status_missing) {
  if (status_missing) load_status_job(tab, app);
  load_portals_job(tab, app);
  if (tab.packages_tab) load_packages_job(tab, app);
}

// Step 2 of the frame: the loads the page still needs, at most once per wait.
void auto_loads(RequestTab& tab, GuiApp& app) {
  const bool status_missing = !tab.status;
  // Packages count as missing only while their tab is shown, so the portals tab does not load
  // them.
  const bool packages_missing = tab.packages_tab && !tab.packages_loaded;
  if (!status_missing && tab.portals_loaded && !packages_missing) return;
  const auto now = app_clock().mono_now();
  // The refused sign-in is tested first, so with an error also present the wait is 2 s, not 5 s.
  // With only an error and a start at second 10, a frame at 13 returns and one at 15 loads. With
  // neither, the wait is zero and the load goes ahead.
  if (tab.last_auto_load) {
    std::chrono::steady_clock::duration wait{};
    if (tab.sign_in_rejected) {
      wait = REQUESTS_REJECTED_WAIT;
    } else if (tab.error) {
      wait = REQUESTS_ERROR_WAIT;
    }
    if (now - *tab.last_auto_load < wait) return;
  }
  tab.last_auto_load = now;
  if (status_missing) load_status_job(tab, app);
  if (!tab.portals_loaded) load_portals_job(tab, app);
  if (packages_missing) load_packages_job(tab, app);
}

// The kept package's warning; a translation that lost the folder gets it in parentheses.
std::string kept_package_text(const std::string& path) {
  std::string text = translate_args("request.pkg_delete_kept", PKG_DELETE_KEPT, {{"path", path}});
  // An empty path is found in any text, so it never adds empty parentheses.
  if (text.find(path) == std::string::npos) text += " (" + path + ")";
  return text;
}

// The pointer points into tab.portals and is valid only until that list is replaced; callers use
// it within the same action.
const records::Portal* find_portal(const RequestTab& tab, std::string_view token) {
  for (const records::Portal& p : tab.portals)
    if (p.token == token) return &p;
  return nullptr;
}

}  // namespace

std::string picker_start_path(std::string_view dest_path) {
  // Blanks go first and only once: " /Docs/In/ " gives "Docs/In", "///" gives an empty path, and
  // "/ Docs /" keeps the blanks inside its slashes.
  std::string_view path = trim_white_space(dest_path);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Each handler clears its running flag before looking at the result; otherwise a failed job would
// keep the page redrawing at the busy pace. Successful loads also clear sign_in_rejected, which
// ends the retry wait.
void apply_portal_msg(RequestTab& tab, PortalMsg message) {
  std::visit(
      Overload{
          [&](portal_msg::Status& m) {
            tab.status_loading = false;
            if (!m.result) return report(tab, m.result.error());
            tab.status = std::move(*m.result);
            tab.sign_in_rejected = false;
          },
          [&](portal_msg::Portals& m) {
            tab.portals_loading = false;
            // A failed reload returns before the list and portals_loaded are touched, so portals
            // fetched earlier stay usable.
            if (!m.result) return report(tab, m.result.error());
            tab.portals = std::move(*m.result);
            tab.portals_loaded = true;
            tab.sign_in_rejected = false;
          },
          [&](portal_msg::PortalAdded& m) {
            apply_change<records::PortalCreated>(tab, m.result, [](const records::PortalCreated& c) {
              return translate_args("request.created", "Portal created: {url}", {{"url", c.url}});
            });
          },
          [&](portal_msg::Changed& m) {
            apply_change<std::string>(tab, m.result, [](const std::string& text) { return text; });
          },
          [&](portal_msg::Packages& m) {
            tab.packages_loading = false;
            if (!m.result) return report(tab, m.result.error());
            apply_package_list(tab, std::move(*m.result));
            tab.packages_loaded = true;
            tab.sign_in_rejected = false;
          },
          [&](portal_msg::Poll& m) {
            tab.poll_running = false;
            if (!m.result) {
              // Only a refused sign-in shows; every other failure of the poll is dropped.
              if (m.result.error().variant == CloudError::Variant::NotSignedIn) tab.sign_in_rejected = true;
              return;
            }
            // Only a full answer counts as the loaded list. A partial one is merged and leaves
            // packages_loaded alone, so a list that was never loaded is still fetched when its tab
            // is shown.
            if (m.full) {
              apply_package_list(tab, std::move(*m.result));
              tab.packages_loaded = true;
            } else {
              merge_package_poll(tab, std::move(*m.result));
            }
            tab.sign_in_rejected = false;
          },
          [&](portal_msg::PackageDeleted& m) {
            tab.busy = false;
            // Cleared before the result is checked, so the list is fetched again after a failed
            // delete too.
            tab.packages_loaded = false;
            if (!m.result) {
              tab.error = m.result.error().display();
              return;
            }
            tab.error.reset();
            // A successful reply holds either nothing, meaning the package is gone, or the folder
            // of a package that was kept. Info and warning replace each other, so the two outcomes
            // are never shown together.
            if (!*m.result) {
              tab.info = translate_or("request.pkg_deleted", "Package deleted.");
              tab.warning.reset();
            } else {
              tab.warning = kept_package_text(**m.result);
              tab.info.reset();
            }
          },
          [&](portal_msg::Folders& m) { apply_folders(tab, std::move(m)); },
      },
      message);
}

void portal_task_results(RequestTab& tab) {
  while (std::optional<PortalMsg> m = tab.result_rx->try_next()) apply_portal_msg(tab, std::move(*m));
}

// Handles exactly one action, so the returned list has at most one entry. The generic last handler
// takes the action types not named above it and passes them to apply_package_action.
std::vector<RequestNav> apply_page_action(RequestTab& tab, GuiApp& app, Frame& frame, PageAction action) {
  std::vector<RequestNav> nav;
  std::visit(
      Overload{
          [&](page_act::ShowPortals&) { tab.packages_tab = false; },
          [&](page_act::ShowPackages&) {
            tab.packages_tab = true;
            tab.new_package_ids.clear();
            load_packages_job(tab, app);
          },
          [&](page_act::Retry&) {
            tab.error.reset();
            // Retry asks for the status even when one is held; Refresh asks for it only when it is
            // missing.
            start_loads(tab, app, true);
          },
          [&](page_act::Refresh&) {
            tab.error.reset();
            tab.warning.reset();
            tab.sign_in_rejected = false;
            // Without a previous start, the next auto_loads has no wait to observe.
            tab.last_auto_load.reset();
            start_loads(tab, app, !tab.status);
          },
          [&](page_act::DismissMessages&) {
            tab.error.reset();
            tab.warning.reset();
          },
          [&](page_act::ToggleShowDeleted&) { tab.show_deleted = !tab.show_deleted; },
          [&](page_act::NewPortal&) {
            tab.info.reset();
            tab.dialog = new_portal_form();
            tab.focus_request = RequestFocus::PortalDialog;
          },
          [&](page_act::EditPortal& a) {
            const records::Portal* portal = find_portal(tab, a.token);
            if (portal == nullptr) return;
            tab.info.reset();
            tab.dialog = form_from_portal(*portal);
            tab.focus_request = RequestFocus::PortalDialog;
          },
          [&](page_act::SaveDialog&) {
            if (tab.dialog.editing()) {
              save_portal_job(tab, app);
            } else {
              create_portal_job(tab, app);
            }
          },
          [&](page_act::CancelDialog&) {
            // A dialog being saved stays open, so that apply_change can put a failure into its
            // form with the typed texts intact.
            if (!tab.dialog.open() || tab.dialog.saving) return;
            tab.dialog = PortalDialog{};
            tab.folder_picker.reset();
          },
          [&](page_act::OpenFolderPicker&) {
            std::string start = tab.dialog.open() ? picker_start_path(tab.dialog.dest_path) : std::string();
            tab.folder_picker = FolderPicker{};
            list_folders_job(tab, app, std::move(start));
          },
          [&](page_act::BrowseFolder& a) { list_folders_job(tab, app, std::move(a.path)); },
          [&](page_act::ChooseFolder&) {
            if (!tab.folder_picker) return;
            // The choice only fills the dialog's text; nothing is sent until SaveDialog.
            if (tab.dialog.open()) tab.dialog.dest_path = tab.folder_picker->path;
            tab.folder_picker.reset();
          },
          [&](page_act::ClosePicker&) { tab.folder_picker.reset(); },
          [&](page_act::AskDeletePortal& a) {
            const records::Portal* portal = find_portal(tab, a.token);
            if (portal == nullptr) return;
            // A copy, so the question still names the right portal if a reply replaces the list
            // before the user answers.
            tab.portal_to_delete = *portal;
            tab.focus_request = RequestFocus::DeletePortal;
          },
          [&](page_act::ConfirmDeletePortal&) {
            // Emptying the slot while reading it means a second confirmation finds nothing and
            // starts no second delete.
            std::optional<records::Portal> portal = std::exchange(tab.portal_to_delete, std::nullopt);
            if (!portal) return;
            tab.info.reset();
            delete_portal_job(tab, app, std::move(portal->token));
          },
          [&](page_act::CancelDeletePortal&) { tab.portal_to_delete.reset(); },
          [&](page_act::SetEnabled& a) {
            tab.info.reset();
            set_portal_enabled_job(tab, app, std::move(a.token), a.enabled);
          },
          [&](page_act::DuplicatePortal& a) {
            tab.info.reset();
            duplicate_portal_job(tab, app, std::move(a.token));
          },
          [&](page_act::OpenCloudFolder& a) { nav.emplace_back(NavOpenFolder{std::move(a.path)}); },
          [&](page_act::SignIn&) { nav.emplace_back(NavSignIn{}); },
          [&](auto& package_action) { apply_package_action(tab, app, frame, PageAction(std::move(package_action))); },
      },
      action);
  return nav;
}

std::vector<RequestNav> portal_dialog(RequestTab& tab, GuiApp& app, Frame& frame, bool signed_in) {
  portal_task_results(tab);
  if (signed_in) auto_loads(tab, app);
  // poll_running is left out, so a background poll does not speed up the redraws.
  if (tab.status_loading || tab.portals_loading || tab.packages_loading || tab.busy) {
    app.repaint.request_after(REQUESTS_BUSY_REPAINT);
  } else if (signed_in && tab.sign_in_rejected) {
    // Loads start only from a drawn frame. This 2000 ms delay equals the wait after a refused
    // sign-in, so a frame comes round when the next try is due.
    app.repaint.request_after(REQUESTS_REJECTED_REPAINT);
  }
  // Packages arriving while their tab is shown count as seen at once.
  if (tab.packages_tab) tab.new_package_ids.clear();

  PageSlot slot;
  const bool window_open =
      tab.dialog.open() || tab.folder_picker.has_value() || tab.portal_to_delete.has_value() || tab.package_to_delete.has_value();
  draw_requests_body(tab, app, window_open, signed_in, slot);
  // The list's size before each draw call is the index its window would get; if the size did not
  // grow, no window was noted.
  const std::size_t dialog_at = app.dialog_windows.size();
  draw_portal_dialog_window(tab, app, slot);
  const std::size_t picker_at = app.dialog_windows.size();
  draw_folder_picker_window(tab, app, slot);
  // The earliest window noted ends in front; the picker belongs in front of the dialog it serves.
  if (picker_at > dialog_at && app.dialog_windows.size() > picker_at) {
    const auto first = app.dialog_windows.begin();
    // Moves the single picker entry to the dialog's index and shifts the dialog back by one. With
    // the dialog at 0 and the picker at 1, the picker ends at 0 and the dialog at 1.
    std::rotate(first + static_cast<std::ptrdiff_t>(dialog_at), first + static_cast<std::ptrdiff_t>(picker_at),
                first + static_cast<std::ptrdiff_t>(picker_at) + 1);
  }
  draw_delete_portal_window(tab, app, slot);
  draw_delete_package_window(tab, app, slot);

  if (!slot) return {};
  // Runs after all drawing, so an action cannot change the tab halfway through a frame.
  return apply_page_action(tab, app, frame, std::move(*slot));
}

}  // namespace quarn::gui
