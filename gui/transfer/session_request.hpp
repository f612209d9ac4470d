#pragma once
// What a transfer start hands the session driver: the options it gathered from the settings, one
// record per start, and the shared records the driver and the window meet in.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/catalog/catalog.hpp"
#include "agent/receive/receive_session.hpp"
#include "agent/report/progress.hpp"
#include "agent/send/send.hpp"
#include "agent/session/sas.hpp"
#include "core/settings/security_profile.hpp"
#include "gui/app/repaint.hpp"
#include "gui/state/session_status.hpp"
#include "gui/state/shared.hpp"
#include "nat/session_records.hpp"
#include "platform/ip_address.hpp"

namespace quarn::gui {

inline constexpr std::chrono::seconds FIRST_PEER_WAIT{600};
inline constexpr std::chrono::seconds LATER_PEER_WAIT{45};
inline constexpr std::size_t FILE_REQUEST_CAPACITY = 64;
inline constexpr std::size_t PAUSE_REQUEST_CAPACITY = 8;

using FileRequestQueue = BoundedQueue<std::vector<std::uint32_t>>;
using PauseRequestQueue = BoundedQueue<std::uint32_t>;

enum class SessionRole { Host, Join };

struct SessionOptions {
  // How long the room waits for the peer: the first time, and once a receiver was served.
  std::chrono::milliseconds first_wait = FIRST_PEER_WAIT;
  std::chrono::milliseconds later_wait = LATER_PEER_WAIT;
  std::uint64_t bandwidth_limit = 0;  // bytes per second; 0: no limit
  std::vector<IpAddress> bind_addresses;
  std::vector<TurnServer> turn_servers;
  bool relay = false;
  bool no_fallback = false;
  bool force_turn = false;
  bool multiconnect = false;
  bool fanout = false;  // several receivers may share the code
  bool lan = false;     // local network only
  TransportKind transport = TransportKind::Auto;
  std::uint8_t compress_codec = 0;  // 0 off, 1 zstd, 2 lz4
  std::uint8_t compress_level = 1;  // 0 fast, 1 default, 2 max
  // The suites this session offers and accepts: the settings' choice with the last benchmark's rates.
  CipherPolicy cipher;
  SecurityProfile security_profile = SecurityProfile::Standard;
  bool enforce_verification = false;
  SecurityOptions security() const { return {security_profile, enforce_verification}; }
};

// The connection set-up's options for one wait of `wait`.
ConnectOptions connect_options(const SessionOptions& options, std::chrono::milliseconds wait);

struct SessionRequest {
  SessionRole role = SessionRole::Host;
  SessionOptions options;
  std::string signal_url;
  std::string code;
  std::string dest_dir;              // join only
  std::string web_seed_integration;  // host only; empty: no mirroring
  std::vector<std::pair<std::string, std::string>> mirror_files;  // (name, local path)
  std::shared_ptr<ProgressMeter> progress;
  std::shared_ptr<SenderFlags> host_flags;  // host only: shared with the window
  Shared<SessionStatus> status;
  std::uint64_t epoch = 0;  // the status epoch this session was started under
  RepaintHandle repaint;
  std::shared_ptr<SharedCatalog> files;
  Shared<TransferPeer> transfer_peer;
  std::shared_ptr<FileRequestQueue> file_requests;
  std::shared_ptr<PauseRequestQueue> pause_requests;
  // The window's question for this session's security codes, asked under the level and switch of
  // `options`; none: a code that must be confirmed fails closed.
  SasHandler ask;
};

// The session's security-code step: the gate under its own level and switch, asking its window;
// without a question, a code that must be confirmed fails closed.
SasHandler session_sas_step(const SessionRequest& request);

}  // namespace quarn::gui
