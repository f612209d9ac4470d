/*
 * Turns the application's settings and switches into one SessionRequest and hands it to the
 * session driver. A start passes its refusals first, then settles whether a person's offer is
 * served and which room code applies, then gathers the options, and only after that replaces the
 * status, progress, flag and request-queue records. The request is filled from those same records,
 * so they must be replaced before it is built.
 */
#include "gui/transfer/transfer_start.hpp"

#include <utility>

#include "agent/jobs/transfer_options.hpp"
#include "core/code.hpp"
#include "core/settings/security_profile.hpp"
#include "core/text.hpp"
#include "gui/app/security_code.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/settings/settings_bridge.hpp"
#include "gui/transfer/session_driver.hpp"
#include "transport/cipher.hpp"

namespace quarn::gui {

namespace {

// Absent text and text the table has no code for both end in the fallback, so an unknown value in
// the settings does not stop a start.
std::uint8_t setting_code(const SettingsEnum& table, const std::optional<std::string>& text, std::uint8_t fallback) {
  if (!text) return fallback;
  return table.code(*text).value_or(fallback);
}

}  // namespace

SessionOptions session_options(const GuiApp& app, bool offer_taken, std::optional<std::uint8_t> page) {
  const AppSettings& st = app.settings;
  SessionOptions o;
  TransferOverrides given;
  given.lan = !offer_taken && app.local_network;
  given.cipher = window_cipher_policy(app);
  given.security = app.security();
  TransferOptions t = transfer_options(st, given);
  o.bandwidth_limit = t.rate_cap;
  // The lists are moved out of the local `t`, so these two fields must not be read from it
  // afterwards.
  o.bind_addresses = std::move(t.connect.interfaces);
  o.turn_servers = std::move(t.connect.turn_servers);
  o.relay = t.connect.force_relay;
  o.no_fallback = t.connect.no_fallback;
  o.force_turn = t.connect.force_turn;
  o.multiconnect = t.connect.multiconnect;
  o.lan = t.connect.lan;
  // Reads `o.lan`, so it must stay below the line that sets it. With the Send page, no offer and
  // the setting on, a resolved local-network mode still turns fan-out off; an unset setting counts
  // as off.
  o.fanout = page.value_or(app.page) == PAGE_SEND && !offer_taken && !o.lan && st.allow_fanout.value_or(false);
  o.transport = t.connect.transport;
  o.compress_codec = setting_code(COMPRESS_CODEC_TEXTS, st.compress_codec, 0);
  o.compress_level = setting_code(COMPRESS_LEVEL_TEXTS, st.compress_level, 1);
  o.cipher = t.connect.cipher;
  o.security_profile = t.connect.security.profile;
  o.enforce_verification = t.connect.security.enforce_verification;
  return o;
}

void start_transfer_session(GuiApp& app, std::optional<std::uint8_t> page_given) {
  const std::uint8_t page = page_given.value_or(app.page);
  // Checked before anything is changed, because the steps below overwrite the records a running
  // session was given.
  if (transfer_active(app)) {
    app.notices.push_back(translate_or("conflict.already_running",
                                       "A transfer session is already running — stop it before starting another."));
    return;
  }
  const bool send_page = page == PAGE_SEND;
  // An empty send list ends the start without a notice, and before the offer is consumed, so
  // `session_target` stays for a later start.
  if (send_page && catalog_snapshot(*app.send_catalog).empty()) return;

  // A person's offer is served by the page of its direction: one's own accepted offer by a send
  // that is not the queue's, one from someone else while no other code was typed.
  bool taken = false;
  if (const auto& target = app.session_target) {
    const bool send_it = !target->incoming && send_page && app.offer_start_pending && !app.queue_running;
    // With an incoming offer on the Receive page, an empty code or one starting with "t#" takes
    // the offer; a code such as "abc" does not, and the target is left in place.
    const bool receive_it = target->incoming && page == PAGE_RECEIVE &&
                            (app.room_code.empty() || app.room_code.starts_with("t#"));
    taken = send_it || receive_it;
  }
  if (taken) {
    // Moved out before the reset, which destroys the value held in the optional.
    SessionTarget target = std::move(*app.session_target);
    app.session_target.reset();
    app.room_code = target.room;
    app.transfer_peer.set(TransferPeer{target.peer, target.offer_id, false});
  } else {
    app.transfer_peer.set(TransferPeer{});
    // The queue's code and the code typed on the Receive page are kept as they are.
    if (send_page && !app.queue_running) app.room_code = app.gen_words ? generate_word_code() : generate_code();
  }

  app.transfer_page = page;
  SessionOptions options = session_options(app, taken, page);
  // Must be read before the options are moved into the request.
  app.local_network_mode = options.lan;

  std::uint64_t epoch = 0;
  app.transfer.with([&](SessionStatus& s) {
    // The old epoch is read before the record is wiped, then put back one higher: 4 becomes 5, and
    // the request carries the same 5.
    epoch = s.epoch + 1;
    s = SessionStatus{};
    s.epoch = epoch;
    s.state = SESSION_CONNECTING;
  });
  app.progress = std::make_shared<ProgressMeter>();
  app.host_flags = send_page ? std::make_shared<SenderFlags>() : nullptr;
  app.rate_meter = RateMeter{};

  // New queues, so requests left from an earlier session do not reach this one.
  app.file_requests = std::make_shared<FileRequestQueue>(FILE_REQUEST_CAPACITY);
  app.pause_requests = std::make_shared<PauseRequestQueue>(PAUSE_REQUEST_CAPACITY);

  SessionRequest request;
  request.role = send_page ? SessionRole::Host : SessionRole::Join;
  request.options = std::move(options);
  request.signal_url = app.signal_url;
  request.code = app.room_code;
  request.dest_dir = app.save_dir;
  // "  S3RVER " becomes "S3RVER"; a setting of white space alone becomes empty, and then no files
  // are listed for mirroring.
  if (send_page) request.web_seed_integration = std::string(trim_white_space(app.settings.web_seed_s3.value_or("")));
  // What the send list offers now, so a file taken off it is never mirrored.
  if (!request.web_seed_integration.empty())
    for (OfferedFilePath& f : offered_file_paths(*app.send_catalog))
      request.mirror_files.emplace_back(std::move(f.key), f.path.native());
  request.progress = app.progress;
  request.host_flags = app.host_flags;
  request.status = app.transfer;
  request.epoch = epoch;
  request.repaint = app.repaint;
  request.files = app.send_catalog;
  request.transfer_peer = app.transfer_peer;
  request.file_requests = app.file_requests;
  request.pause_requests = app.pause_requests;
  request.ask = security_code_handler({app.sas_prompts, app.transfer_peer, app.repaint, app.sas_answer_bound});
  app.transfer_task = run_send_session(std::move(request), app.runtime->executor());
}

}  // namespace quarn::gui
