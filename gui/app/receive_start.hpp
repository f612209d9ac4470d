#pragma once
// The two receives the identity-tag views start: an offer from a person, accepted into the
// destination folder (chosen first when none is set), and a transfer named by its code. Each runs
// as a job on the runtime with copies of what it needs; the jobs belong to the contacts view.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/settings/settings.hpp"
#include "gui/app/gui_app.hpp"
#include "signal/records/tag.hpp"
#include "tag/client.hpp"

namespace quarn::gui {

struct OfferAcceptJob {
  tag::TagClient client;
  std::string offer_id;
  std::string sender;
  bool trust_sender = false;  // keep the sender as a trusted contact
  std::string save_dir;
  AppSettings settings;
  // Where the hub's answer goes: the tag job channel under the current stamp, then a frame.
  std::uint64_t stamp = 0;
  EventChannel<TagMsg>::Sender tx;
  RepaintHandle repaint;
};

struct CodeReceiveJob {
  tag::TagClient client;
  std::string code;
  std::string save_dir;
  AppSettings settings;
};

// What each job is given now: the identity-tag client of the current hub (the cached one), the
// destination folder and the settings.
OfferAcceptJob offer_accept_job(GuiApp& app, const records::IncomingOffer& offer, bool trust_sender);
CodeReceiveJob code_receive_job(GuiApp& app, std::string code);

// The contacts view's jobs: accept the offer (its outcome posted as OfferAccepted; the frame turns
// it into the session target and the receive), or look the code up, through the identity-tag
// client and receive into the folder.
boost::asio::awaitable<void> run_offer_accept_job(OfferAcceptJob job);
boost::asio::awaitable<void> run_code_receive_job(CodeReceiveJob job);

// Starts receiving the offer; with no destination folder the folder chooser opens first (one at a
// time), and the offer waits for it. The pages call it only while no transfer runs.
void accept_offer(GuiApp& app, const records::IncomingOffer& offer, bool trust_sender);
// Starts receiving the transfer the code names into the destination folder.
void start_code_receive(GuiApp& app, std::string code);

// At frame start: the folder chooser's answer for the waiting offer. A folder becomes the
// destination and the offer is accepted into it; a cancel leaves everything as it was; a chooser
// that cannot run says so in a notice.
void take_accept_folder(GuiApp& app);

}  // namespace quarn::gui
