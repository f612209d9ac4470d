#pragma once
// The command line's security-code confirmation: the framed box on standard error, the yes/no
// question on standard input, the --yes switch, and the identity-key pins of transfers with a
// person, which let a verified key pass without a comparison and stop a transfer whose key changed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/session/sas.hpp"
#include "cli/tag/tag_services.hpp"

namespace quarn::cli {

// One confirmation as the prompt sees it.
struct SasRequest {
  std::string code;
  bool receiving = false;
  bool relayed = false;
  std::string room_code;
  // The peer's identity key; present only when the connection set-up verified the peer's binding
  // signature over this room and certificate.
  std::optional<std::string> presented_key;
  bool peer_requires = false;
  // The asking job's level and switch.
  SecurityOptions security;
};
SasRequest sas_request(const SasPrompt& prompt);

enum class SasVerdict { VerifiedByPin, FirstContact, KeyChanged, KeyMissing, Plain };

// The verdict of a transfer with a person (the caller decides that first): a presented key that
// differs from any pin changes the key; the pinned key with a verified pin passes unless
// verification is required; a presented key without a verified pin is a first contact; no key
// against a verified pin is a missing key; anything else is plain.
SasVerdict sas_verdict(const std::optional<TagPin>& pin, const std::optional<std::string>& presented_key,
                       bool required);

// Whether this side or the peer requires the code to be compared: the require-verify switch, the
// paranoid profile, or the standard profile with a peer that asks.
bool sas_verification_required(const SecurityOptions& security, bool peer_requires);

// The room code names a rendezvous with a person ("t#...").
bool person_room(std::string_view room_code);

// The box and the question, from the empty line before it to "[y/N] " without a line end.
std::string sas_box_text(const SasRequest& request, const std::optional<std::string>& tag, bool first_contact);

// Only "y" and "yes", trimmed and in any ASCII case, confirm.
bool answer_confirms(std::string_view answer);

// Where the prompt writes and reads. `read_line` blocks; it is run on the blocking pool and gives
// none on a read error or at the end of input.
struct PromptTerminal {
  std::function<void(std::string_view)> write;
  std::function<std::optional<std::string>()> read_line;
};
// Standard error and standard input (read through the same stream as the other terminal prompts).
PromptTerminal stdio_prompt_terminal();

// True when the code is confirmed; never an error: every failure counts as not confirmed.
boost::asio::awaitable<bool> sas_verify_prompt(SasRequest request, bool assume_yes,
                                               PromptTerminal terminal = stdio_prompt_terminal());

// The prompt, with this --yes switch, as a command's question for its security codes.
SasHandler terminal_sas_handler(bool assume_yes);

// One job's security-code step: the gate under the job's own level and switch, asking `ask` when
// the code must be confirmed.
SasHandler job_sas_step(SasHandler ask, SecurityOptions security);

}  // namespace quarn::cli
