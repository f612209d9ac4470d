#include "webd/api/sessions/session_requests.hpp"

#include <limits>
#include <span>
#include <utility>

#include "core/json.hpp"
#include "nat/connect_settings.hpp"

namespace quarn::webd::sessions {

namespace {

using records::FieldKind;
using records::FieldSpec;
using records::FieldValue;
using records::RecordNames;
using Values = std::vector<std::optional<FieldValue>>;

// The switches' keys in the order the array form gives them, after a record's own fields.
constexpr FieldSpec SWITCH_SPECS[] = {
    {"lan", FieldKind::Bool, false},         {"relay", FieldKind::Bool, false},
    {"forceTurn", FieldKind::Bool, false},   {"noFallback", FieldKind::Bool, false},
    {"multiconnect", FieldKind::Bool, false}, {"transport", FieldKind::Text, false},
    {"interfaces", FieldKind::TextList, false},
};

std::string take_text(std::optional<FieldValue>& v) {
  return v ? std::move(std::get<std::string>(*v)) : std::string();
}
std::vector<std::string> take_texts(std::optional<FieldValue>& v) {
  return v ? std::move(std::get<std::vector<std::string>>(*v)) : std::vector<std::string>();
}
std::optional<bool> take_flag(std::optional<FieldValue>& v) {
  if (!v) return std::nullopt;
  return std::get<bool>(*v);
}

// The record's own fields, then the switches.
std::expected<Values, RecordFault> read_with_switches(std::string_view body, RecordNames names,
                                                      std::span<const FieldSpec> own) {
  std::vector<FieldSpec> specs(own.begin(), own.end());
  specs.insert(specs.end(), std::begin(SWITCH_SPECS), std::end(SWITCH_SPECS));
  return records::read_fields(body, names, specs);
}

RouteSwitches take_switches(Values& v, std::size_t first) {
  RouteSwitches s;
  s.lan = take_flag(v[first]);
  s.relay = take_flag(v[first + 1]);
  s.force_turn = take_flag(v[first + 2]);
  s.no_fallback = take_flag(v[first + 3]);
  s.multiconnect = take_flag(v[first + 4]);
  if (v[first + 5]) s.transport = take_text(v[first + 5]);
  if (v[first + 6]) s.interfaces = take_texts(v[first + 6]);
  return s;
}

RecordFault value_fault(std::string description) { return RecordFault{false, std::move(description), 1, 0}; }

// An index from a JSON value: a whole number within 32 bits.
std::expected<std::uint32_t, RecordFault> read_index(const json::Value& v) {
  const std::uint64_t* n = v.as_uint();
  if (!n) return std::unexpected(value_fault("index: invalid type: " + json::describe(v) + ", expected u32"));
  if (*n > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(value_fault("index: invalid value: integer `" + std::to_string(*n) + "`, expected u32"));
  return static_cast<std::uint32_t>(*n);
}

}  // namespace

std::expected<JoinReq, RecordFault> JoinReq::read(std::string_view body) {
  static constexpr FieldSpec own[] = {
      {"code", FieldKind::Text, true}, {"dest", FieldKind::Text, true}, {"signalUrl", FieldKind::Text, false}};
  auto v = read_with_switches(body, {"struct JoinReq", "struct JoinReq with 2 elements"}, own);
  if (!v) return std::unexpected(std::move(v.error()));
  JoinReq out;
  out.code = take_text((*v)[0]);
  out.dest = take_text((*v)[1]);
  out.signal_url = take_text((*v)[2]);
  out.switches = take_switches(*v, 3);
  return out;
}

std::expected<HostReq, RecordFault> HostReq::read(std::string_view body) {
  static constexpr FieldSpec own[] = {{"code", FieldKind::Text, false},
                                      {"paths", FieldKind::TextList, true},
                                      {"signalUrl", FieldKind::Text, false}};
  auto v = read_with_switches(body, {"struct HostReq", "struct HostReq with 2 elements"}, own);
  if (!v) return std::unexpected(std::move(v.error()));
  HostReq out;
  out.code = take_text((*v)[0]);
  out.paths = take_texts((*v)[1]);
  out.signal_url = take_text((*v)[2]);
  out.switches = take_switches(*v, 3);
  return out;
}

std::expected<HostAddReq, RecordFault> HostAddReq::read(std::string_view body) {
  static constexpr FieldSpec specs[] = {{"transferId", FieldKind::Text, true}, {"paths", FieldKind::TextList, true}};
  auto v = records::read_fields(body, {"struct HostAddReq", "struct HostAddReq with 2 elements"}, specs);
  if (!v) return std::unexpected(std::move(v.error()));
  return HostAddReq{take_text((*v)[0]), take_texts((*v)[1])};
}

std::expected<HostRemoveReq, RecordFault> HostRemoveReq::read(std::string_view body) {
  // The record reader carries no single number, so this record is read from the tree.
  auto tree = json::parse(body);
  if (!tree) return std::unexpected(RecordFault{true, tree.error().message, tree.error().line, tree.error().column});
  const json::Value* id = nullptr;
  const json::Value* index = nullptr;
  if (const json::Object* o = tree->as_object()) {
    id = o->find("transferId");
    index = o->find("index");
  } else if (const json::Array* a = tree->as_array()) {
    if (a->size() != 2)
      return std::unexpected(value_fault("invalid length " + std::to_string(a->size()) +
                                         ", expected struct HostRemoveReq with 2 elements"));
    id = &(*a)[0];
    index = &(*a)[1];
  } else {
    return std::unexpected(value_fault("invalid type: " + json::describe(*tree) + ", expected struct HostRemoveReq"));
  }
  if (!id) return std::unexpected(value_fault("missing field `transferId`"));
  if (!id->as_string())
    return std::unexpected(value_fault("transferId: invalid type: " + json::describe(*id) + ", expected a string"));
  if (!index) return std::unexpected(value_fault("missing field `index`"));
  auto n = read_index(*index);
  if (!n) return std::unexpected(std::move(n.error()));
  return HostRemoveReq{*id->as_string(), *n};
}

std::expected<DownloadReq, RecordFault> DownloadReq::read(std::string_view body) {
  static constexpr FieldSpec specs[] = {{"transferId", FieldKind::Text, true}, {"indices", FieldKind::U32List, true}};
  auto v = records::read_fields(body, {"struct DownloadReq", "struct DownloadReq with 2 elements"}, specs);
  if (!v) return std::unexpected(std::move(v.error()));
  DownloadReq out;
  out.transfer_id = take_text((*v)[0]);
  out.indices = std::move(std::get<std::vector<std::uint32_t>>(*(*v)[1]));
  return out;
}

TransferOptions session_transfer_options(const RouteSwitches& switches, const AppSettings& settings,
                                         std::chrono::milliseconds wait,
                                         const std::optional<CipherFigures>& figures) {
  TransferOverrides given;
  given.wait = wait;
  given.lan = switches.lan;
  given.relay = switches.relay;
  given.force_turn = switches.force_turn;
  given.no_fallback = switches.no_fallback;
  given.multiconnect = switches.multiconnect;
  if (switches.transport) given.transport = parse_transport_kind(*switches.transport);
  if (switches.interfaces) given.interfaces = bind_addresses(*switches.interfaces);
  const CipherChoice choice = cipher_choice_from_byte(parse_cipher_choice(settings.cipher.value_or("auto")));
  given.cipher = cipher_policy(choice, figures ? figures->aes_gcm_bps : 0, figures ? figures->chacha_bps : 0);
  // The saved level and switch, as the daemon applies them to the whole page: the settings' own.
  return transfer_options(settings, given);
}

ConnectOptions session_connect_options(const RouteSwitches& switches, const AppSettings& settings,
                                       std::chrono::milliseconds wait, const std::optional<CipherFigures>& figures) {
  return session_transfer_options(switches, settings, wait, figures).connect;
}

}  // namespace quarn::webd::sessions
