#include "gui/app/app_state.hpp"

#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/auth/sign_in.hpp"
#include "core/auth/token_store.hpp"
#include "core/clock.hpp"
#include "core/code.hpp"
#include "core/env.hpp"
#include "core/sealed.hpp"
#include "core/settings/security_profile.hpp"
#include "core/settings/settings.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "gui/app/account_views.hpp"
#include "gui/app/branding_results.hpp"
#include "gui/app/settings_write.hpp"
#include "gui/app/update_check.hpp"
#include "gui/firewall/firewall_rule.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/settings/settings_bridge.hpp"
#include "platform/lan_addresses.hpp"
#include "signal/bearer.hpp"

namespace quarn::gui {
namespace {

// Which key the cache holds for the active account now, and whether its files are out of reach.
void take_profile_key_snapshot(GuiApp& app) {
  std::optional<ProfileKey> key = cached_profile_key();
  app.profile_unlocked = key.has_value();
  app.profile_key_gen = key ? key->generation : 0;
  key.reset();  // wipes the copy
  app.profile_locked = active_account() && !app.profile_unlocked && profile_sealed();
}

// The settings of the active account over their defaults, their text kept as the one written so
// that an unchanged state never rewrites the file another program may have written.
void load_account_settings(GuiApp& app, const std::string& downloads) {
  reset_settings_state(app, downloads);
  // Stamped before the read: a write by another program in between shows as a change.
  remember_settings_file(app);
  AppSettings loaded = load_settings();
  app.settings_seen = loaded;
  apply_settings(app, std::move(loaded));
  app.settings_written = build_settings_text(app);
}

}  // namespace

std::string display_name(const std::string& username, const std::optional<std::string>& email) {
  if (!email || email->empty() || *email == username) return username;
  return username + " <" + *email + ">";
}

void apply_start_page(GuiApp& app, std::string_view value) {
  if (!is_valid_utf8(value)) return;
  std::string word(trim_white_space(value));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto overlay = [&](bool GuiApp::* view) {
    app.*view = true;
    app.show_start = false;
  };
  if (word == "send") switch_page(app, PAGE_SEND);
  else if (word == "receive") switch_page(app, PAGE_RECEIVE);
  else if (word == "cloud") switch_page(app, PAGE_CLOUD);
  else if (word == "storages" || word == "s3") switch_page(app, PAGE_CONNECTIONS);
  else if (word == "request") switch_page(app, PAGE_REQUESTS);
  else if (word == "activity") overlay(&GuiApp::show_activity);
  else if (word == "contacts") overlay(&GuiApp::show_contacts);
  else if (word == "settings") overlay(&GuiApp::show_settings);
  else if (word == "speedtest") overlay(&GuiApp::show_speedtest);
  else if (word == "speedtest-hardware") {
    overlay(&GuiApp::show_speedtest);
    app.speedtest_hardware_tab = true;
  }
}

boost::asio::awaitable<void> refresh_account_plan(Shared<SignInState> sign_in) {
  auto op = auth::access_token();
  auto token = co_await std::move(op);
  if (!token) co_return;
  auto stored = auth::load_stored_login();
  if (!stored || !*stored) co_return;
  sign_in.with([&](SignInState& s) { s.plan = (*stored)->plan.value_or(""); });
}

void construct_app_state(GuiApp& app) {
  auto stored = auth::read_signed_in_profile();
  std::optional<auth::SignedInProfile> profile = stored ? std::move(*stored) : std::nullopt;
  // One reading, on a thread of its own so a slow firewall service never holds up the window.
  std::thread([cell = app.firewall_state] { read_firewall_state(cell); }).detach();
  app.room_code = generate_code();
  const std::string downloads = default_download_dir();
  app.interfaces = app.interface_source();
  app.interfaces_refreshed_at = app_clock().mono_now();
  init_cloud_view(app, downloads);
  init_requests_view(app);
  forget_branding(app);
  reset_contacts_view(app);
  init_storage_view(app, downloads);
  app.account_id = profile ? std::optional(profile->subject) : std::nullopt;
  take_profile_key_snapshot(app);
  init_speedtest_view(app);
  load_chat_prefs(app);
  load_account_settings(app, downloads);
  app.show_start = app.settings.show_start_page.value_or(true);
  if (auto page = env_value("QUARN_GUI_PAGE")) apply_start_page(app, *page);
  if (profile) {
    app.sign_in.set(SignInState{.account_id = profile->subject,
                                .name = display_name(profile->username, profile->email),
                                .picture_url = profile->picture.value_or(""),
                                .plan = profile->plan.value_or("")});
  }
  // Every hub dial asks the sign-in for a fresh token.
  set_signal_token_provider([]() -> boost::asio::awaitable<std::optional<std::string>> {
    auto op = auth::access_token();
    auto token = co_await std::move(op);
    if (!token) co_return std::nullopt;
    co_return std::move(*token);
  });
  if (app.settings.auto_update.value_or(false)) spawn_update_check(app);
  boost::asio::co_spawn(app.runtime->executor(), refresh_account_plan(app.sign_in), boost::asio::detached);
}

bool account_changed(const GuiApp& app) {
  if (active_account() != app.account_id) return true;
  // The same account's profile unlocked since the load: its sealed files can be read now.
  const std::optional<ProfileKey> key = cached_profile_key();
  return key && (!app.profile_unlocked || key->generation != app.profile_key_gen);
}

void reset_account_state(GuiApp& app, std::optional<std::string> account) {
  // The usage line was fetched for one account; its own unlock keeps it, anyone else starts blank.
  if (account != app.account_id) app.account_usage = {};
  app.account_id = std::move(account);
  take_profile_key_snapshot(app);
  const std::string downloads = default_download_dir();
  init_storage_view(app, downloads);
  stop_cloud_work(app);
  init_cloud_view(app, downloads);
  init_requests_view(app);
  reset_contacts_view(app);
  load_chat_prefs(app);
  init_speedtest_view(app);
  // The per-account lists and texts of the old account.
  app.incoming_offers.clear();
  app.add_trusted_offer.reset();
  app.add_trusted = false;
  app.outgoing_offer.reset();
  app.offer_awaiting_folder.reset();  // a chooser still open answers into nothing
  app.target_tag.reset();
  app.closed_offer_ids.clear();
  app.tag_notices.clear();
  app.tag_toast.reset();
  app.requests_toast.reset();
  app.brand_toast.reset();
  if (!transfer_active(app)) app.transfer_peer.set(TransferPeer{});
  // One account's weaker level never carries over to the next: Standard unless its file names one.
  app.active_security_profile = SecurityProfile::Standard;
  load_account_settings(app, downloads);
  // A signed-in account's settings are sealed until its key arrives, so the check at start could
  // not see that this account checks automatically; it runs once they are read.
  if (app.settings.auto_update.value_or(false)) request_update_check(app);
}

}  // namespace quarn::gui
