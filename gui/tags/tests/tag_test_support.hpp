/*
 * A StderrLines object installs a sink for as long as it lives and keeps the lines in memory, so a
 * test can trigger something, block in wait_for until enough lines came, then read them with
 * lines. tag_digest turns a TagState into text, using event_ids for its event lists, and a test
 * can compare the text taken before and after a message. The two parts share nothing and can be
 * used apart.
 */
#pragma once
// What the tag state's tests share: the lines the GUI writes on standard error, caught as they
// come, and a digest of the state's fields that a dropped message must leave unchanged.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "gui/tags/tag_log.hpp"
#include "gui/tags/tag_state.hpp"

namespace quarn::gui::testing {

class StderrLines {
 public:
  StderrLines() {
    // The sink captures this, so two overlapping objects must end in reverse order, or the wrong
    // sink is put back.
    previous_ = set_stderr_sink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    });
  }
  // Runs in the destructor's body, while the mutex and the vector that the sink uses still exist.
  ~StderrLines() { set_stderr_sink(std::move(previous_)); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Until `count` lines arrived (30 s at most); whether they did.
  bool wait_for(std::size_t count) const {
    // The count is the total since construction: with 2 lines held, wait_for(2) returns at once
    // and wait_for(3) needs one more.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return lines_.size() >= count; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  StderrSink previous_;
};

// An event of kind offer, id 7 and from bob gives "offer:7:bob,", so a changed order shows as well
// as changed content.
inline std::string event_ids(const auto& events) {
  std::string out;
  for (const TagEvent& e : events) out += e.kind + ":" + e.id + ":" + e.from + ",";
  return out;
}

// Every field a message can change, as text.
inline std::string tag_digest(const TagState& s) {
  std::ostringstream o;
  o << "flags " << s.profile_fetching << s.profile_loaded << s.tag_unsupported << s.handle_enabled << s.key_registered
    << s.subscribed << s.contacts_refreshing << s.lookup_running << int(s.enabled_choice) << "\n";
  o << "my_tag " << s.my_tag.value_or("-") << " toast " << s.claim_toast.value_or("-") << "\n";
  o << "claim " << s.claim_status.index() << " suggestions " << s.handle_suggestions.size() << "\n";
  // 99 stands for caps that are not set, which keeps them apart from an empty set, shown as 0.
  o << "caps " << (s.hub_caps ? s.hub_caps->size() : 99) << "\n";
  o << "inbox " << event_ids(s.inbox) << " popups " << event_ids(s.offer_popups) << " unseen " << s.unseen_offers << "\n";
  o << "notifications " << event_ids(s.notifications) << " messages " << event_ids(s.message_events) << "\n";
  o << "accepted " << event_ids(s.accepted_offers) << " closed " << s.closed_offers.size() << "\n";
  o << "notices " << s.tag_notices.size() << " contacts " << s.contacts.size() << " refreshed "
    << s.contacts_refreshed_at.has_value() << "\n";
  o << "lookup " << (s.lookup ? s.lookup->handle + std::to_string(s.lookup->result.index()) : "-") << "\n";
  o << "sent " << s.sent_offer.has_value() << " accept " << s.accept_outcome.has_value() << " sends "
    << s.send_results.size() << " history " << s.history_results.size() << "\n";
  o << "errors " << s.contact_errors.size() << " " << s.delete_errors.size() << "\n";
  o << "pins";
  for (const PinnedEntry& p : s.pins) o << " " << p.tag << "=" << p.pubkey;
  o << " from read " << s.pins_shown_read << "\n";
  return o.str();
}

}  // namespace quarn::gui::testing
