#include "core/on_strand.hpp"
#include "gui/app/security_code.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/doorbell.hpp"
#include "core/settings/security_profile.hpp"
#include "tag/pins.hpp"

namespace quarn::gui {
namespace {

// The one answer a prompt gets: the user's, or false once the prompt is gone or waited too long.
struct AnswerSlot {
  std::mutex mu;
  std::optional<bool> answer;
  bool gave_up = false;
  Doorbell bell;

  void give(bool value) {
    {
      std::lock_guard lock(mu);
      if (answer || gave_up) return;
      answer = value;
    }
    bell.ring();
  }
  std::optional<bool> read() {
    std::lock_guard lock(mu);
    return answer;
  }
  bool waiting() {
    std::lock_guard lock(mu);
    return !answer && !gave_up;
  }
  void stop_waiting() {
    std::lock_guard lock(mu);
    gave_up = true;
  }
};

// Lives inside the prompt's answer function: when the last copy of the prompt goes unanswered, the
// session hears false.
struct DropGuard {
  std::shared_ptr<AnswerSlot> slot;
  ~DropGuard() { slot->give(false); }
};

bool confirmation_compulsory(const quarn::SasPrompt& request) {
  // The session's own level and switch, not whatever the settings hold now.
  return request.security.verification_required() ||
         sas_blocks(request.security.profile, request.peer_require_verify != 0);
}

boost::asio::awaitable<bool> wait_for_answer(std::shared_ptr<AnswerSlot> slot, std::chrono::milliseconds bound) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
  for (;;) {
    if (auto a = slot->read()) co_return *a;
    auto rung = slot->bell.wait();
    auto expired = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto first = co_await on_strand(std::move(rung) || std::move(expired));
    if (first.index() == 1) break;
    // The session stopped waiting (its connection ended): the prompt is given up.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) break;
  }
  slot->stop_waiting();
  co_return slot->read().value_or(false);
}

boost::asio::awaitable<bool> answer(quarn::SasPrompt request, SecurityCodeCells cells) {
  const TransferPeer who = cells.peer.copy();
  const std::optional<std::string>& key = request.identity_binding;
  std::optional<tag::Pin> pin;
  if (who.tag) pin = tag::tag_pin(*who.tag);

  SasPrompt prompt;
  prompt.code = request.sas;
  prompt.peer_tag = who.tag;
  prompt.role_text = request.role == SAS_ROLE_SENDER ? "sending" : "receiving";
  prompt.peer_key = key;
  prompt.pass_through = request.peer_require_verify != 0;
  prompt.relayed = request.relayed != 0;
  const bool compulsory = confirmation_compulsory(request);
  if (who.tag) {
    if (!pin) {
      prompt.first_contact = key.has_value();
    } else if (!key) {
      prompt.no_key = pin->verified;
    } else if (pin->pubkey != *key) {
      prompt.key_changed = true;
    } else if (!pin->verified) {
      prompt.first_contact = true;
    } else if (!compulsory) {
      // A verified pin of this very key: nothing to ask.
      (void)tag::record_verified_pin(*who.tag, *key);
      cells.peer.with([](TransferPeer& p) { p.verified = true; });
      cells.repaint.request();
      co_return true;
    }
  }

  auto slot = std::make_shared<AnswerSlot>();
  std::shared_ptr<DropGuard> guard(new DropGuard{slot});  // no temporary guard to answer early
  prompt.waiting = [slot] { return slot->waiting(); };
  prompt.answer = [guard](bool confirmed) { guard->slot->give(confirmed); };
  cells.prompts.with([&](SasPrompts& queue) { queue.push_back(std::move(prompt)); });
  guard.reset();  // the queue's prompt holds it now
  cells.repaint.request();
  auto waited = wait_for_answer(slot, cells.answer_bound);
  const bool confirmed = co_await std::move(waited);
  // A prompt given up unanswered leaves the window at its next frame, input or not.
  cells.repaint.request();
  co_return confirmed;
}

}  // namespace

SasHandler security_code_handler(SecurityCodeCells cells) {
  return [cells = std::move(cells)](quarn::SasPrompt request) { return answer(std::move(request), cells); };
}

}  // namespace quarn::gui
