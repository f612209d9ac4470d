// The join frame, the wire revision check and the sends of a joined room. Nothing here waits: a send
// only queues its text for the connection's writer.

#include <fmt/core.h>

#include "core/base64.hpp"
#include "core/version.hpp"
#include "signal/client.hpp"

#ifndef QUARN_DOWNLOAD_URL
#define QUARN_DOWNLOAD_URL "https://quarn.app/download"
#endif

namespace quarn {

namespace {

Result<void> queue_envelope(const SignalClient& client, MsgKind kind, json::Value payload) {
  Envelope envelope{kind, client.code(), client.role(), std::move(payload)};
  return client.send_text(encode_envelope(envelope));
}

}  // namespace

std::string_view signal_platform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::string join_text(std::string_view code, Role role, bool allow_fanout) {
  json::Object payload;
  payload.set("allowFanout", allow_fanout);
  payload.set("appVersion", APP_VERSION);
  payload.set("code", code);
  payload.set("platform", signal_platform());
  payload.set("role", role_name(role));
  payload.set("sigRev", SIGNAL_REVISION);
  payload.set("wireRev", WIRE_REVISION);
  return encode_envelope(Envelope{MsgKind::Join, std::string(code), role, json::Value(std::move(payload))});
}

std::optional<std::string> wire_mismatch_message(std::uint32_t wire_rev, std::uint32_t wire_min) {
  if (wire_min < 2) return std::nullopt;
  return fmt::format(
      "version mismatch: the other side speaks p2p wire rev {}..{}, this build speaks {}..{} — both sides must "
      "update quarn ({})",
      wire_min, wire_rev == 0 ? 1 : wire_rev, WIRE_MIN_REVISION, WIRE_REVISION, QUARN_DOWNLOAD_URL);
}

Result<void> encode_offer(const SignalClient& client, MsgKind kind, const Offer& offer) {
  return queue_envelope(client, kind, to_value(offer));
}

Result<void> send_offer_envelope(const SignalClient& client, const Offer& offer) {
  return encode_offer(client, MsgKind::Offer, offer_features(offer));
}

Result<void> send_answer_envelope(const SignalClient& client, const Offer& offer) {
  return encode_offer(client, MsgKind::Answer, offer_features(offer));
}

Result<void> encode_sas_commit(const SignalClient& client, std::span<const std::uint8_t, 32> commit,
                               const std::optional<std::pair<std::string, std::uint32_t>>& phase_epoch) {
  SasCommit record{base64_encode(commit), {}, 0};
  if (phase_epoch) {
    record.phase = phase_epoch->first;
    record.epoch = phase_epoch->second;
  }
  return queue_envelope(client, MsgKind::SasCommit, to_value(record));
}

Result<void> encode_stats_envelope(const SignalClient& client, const Stats& stats) {
  return queue_envelope(client, MsgKind::Stats, to_value(stats));
}

}  // namespace quarn
