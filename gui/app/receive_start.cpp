/*
 * Carries an accepted offer from the user's click to a job on the runtime. With a destination
 * folder set, accept_offer goes straight to start_offer_accept; otherwise it parks the offer in
 * the app, and take_accept_folder resumes it once the chooser has answered. The job reports back
 * through its channel and a repaint request, not by touching the app. A receive by code skips all
 * this and goes through start_transfer_session.
 */
#include "gui/app/receive_start.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "gui/app/notices.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/tags/chat_logic.hpp"
#include "gui/transfer/transfer_start.hpp"

namespace quarn::gui {
namespace {

// The job is passed by value into the coroutine, so it outlives this call. Without a runtime it is
// discarded unrun.
template <class Job>
void spawn_job(GuiApp& app, boost::asio::awaitable<void> (*run)(Job), Job job) {
  if (!app.runtime) return;
  boost::asio::co_spawn(app.runtime->executor(), run(std::move(job)), boost::asio::detached);
}

// The offer leaves the dialog's queue and the pending offers, and its job starts.
void start_offer_accept(GuiApp& app, const records::IncomingOffer& offer, bool trust_sender) {
  // The job and the id are copied out first, because the offer may be an element of a list erased
  // from below.
  OfferAcceptJob job = offer_accept_job(app, offer, trust_sender);
  const std::string id = offer.id;
  std::erase_if(app.incoming_offers, [&](const records::IncomingOffer& o) { return o.id == id; });
  std::erase_if(app.tag_view.inbox, [&](const TagEvent& e) { return e.kind == TAG_OFFER && e.id == id; });
  std::erase_if(app.tag_view.offer_popups, [&](const TagEvent& e) { return e.id == id; });
  if (app.tag_view.unseen_offers > 0) --app.tag_view.unseen_offers;
  spawn_job(app, &run_offer_accept_job, std::move(job));
}

}  // namespace

OfferAcceptJob offer_accept_job(GuiApp& app, const records::IncomingOffer& offer, bool trust_sender) {
  return {cached_tag_client(app.tag_view, app.signal_url),
          offer.id,
          offer.from,
          trust_sender,
          app.save_dir,
          app.settings,
          app.tag_view.generation,
          app.tag_view.job_tx,
          app.repaint};
}

boost::asio::awaitable<void> run_offer_accept_job(OfferAcceptJob job) {
  // Only the client, id and sender are moved out; the channel and repaint handle in the job are
  // still needed after the wait.
  auto op = accept_offer_job(TagJob{std::move(job.client), job.stamp}, std::move(job.offer_id), std::move(job.sender),
                             job.trust_sender);
  TagMsg msg = co_await std::move(op);
  // Pushed before the frame is requested, so that frame finds the message.
  job.tx.push(std::move(msg));
  job.repaint.request();
}

void accept_offer(GuiApp& app, const records::IncomingOffer& offer, bool trust_sender) {
  if (!app.save_dir.empty()) {
    start_offer_accept(app, offer, trust_sender);
    return;
  }
  // The callback only asks for a frame; the answer itself is collected by take_accept_folder.
  if (!app.accept_dir_picker.open({platform::PickKind::Folder, "", ""}, [repaint = app.repaint] { repaint.request(); }))
    return;  // a chooser is open for an earlier offer already
  // Stored only once the chooser has opened, so a second offer cannot replace the one an open
  // chooser is for.
  app.offer_awaiting_folder = OfferAwaitingFolder{offer, trust_sender};
}

void start_code_receive(GuiApp& app, std::string code) {
  // Tested before the page and room code are touched, since both may belong to the running
  // transfer.
  if (transfer_active(app)) {
    start_transfer_session(app);  // refuses with its notice
    return;
  }
  switch_page(app, PAGE_RECEIVE);
  app.room_code = std::move(code);
  if (!app.save_dir.empty()) start_transfer_session(app);
}

void take_accept_folder(GuiApp& app) {
  std::optional<platform::PickResult> picked = app.accept_dir_picker.take();
  if (!picked) return;
  // Cleared whatever the answer was, so an offer left by an error or a cancel is not accepted by a
  // later pick.
  std::optional<OfferAwaitingFolder> waiting = std::exchange(app.offer_awaiting_folder, std::nullopt);
  if (!*picked) {
    push_notice(app, picked->error().message);
    return;
  }
  if ((*picked)->empty() || !waiting) return;
  // Must be set before the accept starts, because offer_accept_job copies save_dir into the job.
  app.save_dir = (*picked)->front();
  start_offer_accept(app, waiting->offer, waiting->trust_sender);
}

}  // namespace quarn::gui
