#include "gui/pages/requests/portal_jobs.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cloud/files.hpp"
#include "cloud/portals.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/requests/portal_form.hpp"

namespace quarn::gui {

namespace asio = boost::asio;
using quarn::cloud::CloudClient;
using quarn::cloud::CloudResult;

namespace {

void spawn(GuiApp& app, asio::awaitable<void> job) { spawn_request_job(app, std::move(job)); }

JobEnds ends(RequestTab& tab, GuiApp& app) { return job_ends(tab, app); }

// The success text looked up when the job ends, in the language of that moment.
CloudResult<std::string> confirmation(CloudResult<void> done, std::string_view key, std::string_view english) {
  if (!done) return std::unexpected(std::move(done.error()));
  return translate_or(key, english);
}

asio::awaitable<void> status_job(JobEnds out, CloudClient client) {
  auto asking = quarn::cloud::cloud_status(client);
  auto result = co_await std::move(asking);
  out.send(portal_msg::Status{std::move(result)});
}

asio::awaitable<void> portals_job(JobEnds out, CloudClient client) {
  auto listing = quarn::cloud::list_portals(client);
  auto result = co_await std::move(listing);
  out.send(portal_msg::Portals{std::move(result)});
}

asio::awaitable<void> create_job(JobEnds out, CloudClient client, quarn::cloud::PortalPatch body) {
  auto creating = quarn::cloud::create_portal(client, std::move(body));
  auto result = co_await std::move(creating);
  out.send(portal_msg::PortalAdded{std::move(result)});
}

asio::awaitable<void> update_job(JobEnds out, CloudClient client, std::string token, quarn::cloud::PortalPatch patch) {
  auto saving = quarn::cloud::update_portal(client, std::move(token), std::move(patch));
  auto done = co_await std::move(saving);
  CloudResult<std::string> text = confirmation(std::move(done), "request.updated", "Portal updated.");
  out.send(portal_msg::Changed{std::move(text)});
}

asio::awaitable<void> enable_job(JobEnds out, CloudClient client, std::string token, bool enabled) {
  auto switching = quarn::cloud::enable_portal(client, std::move(token), enabled);
  auto done = co_await std::move(switching);
  CloudResult<std::string> text = enabled ? confirmation(std::move(done), "request.enabled_msg", "Portal enabled.")
                                          : confirmation(std::move(done), "request.disabled_msg", "Portal disabled.");
  out.send(portal_msg::Changed{std::move(text)});
}

asio::awaitable<void> delete_job(JobEnds out, CloudClient client, std::string token) {
  auto deleting = quarn::cloud::delete_portal(client, std::move(token));
  auto done = co_await std::move(deleting);
  CloudResult<std::string> text = confirmation(std::move(done), "request.deleted_msg", "Portal deleted.");
  out.send(portal_msg::Changed{std::move(text)});
}

asio::awaitable<void> duplicate_job(JobEnds out, CloudClient client, std::string token) {
  auto copying = quarn::cloud::duplicate_portal(client, std::move(token));
  auto result = co_await std::move(copying);
  out.send(portal_msg::PortalAdded{std::move(result)});
}

asio::awaitable<void> folders_job(JobEnds out, CloudClient client, std::string path) {
  auto listing = quarn::cloud::cloud_list(client, path);
  auto result = co_await std::move(listing);
  out.send(portal_msg::Folders{std::move(path), std::move(result)});
}

void start_change(RequestTab& tab) {
  tab.dialog.saving = true;
  tab.dialog.form_error.reset();
  tab.busy = true;
}

}  // namespace

void JobEnds::send(PortalMsg m) const {
  tx.push(std::move(m));  // a page that is gone drops it
  repaint.request();
}

JobEnds job_ends(RequestTab& tab, GuiApp& app) { return {tab.result_tx, app.repaint}; }

void spawn_request_job(GuiApp& app, asio::awaitable<void> job) {
  asio::co_spawn(app.runtime->executor(), std::move(job), asio::detached);
}

CloudClient request_client(RequestTab& tab, const std::string& signal_url, const CipherPolicy& cipher) {
  if (!tab.client || tab.client_url != signal_url) {
    tab.client = quarn::cloud::make_cloud_client(signal_url);
    tab.client_url = signal_url;
  }
  tab.client->cipher = cipher;
  return *tab.client;
}

void load_status_job(RequestTab& tab, GuiApp& app) {
  if (tab.status_loading) return;
  tab.status_loading = true;
  spawn(app, status_job(ends(tab, app), request_client(tab, app.signal_url, window_cipher_policy(app))));
}

void load_portals_job(RequestTab& tab, GuiApp& app) {
  if (tab.portals_loading) return;
  tab.portals_loading = true;
  spawn(app, portals_job(ends(tab, app), request_client(tab, app.signal_url, window_cipher_policy(app))));
}

void create_portal_job(RequestTab& tab, GuiApp& app) {
  if (!tab.dialog.open()) return;
  quarn::cloud::PortalPatch body = create_body(tab.dialog);
  start_change(tab);
  spawn(app, create_job(ends(tab, app), request_client(tab, app.signal_url, window_cipher_policy(app)), std::move(body)));
}

void save_portal_job(RequestTab& tab, GuiApp& app) {
  const records::Portal* stored = tab.dialog.edited();
  if (stored == nullptr) return;
  std::optional<quarn::cloud::PortalPatch> patch = update_patch(tab.dialog);
  if (!patch) {
    tab.dialog = PortalDialog{};
    return;
  }
  std::string token = stored->token;
  start_change(tab);
  spawn(app, update_job(ends(tab, app), request_client(tab, app.signal_url, window_cipher_policy(app)), std::move(token), std::move(*patch)));
}

void set_portal_enabled_job(RequestTab& tab, GuiApp& app, std::string token, bool enabled) {
  tab.busy = true;
  spawn(app, enable_job(ends(tab, app), request_client(tab, app.signal_url, window_cipher_policy(app)), std::move(token), enabled));
}

void delete_portal_job(RequestTab& tab, GuiApp& app, std::string token) {
  tab.busy = true;
  spawn(app, delete_job(ends(tab, app), request_client(tab, app.signal_url, window_cipher_policy(app)), std::move(token)));
}

void duplicate_portal_job(RequestTab& tab, GuiApp& app, std::string token) {
  tab.busy = true;
  spawn(app, duplicate_job(ends(tab, app), request_client(tab, app.signal_url, window_cipher_policy(app)), std::move(token)));
}

void list_folders_job(RequestTab& tab, GuiApp& app, std::string path) {
  if (!tab.folder_picker) return;
  FolderPicker& picker = *tab.folder_picker;
  picker.path = path;
  picker.folders.clear();
  picker.error.reset();
  picker.loading = true;
  spawn(app, folders_job(ends(tab, app), request_client(tab, app.signal_url, window_cipher_policy(app)), std::move(path)));
}

}  // namespace quarn::gui
