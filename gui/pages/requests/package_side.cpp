/*
 * Keeps the tab's package list, poll cursor and announcement baseline in step with the server's
 * listings, and carries out the page's package actions. Jobs run as coroutines that never touch
 * the tab; they send their result as a portal_msg through JobEnds. apply_package_list and
 * merge_package_poll put a listing into the tab. The first full list fixes `notify_after`, without
 * which a merge announces nothing. `packages_loading`, `poll_running` and `busy` are raised before
 * a job starts and are not lowered by these functions.
 */
#include "gui/pages/requests/package_side.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "cloud/packages.hpp"
#include "core/text.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/requests/portal_form.hpp"
#include "gui/pages/requests/portal_jobs.hpp"
#include "gui/pages/site_links.hpp"

namespace quarn::gui {

namespace asio = boost::asio;
using quarn::cloud::CloudClient;

namespace {

// Merges the lambdas' call operators into one overload set for std::visit. A lambda naming the
// action's exact type wins over the generic `const auto&` one, which swallows the remaining
// actions.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The trimmed text when it is not blank.
std::optional<std::string> filled(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string_view t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  // The trimmed view refers to the caller's text, so a copy is given out.
  return std::string(t);
}

// The later of the creation and the completion.
std::int64_t activity_time(const records::Package& p) {
  // Differs from package_sort_key when the completion is the earlier time: created 100 and
  // completed 90 gives 100 here but 90 there.
  return p.completed_at ? std::max(p.created_at, *p.completed_at) : p.created_at;
}

void sort_newest_first(std::vector<records::Package>& packages) {
  // Stable, so packages with equal times do not swap rows from one poll to the next.
  std::stable_sort(packages.begin(), packages.end(), [](const records::Package& a, const records::Package& b) {
    return package_sort_key(a) > package_sort_key(b);
  });
}

void link_copied(RequestTab& tab, GuiApp& app, Frame& frame, const std::string& url) {
  frame.set_clipboard_text(url);
  tab.link_note = translate_or("request.link_copied", "Link copied to clipboard");
  app.requests_toast = tab.link_note;
}

// The pointer leads into `tab.portals` and holds only until that list changes; null when no portal
// has the token.
const records::Portal* find_portal(const RequestTab& tab, std::string_view token) {
  for (const records::Portal& p : tab.portals)
    if (p.token == token) return &p;
  return nullptr;
}

// The parameters are taken by value because the coroutine outlives the call that starts it.
asio::awaitable<void> packages_job(JobEnds out, CloudClient client) {
  auto listing = quarn::cloud::list_packages_since(client, 0);
  auto result = co_await std::move(listing);
  out.send(portal_msg::Packages{std::move(result)});
}

asio::awaitable<void> watch_job(JobEnds out, CloudClient client, std::optional<std::int64_t> cursor) {
  auto listing = quarn::cloud::list_packages_since(client, cursor.value_or(0));
  auto result = co_await std::move(listing);
  // The flag marks a listing asked for without a cursor. A cursor of 0 fetches from the same point
  // but does not count as a full list.
  out.send(portal_msg::Poll{std::move(result), !cursor.has_value()});
}

asio::awaitable<void> delete_job(JobEnds out, CloudClient client, std::string id, std::uint64_t files,
                                 std::optional<std::string> path) {
  auto deleting = quarn::cloud::delete_package_with_files(client, std::move(id), files, std::move(path));
  auto result = co_await std::move(deleting);
  out.send(portal_msg::PackageDeleted{std::move(result)});
}

}  // namespace

std::int64_t package_sort_key(const records::Package& package) {
  return package.completed_at.value_or(package.created_at);
}

std::string package_sender(const records::Package& package) {
  if (auto name = filled(package.sender_name)) return std::move(*name);
  if (auto email = filled(package.sender_email)) return std::move(*email);
  return translate_or("request.pkg_anonymous", "anonymous");
}

std::string package_display_name(const records::Package& package) {
  // `filled` only tests for blankness here: the package name is given with its outer spaces, while
  // the sender's name and address come back trimmed.
  if (package.package_name && filled(package.package_name)) return *package.package_name;
  if (auto name = filled(package.sender_name)) return std::move(*name);
  if (auto email = filled(package.sender_email)) return std::move(*email);
  return translate_or("request.untitled", "(untitled)");
}

std::vector<const records::Package*> received_for_summary(const std::vector<records::Package>& packages,
                                                          std::size_t most) {
  // The pointers lead into `packages`, so they must not be kept past a change to that list.
  std::vector<const records::Package*> out;
  for (const records::Package& p : packages) {
    if (out.size() >= most) break;
    if (p.status == records::PackageStatus::Complete) out.push_back(&p);
  }
  return out;
}

std::string package_files_text(const records::Package& package) {
  constexpr std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The count is capped before the cast, as one above the signed range would turn negative.
  const std::string size = format_bytes(static_cast<std::int64_t>(std::min(package.bytes, most)));
  // The catalogs carry one file's line apart, as the page reads it.
  if (package.files == 1) return translate_args("request.notif_body_one", "1 file, {size}", {{"size", size}});
  return translate_args("request.notif_body", "{n} files, {size}", {{"n", std::to_string(package.files)}, {"size", size}});
}

void apply_package_list(RequestTab& tab, records::PackagesSince list) {
  // The baseline is set once, to the latest activity already listed. With one package completed at
  // 150 and another created at 170 and still open, it is 170, so a completion at 180 is announced
  // later. An empty list uses the server's `now`.
  if (!tab.notify_after) {
    std::int64_t newest = list.now;
    if (!list.packages.empty()) {
      newest = activity_time(list.packages.front());
      for (const records::Package& p : list.packages) newest = std::max(newest, activity_time(p));
    }
    tab.notify_after = newest;
  }
  // A cursor already set stays: this function announces nothing, so moving it forward could make
  // the next poll pass over a completion still to be announced.
  if (!tab.since) tab.since = list.now;
  tab.packages = std::move(list.packages);
  sort_newest_first(tab.packages);
}

void merge_package_poll(RequestTab& tab, records::PackagesSince poll) {
  tab.since = poll.now;
  for (records::Package& p : poll.packages) {
    // The insert comes last, so an ID counts as seen only once its package is really announced. A
    // package first met unfinished can still be announced when it completes, and one that a later
    // poll repeats is not announced twice.
    if (p.status == records::PackageStatus::Complete && tab.notify_after && p.completed_at &&
        *p.completed_at > *tab.notify_after && tab.seen_packages.insert(p.id).second) {
      tab.new_package_ids.push_back(p.id);
      // Copied here because `p` is moved into the list further down.
      tab.notify_queue.push_back(p);
    }
    auto same = std::find_if(tab.packages.begin(), tab.packages.end(),
                             [&](const records::Package& listed) { return listed.id == p.id; });
    if (same != tab.packages.end()) {
      *same = std::move(p);
    } else {
      tab.packages.push_back(std::move(p));
    }
  }
  if (tab.packages.size() >= 2) sort_newest_first(tab.packages);
}

void load_packages_job(RequestTab& tab, GuiApp& app) {
  if (tab.packages_loading) return;
  // Raised before the job is spawned, so a second call finds it set and starts nothing.
  tab.packages_loading = true;
  spawn_request_job(app, packages_job(job_ends(tab, app), request_client(tab, app.signal_url, window_cipher_policy(app))));
}

void watch_packages_job(RequestTab& tab, GuiApp& app, std::optional<std::int64_t> cursor) {
  if (tab.poll_running) return;
  tab.poll_running = true;
  spawn_request_job(app, watch_job(job_ends(tab, app), request_client(tab, app.signal_url, window_cipher_policy(app)), cursor));
}

// A package without a folder skips the check and goes straight to the job. Everything the job
// needs is copied, so `package` need not outlive the call.
void delete_package_job(RequestTab& tab, GuiApp& app, const records::Package& package) {
  if (package.path && !package.path->empty()) {
    // The folder goes with everything in it: it must be no portal's destination and hold no other
    // package's folder.
    std::vector<std::string> kept;
    for (const records::Portal& p : tab.portals) kept.push_back(p.dest_path);
    // The package's own entry is left out, or its folder would be held against itself.
    for (const records::Package& p : tab.packages)
      if (p.id != package.id && p.path) kept.push_back(*p.path);
    if (!quarn::cloud::package_folder_deletable(*package.path, kept)) {
      tab.error = translate_args("request.pkg_delete_refused",
                                 "\u201c{path}\u201d is not a package's own folder, so nothing was deleted.",
                                 {{"path", *package.path}});
      return;
    }
  }
  // Raised only after the check, so a refusal does not leave the page busy.
  tab.busy = true;
  spawn_request_job(app, delete_job(job_ends(tab, app), request_client(tab, app.signal_url, window_cipher_policy(app)), package.id,
                                    package.files, package.path));
}

void apply_package_action(RequestTab& tab, GuiApp& app, Frame& frame, const PageAction& action) {
  std::visit(Overload{
                 [&](const page_act::CopyLink& a) { link_copied(tab, app, frame, a.url); },
                 [&](const page_act::OpenPage& a) { open_link(a.url); },
                 [&](const page_act::SendUploadRequest& a) {
                   const records::Portal* portal = find_portal(tab, a.token);
                   // The portal may have gone since the page was drawn; then neither the mail nor
                   // the clipboard is touched.
                   if (portal == nullptr) return;
                   open_mail_link(request_mail_link(*portal));
                   link_copied(tab, app, frame, portal->url);
                 },
                 [&](const page_act::AskDeletePackage& a) {
                   for (const records::Package& p : tab.packages) {
                     if (p.id != a.id) continue;
                     // A copy, not a pointer, so a poll that replaces or reorders the rows while
                     // the confirmation is open cannot change what is being confirmed.
                     tab.package_to_delete = p;
                     tab.focus_request = RequestFocus::DeletePackage;
                     return;
                   }
                 },
                 [&](const page_act::ConfirmDeletePackage&) {
                   // Taking the package out empties the slot at once, so a second confirmation
                   // finds nothing and no second deletion starts.
                   std::optional<records::Package> package = std::exchange(tab.package_to_delete, std::nullopt);
                   if (!package) return;
                   tab.info.reset();
                   delete_package_job(tab, app, *package);
                 },
                 [&](const page_act::CancelDeletePackage&) { tab.package_to_delete.reset(); },
                 [](const auto&) {},
             },
             action);
}

}  // namespace quarn::gui
