#pragma once
// The request records of the transfer-session routes. The route switches of a join or a host are
// optional: an absent one takes the settings' value, so the reader keeps "absent" apart from false.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/jobs/transfer_options.hpp"
#include "core/settings/settings.hpp"
#include "nat/session_records.hpp"
#include "transport/cipher.hpp"
#include "webd/records/record_reader.hpp"
#include "webd/records/requests.hpp"
#include "webd/state/app_state.hpp"

namespace quarn::webd::sessions {

using records::EndReq;
using records::RecordFault;

// The route switches a join or a host may give; none: the settings' value.
struct RouteSwitches {
  std::optional<bool> lan;
  std::optional<bool> relay;
  std::optional<bool> force_turn;
  std::optional<bool> no_fallback;
  std::optional<bool> multiconnect;
  std::optional<std::string> transport;  // "auto", "quic", "https"
  std::optional<std::vector<std::string>> interfaces;
};

struct JoinReq {
  std::string code;
  std::string dest;
  std::string signal_url;
  RouteSwitches switches;
  static std::expected<JoinReq, RecordFault> read(std::string_view body);
};

struct HostReq {
  std::string code;
  std::vector<std::string> paths;
  std::string signal_url;
  RouteSwitches switches;
  static std::expected<HostReq, RecordFault> read(std::string_view body);
};

struct HostAddReq {
  std::string transfer_id;
  std::vector<std::string> paths;
  static std::expected<HostAddReq, RecordFault> read(std::string_view body);
};

struct HostRemoveReq {
  std::string transfer_id;
  std::uint32_t index = 0;
  static std::expected<HostRemoveReq, RecordFault> read(std::string_view body);
};

struct DownloadReq {
  std::string transfer_id;
  std::vector<std::uint32_t> indices;
  static std::expected<DownloadReq, RecordFault> read(std::string_view body);
};

// The connect options of a join or host: each switch the request gives, else the settings' (the
// interfaces that read as addresses, transport words the connection set-up knows), with `wait` as
// the first wait for the peer and the TURN servers from the environment; the cipher is the settings'
// choice with the AEAD rates start-up measured or read (none: no rates).
ConnectOptions session_connect_options(const RouteSwitches& switches, const AppSettings& settings,
                                       std::chrono::milliseconds wait,
                                       const std::optional<CipherFigures>& figures = std::nullopt);
// The same with the settings' send rate cap beside them.
TransferOptions session_transfer_options(const RouteSwitches& switches, const AppSettings& settings,
                                         std::chrono::milliseconds wait,
                                         const std::optional<CipherFigures>& figures = std::nullopt);

}  // namespace quarn::webd::sessions
