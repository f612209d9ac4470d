/*
 * Decides whether a transfer may start, from the pinned key of a tagged peer or from the user's
 * comparison of the security code. sas_verify_prompt first obtains a verdict from sas_verdict: a
 * matching verified pin can pass silently, and a changed or missing key aborts. What remains is
 * confirmed by --yes where no verification is required, or by a question on the terminal. Pins are
 * written along the way, and they steer the verdict of later transfers.
 */
#include "cli/shell/sas_prompt.hpp"

#include <iostream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "cli/shell/output.hpp"
#include "cli/shell/sas_prompt_slots.hpp"
#include "cli/tag/identity_alarm.hpp"
#include "core/runtime.hpp"
#include "core/settings/security_profile.hpp"
#include "core/text.hpp"

namespace quarn::cli {

namespace asio = boost::asio;

namespace {

constexpr std::string_view PEER_REQUIRES = "the peer requires verification";
constexpr std::string_view PROFILE_REQUIRES = "this side's security profile requires verification";

// Appended piece by piece because the line character takes several bytes in UTF-8, which the fill
// constructor of std::string cannot repeat.
std::string rule(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "─";
  return out;
}

std::string required_line(std::string_view code, std::string_view reason) {
  return fmt::format(
      "[sas] {} — verification is REQUIRED for this session ({}); --yes does not apply. Compare the code with the "
      "other side out of band and answer.\n",
      code, reason);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One line of the answer; the empty text for anything that is not a line.
asio::awaitable<std::string> read_answer(const PromptTerminal& terminal) {
  // Without a reader the answer is empty, which answer_confirms takes as a no.
  if (!terminal.read_line) co_return std::string();
  // Shared with the blocking work, which holds its own reference and its own copy of the reader,
  // so neither depends on this coroutine's frame while the read runs.
  auto line = std::make_shared<std::optional<std::string>>();
  std::function<void()> work = [line, read = terminal.read_line] { *line = read(); };
  auto ran = co_await run_blocking(std::move(work));
  // A failed run and the end of input both become the empty answer, and so a refusal.
  if (!ran || !*line) co_return std::string();
  co_return std::move(**line);
}

}  // namespace

SasRequest sas_request(const SasPrompt& prompt) {
  SasRequest r;
  r.code = prompt.sas;
  r.receiving = prompt.role == SAS_ROLE_RECEIVER;
  r.relayed = prompt.relayed != 0;
  r.room_code = prompt.room_code;
  r.presented_key = prompt.identity_binding;
  r.peer_requires = prompt.peer_require_verify != 0;
  r.security = prompt.security;
  return r;
}

// Compares the presented key with the pin. The changed-key test comes first, so neither an
// unverified pin nor required verification can hide a different key.
SasVerdict sas_verdict(const std::optional<TagPin>& pin, const std::optional<std::string>& presented_key,
                       bool required) {
  if (presented_key) {
    // A pinned key is the key from then on, verified or not: any other one raises the alarm.
    if (pin && pin->key != *presented_key) return SasVerdict::KeyChanged;
    // When verification is required, a matching verified pin is not enough and the code must still
    // be compared.
    if (pin && pin->verified) return required ? SasVerdict::Plain : SasVerdict::VerifiedByPin;
    // Covers a peer without a pin and also one whose same key was pinned but not verified, as
    // --yes does.
    return SasVerdict::FirstContact;
  }
  // A peer once verified by key may not drop back to having none; with an unverified pin the
  // missing key passes as Plain.
  if (pin && pin->verified) return SasVerdict::KeyMissing;
  return SasVerdict::Plain;
}

bool sas_verification_required(const SecurityOptions& security, bool peer_requires) {
  return security.verification_required() || sas_blocks(security.profile, peer_requires);
}

bool person_room(std::string_view room_code) { return room_code.size() >= 2 && room_code.starts_with("t#"); }

std::string sas_box_text(const SasRequest& request, const std::optional<std::string>& tag, bool first_contact) {
  std::string out = "\n";
  out += fmt::format("  ┌─ Verify the security code {}\n", rule(30));
  out += fmt::format("  │  Security code (SAS):  {}\n", request.code);
  out += fmt::format("  │  You are {}{}.\n", request.receiving ? "receiving" : "sending",
                     request.relayed ? " (via a relay)" : "");
  if (tag) out += fmt::format("  │  Peer: @{}\n", *tag);
  // The pinning notice needs a tag, since a pin is stored under one.
  if (first_contact && tag) {
    out += fmt::format("  │  You have never verified @{} before. Confirming pins\n", *tag);
    out += "  │  their identity key, so later transfers with them verify\n";
    out += "  │  silently — and a CHANGED key will stop the transfer.\n";
  }
  out += "  │  Compare this code with the other person OUT OF BAND\n";
  out += "  │  (a call or message). It must be IDENTICAL on both sides.\n";
  out += "  │  If the codes differ, someone is relaying your transfer\n";
  out += "  │  (man-in-the-middle) — answer 'n'.\n";
  out += fmt::format("  └{}\n", rule(57));
  out += "  Do the codes match? [y/N] ";
  return out;
}

bool answer_confirms(std::string_view answer) {
  const std::string word = lower_ascii(trim_white_space(answer));
  // " Yes " and "Y" confirm; any other text, the empty one included, declines, in line with the
  // [y/N] default.
  return word == "y" || word == "yes";
}

PromptTerminal stdio_prompt_terminal() {
  PromptTerminal t;
  t.write = [](std::string_view text) { write_stderr(text); };
  t.read_line = []() -> std::optional<std::string> {
    // Every terminal prompt reads through std::cin, so no prompt loses what another one buffered.
    static std::mutex stdin_mutex;
    // The mutex is static, so all terminals made here share it and their reads take turns.
    std::lock_guard lock(stdin_mutex);
    std::string line;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    // Called whether or not a line was read, so the prompt is also ended at the end of input.
    end_stderr_prompt();
    if (read) return line;
    return std::nullopt;
  };
  return t;
}

// The parameters are taken by value and live in the coroutine's frame, so `write` can refer to
// `terminal` across the wait for an answer.
asio::awaitable<bool> sas_verify_prompt(SasRequest request, bool assume_yes, PromptTerminal terminal) {
  const auto write = [&terminal](std::string_view text) {
    if (terminal.write) terminal.write(text);
  };
  const bool required = sas_verification_required(request.security, request.peer_requires);

  std::optional<std::string> tag;
  // Outside a person room there is no tag: the verdict stays Plain and no pin is read or written.
  if (person_room(request.room_code)) tag = sas_prompt_context().tag;
  SasVerdict verdict = SasVerdict::Plain;
  if (tag) verdict = sas_verdict(tag_pin(*tag), request.presented_key, required);
  const bool pins_key = tag && request.presented_key;

  // Settled before --yes is looked at, so that option cannot wave through a changed or missing
  // key. Verdicts other than Plain arise only with a tag, which makes the dereferences valid.
  switch (verdict) {
    case SasVerdict::VerifiedByPin:
      record_tag_pin(*tag, *request.presented_key, true);
      mark_sas_prompt_verified();
      write(fmt::format("[sas] verified @{} by its pinned identity key — no code to compare.\n", *tag));
      co_return true;
    case SasVerdict::KeyChanged:
    case SasVerdict::KeyMissing: {
      const bool changed = verdict == SasVerdict::KeyChanged;
      write(tag_identity_alarm(*tag, changed) + "\n");
      store_sas_prompt_text(changed ? fmt::format("{}: @{}'s identity key changed — aborted", IDENTITY_ALARM_TITLE, *tag)
                                    : fmt::format("{}: @{} presented no identity key although yours is verified — aborted",
                                                  IDENTITY_ALARM_TITLE, *tag));
      co_return false;
    }
    case SasVerdict::FirstContact:
    case SasVerdict::Plain: break;
  }

  if (assume_yes) {
    // Explains why --yes has no effect, then goes on to the box and the question below.
    if (required) {
      write(required_line(request.code, request.peer_requires ? PEER_REQUIRES : PROFILE_REQUIRES));
    } else if (request.peer_requires) {
      write(required_line(request.code, PEER_REQUIRES));
    } else {
      // Stored as unverified: the same key asks again next time, while a different one raises the
      // alarm. A verified pin is not downgraded here, since without required verification it has
      // already returned above.
      if (pins_key) record_tag_pin(*tag, *request.presented_key, false);
      write(fmt::format("[sas] {} auto-confirmed (--yes)\n", request.code));
      co_return true;
    }
  }

  write(sas_box_text(request, tag, verdict == SasVerdict::FirstContact));
  const std::string answer = co_await read_answer(terminal);
  if (!answer_confirms(answer)) {
    write("  ✗ Security code not confirmed — aborting the transfer.\n");
    co_return false;
  }
  write("  ✓ Security code confirmed — starting transfer.\n");
  // The key becomes verified only after the user's yes; a refusal has returned above and leaves
  // the pins alone.
  if (pins_key) record_tag_pin(*tag, *request.presented_key, true);
  co_return true;
}

SasHandler terminal_sas_handler(bool assume_yes) {
  // Captures only the flag; each prompt brings its own session data, which sas_request converts.
  return [assume_yes](SasPrompt prompt) { return sas_verify_prompt(sas_request(prompt), assume_yes); };
}

SasHandler job_sas_step(SasHandler ask, SecurityOptions security) { return sas_step(security, std::move(ask)); }

}  // namespace quarn::cli
