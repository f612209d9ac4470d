#pragma once
// The security-code gate between connection set-up and the first catalog or file byte: whether a
// session must wait for the user to confirm the code under its job's level and switch, and the peers
// confirmed so far in this process.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/settings/security_profile.hpp"

namespace quarn {

class DataConn;

inline constexpr std::uint8_t SAS_ROLE_SENDER = 0;
inline constexpr std::uint8_t SAS_ROLE_RECEIVER = 1;

// What the front end shows: the code exactly as derived, never reformatted here.
struct SasPrompt {
  std::string sas;
  std::string peer_fingerprint;
  std::string room_code;
  std::optional<std::string> identity_binding;
  std::uint8_t role = SAS_ROLE_SENDER;
  std::uint8_t relayed = 0;
  std::uint8_t peer_require_verify = 0;
  std::uint8_t transport_kind = 0;
  // The asking job's level and switch, which the gate fills in before it asks: a question decides
  // by them whether a verified pin may stand in for the comparison.
  SecurityOptions security;
};

// True when the user confirmed the code, false when the user rejected it. Calls may overlap: each
// call makes its own coroutine over whatever state the function captured.
using SasHandler = std::function<boost::asio::awaitable<bool>(SasPrompt)>;

// Whether an unconfirmed code stops the transfer under `profile`.
bool sas_blocks(SecurityProfile profile, bool peer_require_verify);

// True when the transfer may go on: the gate for one job under its own security level and switch,
// asking `handler` (the job's front end) when the code must be confirmed. Without a handler, a
// confirmation that is needed fails closed.
boost::asio::awaitable<bool> confirm_sas_via(SasPrompt prompt, SecurityOptions security, SasHandler handler);

// The same gate as one job's confirm step. A job started without a question of its own takes
// `sas_step(security, {})`: it passes only where nothing needs confirming.
SasHandler sas_step(SecurityOptions security, SasHandler handler);

// Waits for `confirming` (a confirm step's answer) while watching `conn`: when the connection ends first
// (the peer declined its code, or went away) the wait ends at once with the close as a Closed error,
// so a prompt is not left waiting for an answer nobody needs. The prompt runs on by itself then;
// its answer is dropped. Without a connection it is the plain wait.
boost::asio::awaitable<Result<bool>> confirm_while_open(boost::asio::awaitable<bool> confirming, const DataConn* conn);

// Whether (room code, role, fingerprint) was confirmed in this process.
bool sas_confirmed(const std::string& room_code, std::uint8_t role, const std::string& peer_fingerprint);

// The text a session aborts with when the code was not confirmed; role 0 sender, 1 receiver. It
// names a missing handler when `asked` is false (a job without a question of its own), else the
// user's refusal.
std::string sas_abort_message(std::uint8_t role, bool asked);

}  // namespace quarn
