// A test program: the real window and application (quarn_gui as it launches) with one scene put in
// front of it, named by QUARN_GUI_SCENE. The look tests take shots of the dialogs this way, and
// the latency bench times the window from outside the frame loop.
//
//   sas-plain, sas-changed, sas-missing  a security-code question of each kind; each answer is
//                                        appended to answers in the debug folder ("1" or "0")
//   offers                               two incoming offers, ann's first
//   conflict, conflict-kept              the Send page while a Receive session is connected,
//                                        its card, or its strip after Keep (a quarter received)
//   activity-session, activity-finished  a Receive session of four files, connected or ended
//                                        with an error (QUARN_GUI_PAGE=activity shows the page)
//   receive-offers                       three offers not answered yet on the Receive page: a
//                                        trusted contact's file, two files and five long-named
//                                        files from senders who are not
//   activity-packages                    six packages received and not seen yet (the activity
//                                        page lists five)
//   activity-offer                       the own offer to @bob waiting for its answer beside two
//                                        packages not seen yet
//   send-offer, send-person-note         the Send page to a person: the own offer waiting, or a
//                                        chosen @carl who is no contact
//   activity-many                        a connected Receive session of 4,096 files under 500
//                                        cloud and 500 storage transfers (for the frame bench)
//   storage-browser                      the storage page open on a connection's folder listing
//   storage-many, storage-empty          the same folder holding 10,000 objects, or nothing
//   storage-transfers                    the same with a bonded upload and a folder download
//                                        running under it, their rates held still
//   storage-local-conflict               the same under a folder download's local-conflict question
//   storage-upload-conflict              the same under an upload's remote-conflict question
//   storage-remove                       the same under the question of removing the connection
//   storage-editor                       the storage page's editor on a new MinIO connection over
//                                        plain http, its secret typed
//   storage-list, storage-list-connecting
//                                        the saved connections of every kind and an unknown
//                                        provider, the MinIO one connected and connecting, or the
//                                        Azure one connecting
//   update-required                      the hub's refusal of this version, without a message
//   portal-new, portal-edit, portal-picker
//                                        the requests page with the portal dialog open: a new
//                                        portal, a portal with a password being edited (a new
//                                        one typed), the destination picker over a new portal
//   requests-signed-out, requests-rejected,
//   requests-connecting, requests-locked the requests page signed out; refused by the hub; before
//                                        the plan is known with the status error; on a free plan
//   requests-portals, requests-warning   the portal table (a deleted, a disabled, an expired and
//                                        a long-named portal, deleted ones shown) under the error
//                                        banner, or under a warning
//   requests-packages                    six received packages under the success banner
//   requests-delete-package              the same with the delete confirmation of one open
//   requests-summary                     the activity page's received-package summaries of the
//                                        same packages in a card of their own
//   requests-many-portals,               1,000 portals, or 500 packages on the packages tab (the
//   requests-many-packages               hub's listing cap)
//   sas-latency                          200 questions pushed one after another from a runtime
//                                        worker through the real confirmation handler; the time
//                                        from each push to the swap of the first frame showing its
//                                        code goes to sas_latency (microseconds, a line each); then
//                                        input_ready, and from there each swap appends its
//                                        monotonic time in nanoseconds to swaps
//   cloud-signed-out, cloud-waiting,     the Cloud page signed out; signed in before the first
//   cloud-empty, cloud-listing           status answer; an empty folder; a folder of rows with
//                                        two selected (the hub address a closed loopback port)
//   cloud-many                           a folder of 10,000 rows, every tenth selected
//   cloud-shares, cloud-share-form,      the shares view (a revoked link hidden); the listing
//   cloud-share-created, cloud-share-edit  with the create dialog filled in, then showing its
//                                        link; the shares view with a link's edit dialog
//   cloud-shares-many                    the shares view of 1,000 links, every other revoked
//   cloud-delete, cloud-delete-many,     the listing with a question over it: one file's or
//   cloud-revoke, cloud-overwrite,       nine items' delete, a link's revoke, an upload's
//   cloud-download, cloud-conflict,      overwrite, a download's and a move's name conflict;
//   cloud-rename, cloud-new-folder       or with the rename strip or the new-folder row open
//   cloud-picker, cloud-picker-refused   the move picker on a folder that takes the file; on the
//                                        moved folder itself, its new-folder row open
//   cloud-speedtest, cloud-speedtest-running  the speed-test window with a result; while it runs
//   cloud-transfers                      the listing under four running transfers: an upload
//                                        halfway, one waiting for the hub, a download of unknown
//                                        size and a job asked to stop
//   speedtest-result                     the speed-test page's result card on a bonded run with its
//                                        ping, both ends' locations and two links, over three kept
//                                        runs (QUARN_GUI_PAGE=speedtest shows the page)
//   speedtest-peer                       a finished peer speed test's window, this side the host
//   speedtest-peer-old                   the same window still waiting, 10 s after it opened, for a
//                                        peer that never sent data (the too-old notice)
//   branding-editor, branding-crop,      the settings page's Branding section signed in: the
//   branding-locked, branding-connecting editor with a stored logo; the crop tool open on a
//                                        photo, zoomed in and encoded; a plan without branding;
//                                        the first load under way
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <imgui.h>

#include "agent/session/sas.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/app/gui_main.hpp"
#include "gui/app/security_code.hpp"
#include "gui/app/debug_output.hpp"
#include "gui/image/logo_crop.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/logo_card.hpp"
#include "gui/pages/requests/package_side.hpp"
#include "gui/pages/requests/portal_form.hpp"
#include "gui/pages/requests/requests_body.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/pages/switch_page.hpp"
#include "s3/storage_browse.hpp"
#include "signal/limits.hpp"
#include "tests/support/gui/chat_history_fixture.hpp"

namespace {

using namespace quarn;
using namespace quarn::gui;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int LATENCY_PROMPTS = 200;

fs::path debug_file(const std::string& name) { return gui_debug_dir().value_or(fs::temp_directory_path()) / name; }

// Written whole under a temporary name, so a reader watching the folder never sees half of it.
void write_whole(const std::string& name, const std::string& text) {
  const fs::path to = debug_file(name);
  const fs::path tmp = to.string() + ".tmp";
  std::ofstream(tmp) << text;
  fs::rename(tmp, to);
}

void append_line(const std::string& name, const std::string& line) {
  std::ofstream(debug_file(name), std::ios::app) << line << '\n';
}

gui::SasPrompt question(const std::string& scene) {
  gui::SasPrompt p;
  p.code = "48151623";
  p.role_text = "receiving";
  p.peer_tag = "ann";
  p.peer_key = "ann-key-2";
  if (scene == "sas-plain") {
    p.first_contact = true;
    p.relayed = true;
  } else if (scene == "sas-changed") {
    p.key_changed = true;
  } else {
    p.no_key = true;
    p.peer_key.reset();
  }
  p.waiting = [] { return true; };
  p.answer = [](bool yes) { append_line("answers", yes ? "1" : "0"); };
  return p;
}

records::IncomingOffer offer(std::string id, std::string from, std::vector<TagFile> files) {
  records::IncomingOffer o;
  o.id = std::move(id);
  o.from = std::move(from);
  for (const TagFile& f : files) o.total_bytes += f.size;
  o.files = std::move(files);
  return o;
}

// The requests page with the portal dialog of `scene` open.
void portal_scene(GuiApp& app, const std::string& scene) {
  app.show_start = false;
  app.page = PAGE_REQUESTS;
  if (scene == "portal-edit") {
    records::Portal p;
    p.token = "p1";
    p.url = "https://hub.example/p/p1";
    p.name = "Holiday photos";
    p.message = "Thanks for sending your pictures!\nAnything from the trip is welcome.";
    p.dest_path = "Requests/Holiday photos";
    p.require_email = true;
    p.has_password = true;
    p.max_package_bytes = 2ull << 30;
    p.notify_emails = "me@example.com";
    app.requests.dialog = form_from_portal(p);
    app.requests.dialog.password = "secret";
    return;
  }
  app.requests.dialog = new_portal_form();
  if (scene == "portal-picker") {
    app.requests.dialog.name = "Trip";
    app.requests.dialog.dest_path = "Requests";
    app.requests.folder_picker = FolderPicker{.path = "Requests", .folders = {"Holiday photos", "Invoices", "Trip"}};
    return;
  }
  app.requests.focus_request = RequestFocus::PortalDialog;
}

// The scenes' account, signed in without a load.
void sign_in_scene_user(GuiApp& app) {
  app.sign_in.with([](SignInState& s) {
    s.account_id = "scene-user";
    s.name = "Scene User";
  });
}

// On the first frame: the account signed in, at a hub (port 9) that answers nothing; true then.
bool first_frame_signs_in(GuiApp& app, int frame) {
  if (frame != 0) return false;
  app.signal_url = "ws://127.0.0.1:9/ws";
  sign_in_scene_user(app);
  return true;
}

records::Portal scene_portal(std::string token, std::string name) {
  records::Portal p;
  p.token = token;
  p.url = "https://hub.example/p/" + token;
  p.name = std::move(name);
  p.dest_path = "Requests/" + p.name;
  p.created_at = 1'767'000'000;
  p.packages = 2;
  p.notify_emails = "me@example.com";
  return p;
}

// The requests page in one of its states. No load starts: what a load would fetch is in place, or
// a status load is taken to be running.
void requests_scene(GuiApp& app, const std::string& scene) {
  RequestTab& tab = app.requests;
  app.signal_url = "ws://127.0.0.1:9/ws";
  switch_page(app, PAGE_REQUESTS);
  app.show_start = false;
  if (scene == "requests-signed-out") return;
  sign_in_scene_user(app);
  tab.portals_loaded = true;
  // The background schedule waits its full interval, and its poll counts as running.
  tab.last_poll = app_clock().mono_now();
  tab.poll_running = true;
  if (scene == "requests-connecting") {
    tab.status_loading = true;
    tab.error = "network: connection refused";
    return;
  }
  tab.status = records::CloudStatus{.plan = scene == "requests-locked" ? "free" : "premium"};
  if (scene == "requests-rejected") {
    tab.sign_in_rejected = true;
    return;
  }
  if (scene == "requests-locked") return;
  if (scene.starts_with("requests-many-")) {
    for (int i = 0; i < 1000; ++i) {
      records::Portal p = scene_portal("t" + std::to_string(1000 + i), "Portal " + std::to_string(1000 + i));
      p.enabled = i % 7 != 0;
      if (i % 5 == 0) p.expires_at = 1'700'000'000 + i;
      tab.portals.push_back(std::move(p));
    }
    tab.packages_loaded = true;
    tab.packages_tab = scene == "requests-many-packages";
    for (int i = 0; i < 500; ++i) {
      records::Package k;
      k.id = "k" + std::to_string(1000 + i);
      k.portal_token = "t1000";
      k.portal_name = "Portal 1000";
      k.sender_name = "Sender " + std::to_string(i);
      if (i % 2 == 0) k.sender_email = "s" + std::to_string(i) + "@example.com";
      k.package_name = "Package " + std::to_string(i);
      k.status = i % 3 == 0 ? records::PackageStatus::Abandoned : records::PackageStatus::Complete;
      k.path = "Requests/Portal 1000/" + k.id;
      k.files = 3;
      k.bytes = 1'000'000ull + static_cast<std::uint64_t>(i);
      k.created_at = 1'767'100'000 + i;
      tab.packages.push_back(std::move(k));
    }
    return;
  }
  if (scene == "requests-packages" || scene == "requests-delete-package" || scene == "requests-summary") {
    tab.packages_tab = true;
    tab.packages_loaded = true;
    tab.info = "Package deleted.";
    const char* senders[] = {"Ann Example", "", "Bob", "   ", "Carla", "Dan"};
    const char* mails[] = {"ann@example.com", "who@example.org", "", "", "carla@example.net", ""};
    const records::PackageStatus states[] = {records::PackageStatus::Complete, records::PackageStatus::Uploading,
                                             records::PackageStatus::Abandoned, records::PackageStatus::Complete,
                                             records::PackageStatus::Other, records::PackageStatus::Complete};
    for (int i = 0; i < 6; ++i) {
      records::Package k;
      k.id = "k" + std::to_string(i);
      k.portal_token = "p1";
      k.portal_name = "Holiday photos";
      if (senders[i][0] != 0) k.sender_name = senders[i];
      if (mails[i][0] != 0) k.sender_email = mails[i];
      k.package_name = i == 3 ? std::optional<std::string>() : std::optional<std::string>("Trip day " + std::to_string(i + 1));
      if (i % 2 == 0) k.tag = "ann";
      k.status = states[i];
      k.path = "Requests/Holiday photos/" + k.id;
      k.files = static_cast<std::uint64_t>(3 + i);
      k.bytes = 1'250'000ull * static_cast<std::uint64_t>(i + 1);
      k.declared_files = k.files;
      k.declared_bytes = k.bytes;
      k.created_at = 1'767'100'000 + i * 3600;
      if (k.status == records::PackageStatus::Complete) k.completed_at = k.created_at + 600;
      tab.packages.push_back(std::move(k));
    }
    if (scene == "requests-delete-package") {
      tab.package_to_delete = tab.packages[2];
      tab.focus_request = RequestFocus::DeletePackage;
    }
    return;
  }
  tab.show_deleted = true;
  records::Portal gone = scene_portal("p2", "Old portal"), off = scene_portal("p3", "Invoices"),
                  late = scene_portal("p4", "Last year"),
                  long_name = scene_portal("p5", "A portal with a name far too long for its column, cut short by the "
                                                 "table so the row keeps its width");
  gone.revoked = true;
  off.enabled = false;
  late.expires_at = 1'700'000'000;
  records::Portal first = scene_portal("p1", "Holiday photos");
  first.expires_at = 4'000'000'000;
  tab.portals = {first, gone, off, late, long_name};
  if (scene == "requests-warning") {
    tab.warning = "Nothing was found in \u201cRequests/Old\u201d, so the package was kept.";
  } else {
    tab.error = "network: the hub did not answer in time";
  }
}

// The latency run: questions pushed from the runtime, seen by the frames that reach the screen.
struct LatencyRun {
  std::mutex mu;
  std::map<std::string, Clock::time_point> pushed;  // code -> when its question went out
  std::string result;
  int answered = 0;
  std::atomic<bool> timing_swaps = false;
};

boost::asio::awaitable<void> push_questions(std::shared_ptr<LatencyRun> run, SasHandler window) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer gap(ex);
  for (int i = 0; i < LATENCY_PROMPTS; ++i) {
    // The window goes back to sleep between questions, as it would between two transfers.
    gap.expires_after(std::chrono::milliseconds(20));
    co_await gap.async_wait(boost::asio::use_awaitable);
    quarn::SasPrompt p;
    p.sas = std::to_string(10'000'000 + i);
    p.peer_fingerprint = "fp-" + p.sas;
    p.room_code = "t#latency-" + p.sas;  // a person room always asks
    {
      std::lock_guard lock(run->mu);
      run->pushed[p.sas] = Clock::now();
    }
    (void)co_await confirm_sas_via(std::move(p), SecurityOptions{}, window);
  }
  std::string result;
  {
    std::lock_guard lock(run->mu);
    result = run->result;
  }
  write_whole("sas_latency", result);
  run->timing_swaps = true;
  write_whole("input_ready", "");
}

void after_swap(GuiApp& app, LatencyRun& run) {
  if (run.timing_swaps) {
    append_line("swaps", std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            Clock::now().time_since_epoch()).count()));
    return;
  }
  const auto front = app.sas_prompts.with([](SasPrompts& q) -> std::optional<std::string> {
    if (q.empty()) return std::nullopt;
    return q.front().code;
  });
  if (!front || !app.items.has_text(*front)) return;
  const auto now = Clock::now();
  {
    std::lock_guard lock(run.mu);
    const auto at = run.pushed.find(*front);
    if (at == run.pushed.end()) return;
    run.result += std::to_string(std::chrono::duration<double, std::micro>(now - at->second).count()) + "\n";
    run.pushed.erase(at);
  }
  // Answered at once, as a click would, so the next question starts from an idle window.
  auto answered = app.sas_prompts.with([](SasPrompts& q) {
    gui::SasPrompt p = std::move(q.front());
    q.pop_front();
    return p;
  });
  if (answered.answer) answered.answer(true);
  app.repaint.request();
}

gui::RemoteEntry listed(std::string key, std::uint64_t size, bool folder, std::int64_t modified) {
  gui::RemoteEntry e;
  e.name = key.substr(key.rfind('/') + 1);
  e.key = std::move(key);
  e.size = size;
  e.folder = folder;
  if (!folder) e.modified = modified;
  return e;
}

// A saved connection open on photos/2024 with folders and files of every size column width.
void storage_browser(GuiApp& app) {
  switch_page(app, PAGE_CONNECTIONS);
  StorageView& v = *app.storage;
  s3::Profile p;
  p.id = "scene-archive";
  p.name = "Team archive";
  p.provider_id = "minio";
  p.endpoint = "http://127.0.0.1:9000";
  p.bucket = "archive";
  p.access_key = "scene";
  p.path_style = p.allow_http = true;
  v.saved_connections = {p};
  v.selected_id = p.id;
  v.connected_id = p.id;
  // The page shows its browser only with the connection's client there; making one sends nothing.
  auto opened = boost::asio::co_spawn(app.runtime->executor(), s3::open_storage_client(p, "scene"),
                                      boost::asio::use_future).get();
  if (opened) v.open_client = std::move(*opened);
  v.connections_collapsed = true;
  v.current_path = "photos/2024";
  v.download_dir = "/home/user/Downloads";  // the same in every shot, not the run's own home
  constexpr std::int64_t MAY = 1714551630;  // 2024-05-01 08:20:30 UTC
  v.listing = {listed("photos/2024/june", 0, true, 0),
               listed("photos/2024/raw", 0, true, 0),
               listed("photos/2024/beach.jpg", 4'812'034, false, MAY),
               listed("photos/2024/IMG_0042.HEIC", 2'310'552, false, MAY + 3600),
               listed("photos/2024/notes.txt", 812, false, MAY + 86'400),
               listed("photos/2024/Q1 report.pdf", 1'250'000'000, false, MAY + 7 * 86'400),
               listed("photos/2024/z.bin", 0, false, MAY - 86'400)};
  ++v.listing_sequence;
}

// The browser's folder with `count` objects, every tenth a folder, names out of order.
void storage_many(GuiApp& app, int count) {
  storage_browser(app);
  StorageView& v = *app.storage;
  v.listing.clear();
  for (int i = 0; i < count; ++i) {
    const bool folder = i % 10 == 0;
    const std::string name = (i % 2 ? "Report-" : "photo-") + std::to_string((i * 7919) % count) + (folder ? "" : ".jpg");
    v.listing.push_back(listed("photos/2024/" + name, folder ? 0 : 1000 + static_cast<std::uint64_t>(i), folder,
                               1'714'551'630 + i));
  }
  s3::sort_storage_entries(v.listing);
  ++v.listing_sequence;
}

// Over the browser: a bonded upload of a file 30 % done and a folder download before its first
// file; their starts are held 10.3 s back before every frame, so the rates and times stand still.
void storage_transfers(GuiApp& app) {
  storage_browser(app);
  StorageView& v = *app.storage;
  TransferRecord up;
  up.id = 0;
  up.title = "Uploading Q1 report.pdf";
  up.connection_label = "Team archive";
  up.connection_id = "scene-archive";
  up.upload = true;
  up.progress->store(375'000'000, 1'250'000'000);
  auto one = std::make_shared<std::atomic<std::uint64_t>>(200'000'000);
  auto two = std::make_shared<std::atomic<std::uint64_t>>(175'000'000);
  up.lanes->record = s3::LaneProgress{{}, {boost::asio::ip::make_address("192.168.1.20"),
                                           boost::asio::ip::make_address("10.8.0.3")}, {one, two}};
  TransferRecord down;
  down.id = 1;
  down.title = "Downloading june/";
  down.connection_label = "Team archive";
  down.connection_id = "scene-archive";
  v.transfer_rows = {up, down};
  v.next_transfer_id = 2;
}

void hold_transfer_starts(GuiApp& app) {
  const auto start = app_clock().mono_now() - std::chrono::milliseconds(10'300);
  for (TransferRecord& r : app.storage->transfer_rows) {
    r.started = start;
    std::lock_guard lock(r.lanes->mutex);
    if (r.lanes->record) r.lanes->record->started = start;
  }
}

// The browser under the question of a folder download onto a local folder of that name.
void storage_local_conflict(GuiApp& app) {
  storage_browser(app);
  StorageView& v = *app.storage;
  DownloadRequest request;
  request.entry = v.listing.front();
  request.local_target = "/home/user/Downloads/june";
  request.remote_folder = "photos/2024/june";
  v.local_conflict = std::move(request);
}

// The browser under the question of an upload onto a name the folder already holds.
void storage_upload_conflict(GuiApp& app) {
  storage_browser(app);
  UploadRequest request;
  request.local_path = "/home/user/Documents/Q1 report.pdf";
  request.remote_folder = "photos/2024";
  request.remote_name = "Q1 report.pdf";
  app.storage->remote_conflict = std::move(request);
}

// The browser under the question of removing its saved connection.
void storage_remove(GuiApp& app) {
  storage_browser(app);
  app.storage->pending_removal_id = app.storage->saved_connections.front().id;
}

// Four links of the shares view: a file behind a password with a limit, a folder, a revoked
// file (hidden while "Show revoked" is off) and one that has expired.
std::vector<records::ShareInfo> scene_shares() {
  const auto now = static_cast<std::int64_t>(unix_now_seconds());
  auto link = [](std::string token, std::string path, bool dir) {
    records::ShareInfo s;
    s.token = token;
    s.url = "https://hub.example.org/storage/s/" + token;
    s.path = std::move(path);
    s.is_dir = dir;
    s.created_at = 1'767'000'000;
    return s;
  };
  records::ShareInfo report = link("r3p0rt", "projects/2026/budget.xlsx", false);
  report.name = "Budget for the review";
  report.has_password = true;
  report.max_downloads = 5;
  report.downloads = 2;
  report.expires_at = now + 6 * 86'400 + 43'200;
  records::ShareInfo photos = link("ph0t0s", "projects/2026/photos", true);
  photos.downloads = 14;
  records::ShareInfo old = link("0ld", "projects/2026/notes.txt", false);
  old.revoked = true;
  records::ShareInfo late = link("l4te", "projects/2026/holiday video.mp4", false);
  late.downloads = 1;
  late.expires_at = now - 3'600;
  return {report, photos, old, late};
}

s3::Profile scene_connection(const char* id, const char* name, const char* provider, const char* bucket) {
  s3::Profile p;
  p.id = id;
  p.name = name;
  p.provider_id = provider;
  p.bucket = bucket;
  return p;
}

void storage_connections(GuiApp& app, const std::string& scene) {
  switch_page(app, PAGE_CONNECTIONS);
  StorageView& v = *app.storage;
  v.saved_connections = {scene_connection("scene-minio", "Team archive", "minio", "archive"),
                         scene_connection("scene-azure", "Blobs", "azure-blob", "media"),
                         scene_connection("scene-gcs", "Analytics", "google-cloud", "events"),
                         scene_connection("scene-local", "NAS", "local-mount", "/mnt/nas"),
                         scene_connection("scene-drive", "My Drive", "google-drive", "Google Drive"),
                         scene_connection("scene-old", "Old store", "ceph", "legacy")};
  v.selected_id = "scene-minio";
  v.connections_collapsed = false;
  if (scene == "storage-editor") {
    ConnectionForm f;
    f.name = "Backups";
    f.provider_id = "minio";
    f.endpoint = "http://127.0.0.1:9000";
    f.bucket = "backups";
    f.access_key = "AKIAEXAMPLE";
    f.secret = "typed-secret-never-shown";
    f.secret_entered = true;
    f.path_style = true;
    f.allow_http = true;
    f.dirty = true;
    v.editor_form = std::move(f);
  } else if (scene == "storage-list") {
    v.connected_id = "scene-minio";
    v.connecting_id = "scene-minio";
    // Another one shown beside the list: the MinIO page would show its opening notice's spinner,
    // which never holds still for a shot.
    v.selected_id = "scene-old";
  } else {
    v.connecting_id = "scene-azure";
  }
}

// A question over the Cloud page's listing, for the dialog scenes.
void cloud_question(CloudTab& tab, const std::string& scene) {
  if (scene == "cloud-delete") {
    tab.delete_confirm = std::vector<records::Entry>{tab.entries[4]};
    tab.focus_request = CLOUD_FOCUS_DELETE;
  } else if (scene == "cloud-delete-many") {
    std::vector<records::Entry> items = tab.entries;
    for (const char* name : {"scan 1.pdf", "scan 2.pdf", "scan 3.pdf"}) items.push_back({name, 1'000, false, std::nullopt});
    tab.delete_confirm = std::move(items);
    tab.focus_request = CLOUD_FOCUS_DELETE;
  } else if (scene == "cloud-revoke") {
    records::ShareInfo share;
    share.token = "scene-token";
    share.path = "projects/2026/budget.xlsx";
    share.name = "budget.xlsx";
    tab.shares = {share};
    tab.revoke_confirm = "scene-token";
    tab.focus_request = CLOUD_FOCUS_REVOKE;
  } else if (scene == "cloud-overwrite") {
    tab.overwrite = UploadOverwrite{{{"/home/user/budget.xlsx", false}, {"/home/user/notes.txt", false}},
                                    {{"budget.xlsx", 48'213, 1'767'100'000}, {"notes.txt", 2'048, std::nullopt}}};
    tab.focus_request = CLOUD_FOCUS_OVERWRITE;
  } else if (scene == "cloud-download") {
    tab.download_conflict = DownloadConflict{tab.entries[3], "/home/user/Downloads/holiday video.mp4", false};
    tab.focus_request = CLOUD_FOCUS_DOWNLOAD_CONFLICT;
  } else if (scene == "cloud-conflict") {
    MoveJob job;
    job.total = 3;
    job.dest = "projects/2026";
    job.is_move = true;
    job.items = {{"inbox/budget.xlsx", "budget.xlsx", false}, {"inbox/a.txt", "a.txt", false}, {"inbox/b.txt", "b.txt", false}};
    job.conflict_target = "projects/2026/budget.xlsx";
    tab.move_job = std::move(job);
  } else if (scene == "cloud-rename") {
    tab.rename_row = 4;
    tab.rename_text = tab.entries[4].name;
    tab.focus_request = CLOUD_FOCUS_RENAME;
  } else if (scene == "cloud-new-folder") {
    tab.new_folder_open = true;
    tab.new_folder_name = "Invoices";
  } else if (scene == "cloud-picker" || scene == "cloud-picker-refused") {
    PickerState p;
    const bool refused = scene == "cloud-picker-refused";
    p.items = {refused ? ItemRef{"projects/2026/drafts", "drafts", true}
                       : ItemRef{"projects/2026/budget.xlsx", "budget.xlsx", false}};
    p.folder = refused ? "projects/2026/drafts" : "projects/2025";
    p.is_move = true;
    p.cache[""] = std::vector<std::string>{"inbox", "projects"};
    p.cache["projects"] = std::vector<std::string>{"2025", "2026"};
    p.cache["projects/2025"] = std::vector<std::string>{};
    p.cache["projects/2026"] = std::vector<std::string>{"drafts", "photos"};
    p.cache["projects/2026/drafts"] = std::nullopt;
    p.expanded = {"", "projects", "projects/2025", "projects/2026"};
    if (refused) {
      p.expanded.insert("projects/2026/drafts");
      p.new_folder = "Invoices";
    }
    tab.picker = std::move(p);
    tab.focus_request = CLOUD_FOCUS_PICKER;
  } else if (scene == "cloud-speedtest" || scene == "cloud-speedtest-running") {
    tab.speedtest_open = true;
    if (scene == "cloud-speedtest-running") {
      tab.speedtest_busy = true;
      *tab.speedtest_phase = "upn";
      return;
    }
    quarn::cloud::SpeedtestRecord r;
    r.mb = 32;
    r.parallel = 4;
    r.single_up_bps = 11.8e6;
    r.parallel_up_bps = 38.5e6;
    r.single_down_bps = 14.2e6;
    r.parallel_down_bps = 52.0e6;
    r.protocol = "HTTP/1.1";
    tab.speedtest_result = quarn::cloud::SpeedtestOutcome{r, {}};
  }
}

// Running transfers that never end, their counters fixed.
void cloud_transfers(GuiApp& app, CloudTab& tab) {
  const auto slot = [&](TransferKind kind, const char* label, std::uint64_t done, std::uint64_t total) -> TransferSlot& {
    TransferSlot& s = start_transfer_slot(tab, app, kind, label);
    s.progress->store(done, total);
    return s;
  };
  slot(TransferKind::Upload, "Uploading holiday video.mp4", 644'245'094, 1'288'490'188);
  slot(TransferKind::Upload, "Uploading photos/", 48'213, 48'213);
  slot(TransferKind::Download, "Downloading photos.zip", 3'145'728, 0);
  TransferSlot& job = slot(TransferKind::Job, "Moving 5 items\u2026", 2, 5);
  job.cancel_flag = std::make_shared<std::atomic<bool>>(true);
}

// The Cloud page in one of its states, put in place on the first frame; the waiting state stays
// waiting (a status request is taken to be running).
void cloud_scene(GuiApp& app, const std::string& scene, bool first) {
  CloudTab& tab = app.cloud;
  if (scene == "cloud-waiting") tab.status_busy = true;
  if (!first) return;
  app.signal_url = "ws://127.0.0.1:9/ws";
  switch_page(app, PAGE_CLOUD);
  if (scene == "cloud-signed-out") return;
  sign_in_scene_user(app);
  if (scene == "cloud-waiting") return;
  tab.status_loaded = true;
  tab.download_dir = "/home/user/Downloads";
  if (scene == "cloud-empty") {
    tab.cwd = "docs";
    return;
  }
  if (scene == "cloud-many") {
    tab.cwd = "pictures";
    for (std::size_t i = 0; i < 10'000; ++i) {
      tab.entries.push_back({"holiday-" + std::to_string(100'000 + i).substr(1) + ".jpg", 1'000'000 + i, i % 50 == 0,
                             1'767'000'000});
      if (i % 10 == 0) tab.selection.insert(i);
    }
    return;
  }
  tab.cwd = "projects/2026";
  tab.entries = {{"drafts", 0, true, std::nullopt},
                 {"photos", 0, true, 1'767'000'000},
                 {"budget.xlsx", 48'213, false, 1'767'100'000},
                 {"holiday video.mp4", 1'288'490'188, false, 1'767'200'000},
                 {"notes.txt", 2'048, false, std::nullopt},
                 {"report with a rather long name that the column has to cut short.pdf", 734'003, false,
                  1'767'300'000}};
  tab.selection = {2, 3};
  tab.anchor = 2;
  tab.clipboard = {{"old/a.txt", "a.txt", false}};
  cloud_question(tab, scene);
  if (scene == "cloud-transfers") cloud_transfers(app, tab);
  if (!scene.starts_with("cloud-share")) return;
  if (scene == "cloud-shares-many") {
    tab.shares_view = true;
    for (std::size_t i = 0; i < 1'000; ++i) {
      records::ShareInfo s;
      s.token = "t" + std::to_string(10'000 + i).substr(1);
      s.url = "https://hub.example.org/storage/s/" + s.token;
      s.path = "pictures/holiday-" + s.token + ".jpg";
      s.revoked = i % 2 == 1;
      s.has_password = i % 3 == 0;
      s.downloads = static_cast<std::int64_t>(i);
      tab.shares.push_back(std::move(s));
    }
    return;
  }
  tab.shares = scene_shares();
  tab.focus_request = CLOUD_FOCUS_NONE;
  if (scene == "cloud-shares" || scene == "cloud-share-edit") tab.shares_view = true;
  if (scene == "cloud-share-edit") {
    tab.edit_share = tab.shares[0];
    tab.edit_form.name = *tab.shares[0].name;
    tab.edit_form.password = "new secret";
    tab.edit_form.limit = "10";
    tab.edit_expiry = 4;
  }
  if (scene == "cloud-share-form" || scene == "cloud-share-created") {
    tab.selection.clear();
    tab.share_target = ShareTarget{"projects/2026/budget.xlsx", "budget.xlsx", false};
    tab.share_form = {"Budget for the review", "Here are the numbers\nfor Thursday.", "secret pw", "5"};
    tab.share_expiry = 1;
  }
  if (scene == "cloud-share-created") tab.share_created = records::ShareCreated{"r3p0rt", tab.shares[0].url};
}

// A round badge in two colours on a transparent ground, as a logo would be.
gui::DecodedImage scene_logo(int side) {
  gui::DecodedImage image{side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4), true};
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * side + x) * 4];
      const float dx = x - side / 2.f, dy = y - side / 2.f;
      const float r = std::sqrt(dx * dx + dy * dy) / (side / 2.f);
      const bool inner = r < 0.55f;
      p[0] = inner ? 250 : 40;
      p[1] = inner ? 190 : 110;
      p[2] = inner ? 40 : 200;
      p[3] = r < 0.95f ? 255 : 0;
    }
  return image;
}

// A landscape in bands with a sun: what a photo of 600 × 400 might hold.
gui::DecodedImage scene_photo() {
  gui::DecodedImage image{600, 400, std::vector<std::uint8_t>(600u * 400 * 4), false};
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 600; ++x) {
      std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * 600 + x) * 4];
      const bool sky = y < 250;
      const float sun = std::hypot(x - 420.f, y - 120.f);
      p[0] = sun < 50 ? 255 : sky ? static_cast<std::uint8_t>(90 + y / 4) : 60;
      p[1] = sun < 50 ? 210 : sky ? static_cast<std::uint8_t>(150 + y / 5) : static_cast<std::uint8_t>(120 + (x % 40));
      p[2] = sun < 50 ? 80 : sky ? 230 : 50;
      p[3] = 255;
    }
  return image;
}

// The Branding section of a signed-in account, its record in place without a load.
void branding_scene(GuiApp& app, const std::string& scene, int frame) {
  if (first_frame_signs_in(app, frame)) return;
  BrandState& b = app.brand;
  if (frame == 1) {
    app.show_start = false;
    app.show_settings = true;
    app.settings_section = 2;
    b.load_requested = true;
    if (scene == "branding-connecting") {
      b.loading = true;
      return;
    }
    records::Branding r;
    r.allowed = scene != "branding-locked";
    r.name = r.allowed ? "Acme Studio" : "";
    if (scene == "branding-editor") {
      r.has_logo = true;
      r.logo_mime = "image/png";
      r.logo_bytes = 18'432;
      r.updated_at = 1'767'000'000;
    }
    b.loading = true;
    b.tx.push(gui::brand_msg::Loaded{r, r.has_logo ? std::optional(scene_logo(256)) : std::nullopt});
    if (scene == "branding-editor") b.notice = "Brand name saved.";
    if (scene == "branding-crop") {
      auto photo = std::make_shared<const gui::DecodedImage>(scene_photo());
      b.work_tx.push(gui::logo_work::Imported{++b.import_generation, photo, *photo});
    }
    return;
  }
  // Zoomed in once the tool is open, then left to encode.
  if (scene == "branding-crop" && b.crop && b.crop->square.zoom == 1) {
    gui::set_crop_zoom(b.crop->square, 1.6f);
    gui::move_crop(b.crop->square, 60, -40);
    gui::crop_changed(*b.crop);
  }
}

// The handle claim window of a signed-in account without a handle: the account on the first
// frame, the window's state once the tag upkeep has taken the account (it resets the tag state).
void claim_scene(GuiApp& app, const std::string& scene, int frame) {
  if (first_frame_signs_in(app, frame)) return;
  if (frame != 1) return;
  TagState& t = app.tag_view;
  t.profile_loaded = true;
  t.suggestions_requested = true;
  t.handle_suggestions = {"alice_2", "alice_x", "the_alice"};
  if (scene == "claim-available") {
    t.claim_input = "alice";
    t.claim_status = ClaimAvailable{"alice"};
  } else {
    t.claim_input = "bob";
    t.claim_status = ClaimTaken{"bob", {"bob_1", "bob_quarn", "bobby"}};
  }
}

// An open chat with @bob: a pinned message, a reply, a quoted message, a pending and a failed
// bubble, a reply being written, two incoming offers, the user's own offer and a transfer with bob.
// The times lie in 2020, so their labels name the date whatever day the shot is taken.
void chat_scene(GuiApp& app, int frame) {
  TagState& t = app.tag_view;
  const auto offer = [](std::string id, std::vector<TagFile> files, std::uint64_t total) {
    return TagEvent{.kind = "offer", .id = std::move(id), .from = "bob", .files = std::move(files), .total_bytes = total};
  };
  t.inbox = {offer("o1", {{"holiday.zip", 48'300'000}, {"notes.txt", 2'048}}, 48'302'048),
             offer("o2", {{"a.txt", 1}, {"b.txt", 1}, {"c.txt", 1}, {"d.txt", 1}}, 4)};
  app.transfer.with([](SessionStatus& s) {
    s.state = SESSION_CONNECTED;
    s.counts = TransferCounts{.done_bytes = 1'000'000, .total_bytes = 4'000'000};
  });
  app.transfer_peer.with([](TransferPeer& p) { p.tag = "bob"; });
  if (!app.progress) app.progress = std::make_shared<ProgressMeter>();
  if (frame != 1) return;
  app.outgoing_offer = records::OutgoingOffer{.id = "out1", .to = "bob", .total_bytes = 1'500'000, .state = "delivered"};
  ChatState& c = app.chat;
  c.selected_chat = "bob";
  Conversation& bob = c.conversations["bob"];
  bob.loaded = true;
  bob.has_older = true;
  bob.last_ts = 1'583'000'000;
  const auto line = [](std::int64_t seq, std::int64_t ts, std::string body, bool mine) {
    return ChatLine{.seq = seq, .ts = ts, .id = "m" + std::to_string(seq), .body = std::move(body), .mine = mine};
  };
  bob.messages = {line(1, 1'583'000'000, "Are the holiday photos ready? The big ones, with the lake.", false),
                  line(2, 1'583'000'120, "> Are the holiday photos ready? The big ones, with the lake.\nSending them now.", true),
                  line(3, 1'583'000'300, "> \xE2\x86\xAA @eve\nThe hut is booked for the 14th.", false),
                  line(4, 1'583'000'400, "Great, thanks!", true)};
  ChatLine pending{.ts = 1'583'000'500, .id = "tmp-1", .body = "On my way.", .mine = true, .pending = true};
  ChatLine failed{.ts = 1'583'000'600, .id = "tmp-2", .body = "This one did not go out.", .mine = true, .failed = true};
  bob.messages.push_back(pending);
  bob.messages.push_back(failed);
  bob.reply_to = ReplyTo{"m3", "The hut is booked for the 14th."};
  c.chat_prefs["bob"].pinned_msg_id = "m3";
  c.chat_prefs["bob"].pinned_msg_body = "The hut is booked for the 14th.";
}

// A long chat with @bob for the benchmark: `count` messages and 20 incoming offers.
void long_chat_scene(GuiApp& app, int frame, int count) {
  app.tag_view.inbox = quarn::testing::offers_from("bob", 20);
  if (frame != 1) return;
  ChatState& c = app.chat;
  c.selected_chat = "bob";
  Conversation& bob = c.conversations["bob"];
  bob.loaded = true;
  bob.has_older = true;
  bob.messages = quarn::testing::chat_history(count, 1'583'000'000);
  bob.last_ts = bob.messages.back().ts;
}

// The contacts benchmark's list: 1,000 contacts (requests both ways every fiftieth, a tenth archived
// with the group open, every fifth with unread messages, every seventeenth pinned).
void many_contacts_scene(GuiApp& app, int frame) {
  TagState& t = app.tag_view;
  if (t.contacts.size() != 1000) {
    t.contacts.clear();
    for (int i = 0; i < 1000; ++i) {
      const std::uint8_t kind = i % 50 == 0 ? CONTACT_PENDING_IN : i % 50 == 1 ? CONTACT_PENDING_OUT : CONTACT_TRUSTED;
      t.contacts.push_back(
          ContactEntry{.tag = "contact_" + std::to_string((i * 7919) % 1000), .online = i % 3 == 0, .state = kind});
    }
  }
  if (frame != 1) return;
  ChatState& c = app.chat;
  for (int i = 0; i < 1000; ++i) {
    const std::string& tag = t.contacts[static_cast<std::size_t>(i)].tag;
    Conversation& conv = c.conversations[tag];
    conv.last_ts = (i * 104729) % 100000;
    conv.loaded = true;
    if (i % 5 == 0) conv.unread = static_cast<std::uint32_t>(i % 14);
    if (i % 10 == 0) c.chat_prefs[tag].archived = true;
    if (i % 17 == 0) c.chat_prefs[tag].pinned = true;
  }
  c.archived_expanded = true;
}

// The contacts page: signed out; signed in without a handle; or a list with every kind of row, the
// archived group open and one chat selected. The state is put back every frame, since the tag
// upkeep resets it when it takes the account and the hub on port 9 answers nothing.
void contacts_scene(GuiApp& app, const std::string& scene, int frame) {
  app.show_start = false;
  app.show_contacts = true;
  if (scene == "contacts-signin") return;
  if (first_frame_signs_in(app, frame)) return;
  TagState& t = app.tag_view;
  t.profile_loaded = true;
  t.claim_prompt_dismissed = true;  // the gate, not the claim window that would open over it
  if (scene == "contacts-claim") return;
  t.my_tag = "alice";
  t.hub_caps = std::vector<std::string>{"tag", "chat"};
  if (scene == "contacts-many") {
    many_contacts_scene(app, frame);
    return;
  }
  const auto entry = [](std::string tag, std::uint8_t state, bool online) {
    return ContactEntry{.tag = std::move(tag), .online = online, .state = state};
  };
  t.contacts = {entry("dora", CONTACT_TRUSTED, false), entry("newbie", CONTACT_PENDING_IN, false),
                entry("bob", CONTACT_TRUSTED, true),   entry("carol_long_handle", CONTACT_PENDING_OUT, false),
                entry("eve", CONTACT_TRUSTED, true),   entry("zed", CONTACT_TRUSTED, false),
                entry("old_friend", CONTACT_TRUSTED, false)};
  if (scene == "contacts-chat") {
    chat_scene(app, frame);
    return;
  }
  if (scene == "contacts-chat-50" || scene == "contacts-chat-5000") {
    long_chat_scene(app, frame, scene == "contacts-chat-50" ? 50 : 5000);
    return;
  }
  if (frame != 1) return;
  ChatState& c = app.chat;
  c.conversations["bob"].last_ts = 300;
  c.conversations["bob"].unread = 3;
  c.conversations["dora"].last_ts = 200;
  c.conversations["dora"].unread = 12;
  c.conversations["dora"].loaded = true;
  c.conversations["eve"].loaded = true;
  c.chat_prefs["dora"].muted = true;
  c.chat_prefs["eve"].pinned = true;
  c.chat_prefs["zed"].archived = true;
  c.chat_prefs["old_friend"].archived = true;
  c.archived_expanded = true;
  c.selected_chat = "eve";
  c.add_status = AddStatus{"Request sent to @carol_long_handle.", false};
}

// Three kept runs, the newest a bonded QUIC run with everything its result card can name.
void speedtest_result_scene(GuiApp& app) {
  SpeedtestReport bonded;
  bonded.ping_ms = 12.34;
  bonded.secs = 10;
  bonded.down_bps = 118'400'000;
  bonded.up_bps = 46'250'000;
  bonded.when_ms = 1'767'280'200'000;
  bonded.server_name = "Frankfurt";
  bonded.links = {{"eth0", 71'000'000, 30'100'000}, {"wlan0", 47'400'000, 16'150'000}};
  bonded.my_ip = "203.0.113.7";
  bonded.my_geo = "Berlin, DE";
  bonded.server_geo = "Frankfurt am Main, DE";
  bonded.streams = 8;
  bonded.multiconnect = true;
  SpeedtestReport https;
  https.secs = 5;
  https.down_bps = 61'000'000;
  https.up_bps = 22'000'000;
  https.when_ms = 1'767'276'600'000;
  https.server_name = "Frankfurt";
  https.streams = 4;
  https.https = true;
  SpeedtestReport quic = https;
  quic.ping_ms = 18.9;
  quic.when_ms = 1'767'190'200'000;
  quic.https = false;
  quic.streams = 1;
  quic.my_ip = "203.0.113.7";
  app.speedtest_history.set({bonded, https, quic});
  app.speedtest_selected = 0;
}

// A peer speed test started on this side of a Send session: finished, or still waiting for a peer
// that never sent anything.
void speedtest_peer_scene(GuiApp& app, bool waiting) {
  app.transfer_page = PAGE_SEND;
  app.progress = std::make_shared<ProgressMeter>();
  app.speedtest_window = waiting ? SpeedtestWindow::Running : SpeedtestWindow::Finished;
  app.speedtest_opened_at = app_clock().mono_now() - (waiting ? std::chrono::seconds(10) : std::chrono::seconds(0));
  app.speedtest_result = waiting ? 0 : 93'750'000;
  app.speedtest_label = "198.51.100.4";
  app.peer_test_info.emplace();
  app.peer_test_info->public_ip.set("203.0.113.7");
  app.peer_test_info->location.set("Berlin, DE");
  app.peer_test_info->peer_location.set("Lyon, FR");
}

// `n` packages received through an upload portal and not seen yet, each an hour after the last.
void unseen_packages_scene(GuiApp& app, int n) {
  const char* senders[] = {"Ann Example", "", "Bob", "Carla", "Dan", "Eve"};
  for (int i = 0; i < n; ++i) {
    records::Package k;
    k.id = "k" + std::to_string(i);
    k.portal_token = "p1";
    k.portal_name = "Holiday photos";
    if (senders[i % 6][0] != 0) k.sender_name = senders[i % 6];
    k.package_name = "Trip day " + std::to_string(i + 1);
    k.status = records::PackageStatus::Complete;
    k.path = "Requests/Holiday photos/" + k.id;
    k.files = static_cast<std::uint64_t>(3 + i);
    k.bytes = 1'250'000ull * static_cast<std::uint64_t>(i + 1);
    k.created_at = 1'767'100'000 + i * 3600;
    k.completed_at = k.created_at + 600;
    app.requests.packages.push_back(k);
    app.requests.new_package_ids.push_back(k.id);
  }
}

// Signed in as @alice with @ann and @bob as contacts: the activity page with the own offer to @bob
// waiting for its answer beside two packages not seen yet; the Send page to a person with that
// offer; or the Send page with @carl chosen, who is no contact. Put back every frame, since the
// tag upkeep resets it when it takes the account and the hub on port 9 answers nothing.
void person_send_scene(GuiApp& app, const std::string& scene, int frame) {
  app.show_start = false;
  if (first_frame_signs_in(app, frame)) return;
  TagState& t = app.tag_view;
  t.profile_loaded = true;
  t.claim_prompt_dismissed = true;
  t.my_tag = "alice";
  t.hub_caps = std::vector<std::string>{"tag", "chat"};
  t.contacts = {ContactEntry{.tag = "ann", .state = CONTACT_TRUSTED}, ContactEntry{.tag = "bob", .state = CONTACT_TRUSTED}};
  app.own_tag = "alice";
  app.tag_enabled = true;
  if (scene == "activity-offer") {
    if (frame != 1) return;
    app.outgoing_offer =
        records::OutgoingOffer{.id = "out1", .to = "bob", .total_bytes = 1'500'000, .state = "delivered"};
    unseen_packages_scene(app, 2);
    return;
  }
  app.send_to_person = true;
  if (scene == "send-offer") {
    app.target_tag = "bob";
    if (frame == 1)
      app.outgoing_offer =
          records::OutgoingOffer{.id = "out1", .to = "bob", .total_bytes = 1'500'000, .state = "delivered"};
  } else {
    app.tag_input = "carl";
    app.target_tag = "carl";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scene = env_value("QUARN_GUI_SCENE").value_or("");
  GuiHooks hooks;
  if (scene.starts_with("sas-") && scene != "sas-latency") {
    hooks.created = [scene](GuiApp& app) {
      app.sas_prompts.with([&](SasPrompts& q) { q.push_back(question(scene)); });
    };
  } else if (scene == "offers") {
    // Put in place once the first frame's tag upkeep has settled the signed-out state.
    hooks.before_frame = [placed = false](GuiApp& app) mutable {
      if (std::exchange(placed, true)) return;
      app.incoming_offers = {offer("o1", "ann", {{"holiday photos.zip", 48'300'000}, {"notes.txt", 2'048}}),
                             offer("o2", "bob", {{"b.txt", 20}})};
    };
  } else if (scene == "conflict" || scene == "conflict-kept") {
    const bool kept = scene == "conflict-kept";
    hooks.before_frame = [placed = false, kept](GuiApp& app) mutable {
      if (std::exchange(placed, true)) return;
      app.transfer_page = PAGE_RECEIVE;
      app.transfer.with([](SessionStatus& s) {
        s.state = SESSION_CONNECTED;
        s.counts = TransferCounts{.done_bytes = 1'000'000, .total_bytes = 4'000'000};
      });
      app.progress = std::make_shared<ProgressMeter>();
      app.rate_meter.rate_ewma = 2'500'000;
      if (kept) app.conflict_kept_page = PAGE_RECEIVE;
    };
  } else if (scene == "activity-session" || scene == "activity-finished") {
    const bool ended = scene == "activity-finished";
    hooks.before_frame = [placed = false, ended](GuiApp& app) mutable {
      if (std::exchange(placed, true)) return;
      app.transfer_page = PAGE_RECEIVE;
      app.room_code = "K7M2-QX9P-44TR-ZZ81-H3WD-06";
      app.progress = std::make_shared<ProgressMeter>();
      {
        std::lock_guard lock(app.progress->label_mutex);
        app.progress->label = "holiday photos.zip";
      }
      app.transfer.with([&](SessionStatus& s) {
        s.state = ended ? SESSION_FAILED : SESSION_CONNECTED;
        s.status_text = ended ? "the sender closed the connection" : "receiving";
        s.counts = TransferCounts{.done_bytes = 12'075'000, .total_bytes = 48'300'000};
        const auto row = [](std::string name, std::uint64_t size, std::uint8_t state) {
          FileRow r;
          r.name = std::move(name);
          r.size = size;
          r.state = state;
          return r;
        };
        s.files = {row("holiday photos.zip", 48'300'000, 1), row("notes.txt", 2'048, 3), row("plan.pdf", 730'000, 2),
                   row("video.mp4", 912'000'000, 0)};
      });
    };
  } else if (scene == "receive-offers") {
    hooks.before_frame = [placed = false](GuiApp& app) mutable {
      if (std::exchange(placed, true)) return;
      const auto event = [](std::string id, std::string from, std::vector<TagFile> files) {
        TagEvent e{.kind = "offer", .id = std::move(id), .from = std::move(from), .files = std::move(files)};
        for (const TagFile& f : e.files) e.total_bytes += f.size;
        return e;
      };
      app.tag_view.contacts = {ContactEntry{.tag = "ann", .state = CONTACT_TRUSTED}};
      app.tag_view.inbox = {
          event("o1", "ann", {{"holiday photos.zip", 48'300'000}}),
          event("o2", "bob", {{"notes.txt", 2'048}, {"plan.pdf", 730'000}}),
          event("o3", "carl_with_a_long_handle",
                {{"quarterly report for the board, final version.pdf", 4'200'000}, {"appendix A.xlsx", 91'000},
                 {"appendix B.xlsx", 88'000}, {"cover letter.docx", 24'000}, {"photo.jpg", 2'100'000}})};
    };
  } else if (scene == "activity-many") {
    hooks.before_frame = [placed = false](GuiApp& app) mutable {
      if (std::exchange(placed, true)) return;
      app.transfer_page = PAGE_RECEIVE;
      app.room_code = "K7M2QX9P44TRZZ81H3WD06ABCD";
      app.progress = std::make_shared<ProgressMeter>();
      app.transfer.with([](SessionStatus& s) {
        s.state = SESSION_CONNECTED;
        s.counts = TransferCounts{.done_bytes = 250'000, .total_bytes = 1'000'000};
        for (int i = 0; i < 4096; ++i) {
          FileRow r;
          r.name = "holiday-" + std::to_string(i) + ".jpg";
          r.size = 1'000'000 + static_cast<std::uint64_t>(i);
          r.state = static_cast<std::uint8_t>(i % 4);
          s.files.push_back(std::move(r));
        }
      });
      for (int i = 0; i < 500; ++i) {
        TransferSlot slot;
        slot.id = static_cast<std::uint64_t>(i + 1);
        slot.label = "upload-" + std::to_string(i) + ".bin";
        app.cloud.transfers.push_back(std::move(slot));
        TransferRecord r;
        r.id = static_cast<std::uint64_t>(i + 1);
        r.title = "backup-" + std::to_string(i) + ".tar";
        r.connection_label = "archive";
        app.storage->transfer_rows.push_back(std::move(r));
      }
    };
  } else if (scene == "activity-packages") {
    hooks.before_frame = [placed = false](GuiApp& app) mutable {
      if (std::exchange(placed, true)) return;
      unseen_packages_scene(app, 6);
    };
  } else if (scene == "activity-offer" || scene == "send-offer" || scene == "send-person-note") {
    hooks.before_frame = [scene, frame = 0](GuiApp& app) mutable { person_send_scene(app, scene, frame++); };
  } else if (scene == "storage-transfers") {
    hooks.before_frame = [placed = false](GuiApp& app) mutable {
      if (!std::exchange(placed, true)) storage_transfers(app);
      hold_transfer_starts(app);
    };
  } else if (scene == "storage-local-conflict") {
    hooks.before_frame = [placed = false](GuiApp& app) mutable {
      if (!std::exchange(placed, true)) storage_local_conflict(app);
    };
  } else if (scene == "storage-upload-conflict") {
    hooks.before_frame = [placed = false](GuiApp& app) mutable {
      if (!std::exchange(placed, true)) storage_upload_conflict(app);
    };
  } else if (scene == "storage-remove") {
    hooks.before_frame = [placed = false](GuiApp& app) mutable {
      if (!std::exchange(placed, true)) storage_remove(app);
    };
  } else if (scene == "storage-many" || scene == "storage-empty") {
    hooks.before_frame = [count = scene == "storage-many" ? 10'000 : 0, placed = false](GuiApp& app) mutable {
      if (!std::exchange(placed, true)) storage_many(app, count);
    };
  } else if (scene == "storage-browser") {
    hooks.before_frame = [placed = false](GuiApp& app) mutable {
      if (!std::exchange(placed, true)) storage_browser(app);
    };
  } else if (scene == "storage-editor" || scene.starts_with("storage-list")) {
    hooks.before_frame = [scene, placed = false](GuiApp& app) mutable {
      if (!std::exchange(placed, true)) storage_connections(app, scene);
    };
  } else if (scene == "update-required") {
    // Every frame, as the refusal stays until a new connection set-up would clear it.
    hooks.before_frame = [](GuiApp&) {
      if (!upgrade_notice()) store_upgrade_notice({"", "upgradeRequired", "0.30.0", "https://quarn.app/download"});
    };
  } else if (scene.starts_with("portal-")) {
    hooks.before_frame = [scene, placed = false](GuiApp& app) mutable {
      if (!std::exchange(placed, true)) portal_scene(app, scene);
    };
  } else if (scene == "requests-summary") {
    // The summaries in a card of their own over the page, in front of it.
    hooks.before_frame = [scene, placed = false](GuiApp& app) mutable {
      if (!std::exchange(placed, true)) requests_scene(app, scene);
      const ImGuiViewport* vp = ImGui::GetMainViewport();
      ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x / 2, vp->WorkPos.y + vp->WorkSize.y / 2),
                              ImGuiCond_Always, ImVec2(0.5f, 0.5f));
      ImGui::SetNextWindowSize(ImVec2(420 * pt_scale(), 0));
      ImGui::SetNextWindowFocus();
      ImGui::Begin("Received packages", nullptr,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings);
      std::vector<std::string> folders;
      const auto shown = received_for_summary(app.requests.packages);
      for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i) ImGui::Separator();
        ImGui::PushID(static_cast<int>(i));
        draw_received_package_summary(app.items, *shown[i], folders);
        ImGui::PopID();
      }
      ImGui::End();
    };
  } else if (scene.starts_with("requests-")) {
    hooks.before_frame = [scene, placed = false](GuiApp& app) mutable {
      if (!std::exchange(placed, true)) requests_scene(app, scene);
    };
  } else if (scene == "sas-latency") {
    auto run = std::make_shared<LatencyRun>();
    // The questions start once the first frame is on the screen, so none waits for the start.
    hooks.shown = [run, started = false](GuiApp& app) mutable {
      if (!std::exchange(started, true))
        boost::asio::co_spawn(app.runtime->executor(), push_questions(run, security_code_handler({app.sas_prompts, app.transfer_peer, app.repaint})),
                              boost::asio::detached);
      after_swap(app, *run);
    };
  } else if (scene.starts_with("cloud-")) {
    hooks.before_frame = [scene, placed = false](GuiApp& app) mutable {
      cloud_scene(app, scene, !std::exchange(placed, true));
    };
  } else if (scene == "speedtest-result") {
    hooks.before_frame = [placed = false](GuiApp& app) mutable {
      if (!std::exchange(placed, true)) speedtest_result_scene(app);
    };
  } else if (scene == "speedtest-peer" || scene == "speedtest-peer-old") {
    hooks.before_frame = [scene, placed = false](GuiApp& app) mutable {
      if (!std::exchange(placed, true)) speedtest_peer_scene(app, scene == "speedtest-peer-old");
    };
  } else if (scene.starts_with("branding-")) {
    hooks.before_frame = [scene, frame = 0](GuiApp& app) mutable { branding_scene(app, scene, frame++); };
  } else if (scene == "claim-available" || scene == "claim-taken") {
    hooks.before_frame = [scene, frame = 0](GuiApp& app) mutable { claim_scene(app, scene, frame++); };
  } else if (scene.starts_with("contacts-")) {
    hooks.before_frame = [scene, frame = 0](GuiApp& app) mutable { contacts_scene(app, scene, frame++); };
  } else if (!scene.empty()) {
    std::fprintf(stderr, "unknown scene %s\n", scene.c_str());
    return 2;
  }
  return gui_main(argc, argv, std::move(hooks));
}
