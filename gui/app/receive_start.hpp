#pragma once
// The two receives the identity-tag views start: an offer from a person, accepted into the
// destination folder (chosen first when none is set), and a transfer named by its code. The accept
// runs as a job on the runtime with copies of what it needs; the code's receive is the transfer
// driver's own job, started as the Receive page starts one.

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

// What the accept job is given now: the identity-tag client of the current hub (the cached one),
// the destination folder and the settings.
OfferAcceptJob offer_accept_job(GuiApp& app, const records::IncomingOffer& offer, bool trust_sender);

// The contacts view's job: accept the offer (its outcome posted as OfferAccepted; the frame turns
// it into the session target and the receive).
boost::asio::awaitable<void> run_offer_accept_job(OfferAcceptJob job);

// Starts receiving the offer; with no destination folder the folder chooser opens first (one at a
// time), and the offer waits for it. The pages call it only while no transfer runs.
void accept_offer(GuiApp& app, const records::IncomingOffer& offer, bool trust_sender);
// Starts receiving the transfer the code names into the destination folder, on the Receive page
// (a "t#" code is the accepted offer's room when it is the session target's, and the receive then
// checks that person's key). With no folder set the page shows the code and waits for the user to
// choose one; while a transfer runs nothing changes but the notice that one runs.
void start_code_receive(GuiApp& app, std::string code);

// At frame start: the folder chooser's answer for the waiting offer. A folder becomes the
// destination and the offer is accepted into it; a cancel leaves everything as it was; a chooser
// that cannot run says so in a notice.
void take_accept_folder(GuiApp& app);

}  // namespace quarn::gui
