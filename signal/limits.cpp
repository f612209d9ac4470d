/*
 * Reads and writes the limits record, keeps the process-wide plan, last limits and upgrade notice,
 * and builds offers and error frames. Each of the three values sits in its own locked slot, so one
 * call replaces or copies a value whole, but nothing ties two slots together. Offers depend on
 * that state: the capability words they announce are filtered by the last limits stored.
 */
#include "signal/limits.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/json_writer.hpp"
#include "signal/detail/record_io.hpp"
#include "signal/detail/slot.hpp"
#include "signal/message.hpp"

namespace quarn {

using detail::set_if;

// Only the first name, plan, is mandatory. The numbers in the calls below index this array, so a
// name inserted in the middle shifts every later one.
json::JsonResult<Limits> read_limits(const json::Value& payload) {
  static constexpr std::string_view f[] = {"plan",      "maxBytes", "minApp",       "latestApp", "hardAfter",
                                           "updateUrl", "notice",   "disabledCaps", "serverCaps"};
  return detail::read_record<Limits>(payload, "Limits", f, 1, [](json::RecordReader& r, Limits& l) {
    r.text(0, l.plan).uint(1, l.max_bytes).text(2, l.min_app).text(3, l.latest_app).text(4, l.hard_after);
    r.text(5, l.update_url).text(6, l.notice).text_list(7, l.disabled_caps).text_list(8, l.server_caps);
  });
}

std::optional<Limits> limits_from_value(const std::optional<json::Value>& payload) {
  return detail::read_optional(payload, read_limits);
}

json::Value to_value(const Limits& l) {
  json::Object o;
  o.set("plan", l.plan);
  // Written even when 0, because 0 means no limit.
  o.set("maxBytes", l.max_bytes);
  set_if(o, "minApp", l.min_app);
  set_if(o, "latestApp", l.latest_app);
  set_if(o, "hardAfter", l.hard_after);
  set_if(o, "updateUrl", l.update_url);
  set_if(o, "notice", l.notice);
  set_if(o, "disabledCaps", l.disabled_caps);
  set_if(o, "serverCaps", l.server_caps);
  return o;
}

namespace {

using detail::Slot;

// The slots are function-local statics: built on first use, with initialisation the language makes
// thread-safe, so code running during static start-up can use them too.
Slot<HubPlan>& hub_plan_slot() {
  static Slot<HubPlan> slot;
  return slot;
}
Slot<Limits>& last_limits_slot() {
  static Slot<Limits> slot;
  return slot;
}
Slot<SignalError>& upgrade_notice_slot() {
  static Slot<SignalError> slot;
  return slot;
}

}  // namespace

void set_hub_limits(std::string plan, std::uint64_t max_bytes) {
  if (plan.empty()) return;
  // Plan and size go in as one value, so a reader cannot pair a new plan with an old size.
  hub_plan_slot().set(HubPlan{std::move(plan), max_bytes});
}
std::optional<HubPlan> hub_limits() { return hub_plan_slot().get(); }
void clear_hub_plan() { hub_plan_slot().set(std::nullopt); }

void store_last_limits(Limits limits) { last_limits_slot().set(std::move(limits)); }
std::optional<Limits> last_limits() { return last_limits_slot().get(); }

std::vector<std::string> disabled_caps() {
  auto l = last_limits_slot().get();
  // Moves out of the local copy; the stored limits keep their list.
  return l ? std::move(l->disabled_caps) : std::vector<std::string>{};
}

void store_upgrade_notice(SignalError notice) { upgrade_notice_slot().set(std::move(notice)); }
std::optional<SignalError> upgrade_notice() { return upgrade_notice_slot().get(); }

// Two separate locks: another thread may briefly see the limits gone and the notice still there.
void reset_signal_cache() {
  last_limits_slot().set(std::nullopt);
  upgrade_notice_slot().set(std::nullopt);
}

Offer offer_features(const Offer& offer) {
  Offer copy = offer;
  // A nonzero revision marks an offer already filled in, so a second pass changes nothing, even if
  // the disabled words have changed since.
  if (copy.wire_rev != 0) return copy;
  copy.wire_rev = WIRE_REVISION;
  copy.wire_min = WIRE_MIN_REVISION;
  const auto disabled = disabled_caps();
  // Words the caller put in are discarded. With "fec" disabled the result is redial, cv, cvlayer,
  // st-invite, in that order.
  copy.caps.clear();
  for (std::string_view cap : {CAP_REDIAL, CAP_FEC, CAP_CV, CAP_CVLAYER, CAP_ST_INVITE})
    if (std::ranges::find(disabled, cap) == disabled.end()) copy.caps.emplace_back(cap);
  return copy;
}

std::vector<std::string> server_caps(bool tag_service_configured) {
  if (!tag_service_configured) return {};
  return {"tag", "chat"};
}

std::string encode_error_envelope(std::string_view room_code, std::string_view message, std::string_view min_app,
                                  std::string_view update_url) {
  // Members are given by position: message, code, minimum version, update link. The code is what
  // makes on_error keep the notice.
  SignalError e{std::string(message), std::string(UPGRADE_REQUIRED), std::string(min_app), std::string(update_url)};
  return encode_envelope(Envelope{MsgKind::Error, std::string(room_code), std::nullopt, to_value(e)});
}

// For room "R1" and message "old" this gives
// {"type":"error","code":"R1","payload":{"message":"old"}}. The outer code is the room; the
// payload has none, so on_error stores no upgrade notice.
std::string error_envelope_by_hand(std::string_view room_code, std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("type").string("error").key("code").string(room_code);
  w.key("payload").begin_object().key("message").string(message).end_object();
  w.end_object();
  return out;
}

}  // namespace quarn
