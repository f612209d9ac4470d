/*
 * Converts the offer record to and from a JSON value. Reading goes through one table of names,
 * addressed by index, and writing sets the same names one by one, so a new field has to be added
 * in both places and in OFFER_FIELD_COUNT.
 */
#include "signal/offer.hpp"

#include "signal/detail/record_io.hpp"

namespace quarn {

using detail::set_if;

json::JsonResult<Offer> read_offer(const json::Value& payload) {
  // The order matters: uint(8, ...) reads "mc_udp_port" because that name is at index 8, and the 3
  // passed below makes the first three names required.
  static constexpr std::string_view f[OFFER_FIELD_COUNT] = {
      "ufrag", "pwd",         "fingerprint",    "direct", "transport", "tcp",      "token", "relay_tcp", "mc_udp_port",
      "mc_paths", "epk",      "require_verify", "mobile", "wire_rev",  "wire_min", "caps",  "idk",       "idsig"};
  return detail::read_record<Offer>(payload, "Offer", f, 3, [](json::RecordReader& r, Offer& o) {
    r.text(0, o.ufrag).text(1, o.pwd).text(2, o.fingerprint).text(3, o.direct).text(4, o.transport);
    r.text(5, o.tcp).text(6, o.token).text(7, o.relay_tcp).uint(8, o.mc_udp_port).uint(9, o.mc_paths);
    r.text(10, o.epk).boolean(11, o.require_verify).boolean(12, o.mobile).uint(13, o.wire_rev);
    r.uint(14, o.wire_min).text_list(15, o.caps).text(16, o.idk).text(17, o.idsig);
  });
}

std::optional<Offer> decode_offer(const std::optional<json::Value>& payload) {
  return detail::read_optional(payload, read_offer);
}

json::Value to_value(const Offer& o) {
  json::Object obj;
  // These three bypass set_if because read_offer rejects a payload that lacks them. An unset
  // member below is left out and reads back as its default.
  obj.set("ufrag", o.ufrag);
  obj.set("pwd", o.pwd);
  obj.set("fingerprint", o.fingerprint);
  set_if(obj, "direct", o.direct);
  set_if(obj, "transport", o.transport);
  set_if(obj, "tcp", o.tcp);
  set_if(obj, "token", o.token);
  set_if(obj, "relay_tcp", o.relay_tcp);
  set_if(obj, "mc_udp_port", o.mc_udp_port);
  set_if(obj, "mc_paths", o.mc_paths);
  set_if(obj, "epk", o.epk);
  set_if(obj, "require_verify", o.require_verify);
  set_if(obj, "mobile", o.mobile);
  set_if(obj, "wire_rev", o.wire_rev);
  set_if(obj, "wire_min", o.wire_min);
  set_if(obj, "caps", o.caps);
  set_if(obj, "idk", o.idk);
  set_if(obj, "idsig", o.idsig);
  return obj;
}

}  // namespace quarn
