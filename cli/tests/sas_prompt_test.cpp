// The security-code prompt: its five verdicts with their exact lines and pin changes, the box, the
// answers (also through a pipe and a pseudo-terminal), and the identity alarm it prints.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "cli/shell/sas_prompt.hpp"
#include "cli/shell/sas_prompt_slots.hpp"
#include "cli/tag/identity_alarm.hpp"
#include "cli/tag/tag_services.hpp"
#include "cli/tests/receive_fixture.hpp"
#include "core/settings/security_profile.hpp"

namespace quarn::cli {
namespace {

using testing::run_awaitable;

// Counts the bytes that are not UTF-8 continuation bytes (top bits 10). A box-drawing character
// takes three bytes but counts once, so widths can be compared in characters.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Whatever follows the last newline is kept as the final entry, even when empty: "a\n" gives "a"
// and "". A leading newline likewise gives an empty first entry, which the box and alarm tests
// expect.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The expected text is typed out here and not taken from the prompt's own code, so a single
// changed character in the output fails the comparison.
const std::string TOP = "  ┌─ Verify the security code ──────────────────────────────\n";
const std::string BOTTOM = "  └─────────────────────────────────────────────────────────\n";
const std::string COMPARE =
    "  │  Compare this code with the other person OUT OF BAND\n"
    "  │  (a call or message). It must be IDENTICAL on both sides.\n"
    "  │  If the codes differ, someone is relaying your transfer\n"
    "  │  (man-in-the-middle) — answer 'n'.\n";
const std::string QUESTION = "  Do the codes match? [y/N] ";
const std::string YES_LINE = "  ✓ Security code confirmed — starting transfer.\n";
const std::string NO_LINE = "  ✗ Security code not confirmed — aborting the transfer.\n";

// The box for code 12345678 on the receiving side, without a relay.
std::string box(std::optional<std::string> tag, bool first_contact) {
  std::string out = "\n" + TOP + "  │  Security code (SAS):  12345678\n" + "  │  You are receiving.\n";
  if (tag) out += "  │  Peer: @" + *tag + "\n";
  // A first contact needs a tag, because these lines dereference it. With a tag but no first
  // contact only the "Peer:" line appears, as for a pin that is already verified.
  if (first_contact) {
    out += "  │  You have never verified @" + *tag + " before. Confirming pins\n";
    out += "  │  their identity key, so later transfers with them verify\n";
    out += "  │  silently — and a CHANGED key will stop the transfer.\n";
  }
  return out + COMPARE + BOTTOM + QUESTION;
}

// This line is expected ahead of the box when --yes was given but the comparison is compulsory.
// Without --yes the box stands alone, even when verification is required.
std::string required(std::string_view reason) {
  return "[sas] 12345678 — verification is REQUIRED for this session (" + std::string(reason) +
         "); --yes does not apply. Compare the code with the other side out of band and answer.\n";
}

struct PinCall {
  std::string tag, key;
  bool verified;
  // Lets whole vectors of calls be compared, so the number, order and content of the recorded pins
  // are checked together.
  friend bool operator==(const PinCall&, const PinCall&) = default;
};

// The pin store of one test: a map of pins and the recorder's calls.
struct FakePins {
  std::mutex mu;
  std::map<std::string, TagPin> pins;
  std::vector<PinCall> calls;
  int lookups = 0;

  // The lambdas hold a plain pointer to this object, so it must outlive every prompt that uses the
  // services. Installing again replaces the previous services, and the fixture's TearDown clears
  // the last ones.
  void install() {
    TagServices s;
    s.tag_pin = [this](std::string_view tag) -> std::optional<TagPin> {
      std::lock_guard lock(mu);
      // Counted before the search, so a lookup that finds nothing counts too. Zero therefore
      // proves that the store was not consulted at all.
      ++lookups;
      auto it = pins.find(std::string(tag));
      if (it == pins.end()) return std::nullopt;
      return it->second;
    };
    s.record_tag_pin = [this](std::string_view tag, std::string_view key, bool verified) {
      std::lock_guard lock(mu);
      // The call is only noted and the map stays as it was, so a later lookup does not see a pin
      // recorded here.
      calls.push_back({std::string(tag), std::string(key), verified});
    };
    set_tag_services(std::move(s));
  }
};

// Shared by pointer between the test and the terminal's closures, so what a copy of the terminal
// writes or reads still shows up in the test.
struct Transcript {
  std::string written;
  int reads = 0;
};

// A terminal that answers with `answer` (none: end of input) and keeps what was written.
PromptTerminal scripted(std::shared_ptr<Transcript> t, std::optional<std::string> answer) {
  PromptTerminal term;
  term.write = [t](std::string_view text) { t->written += text; };
  // The answer is not used up: each read gives the same one. The read count is what shows a
  // question asked twice.
  term.read_line = [t, answer]() {
    ++t->reads;
    return answer;
  };
  return term;
}

class SasPrompt : public ::testing::Test {
 protected:
  // The prompt's context and abort text live outside the fixture, so they are reset on both sides
  // of a test to keep one test from colouring the next.
  void SetUp() override { reset(); }
  void TearDown() override {
    reset();
    // Drops the lambdas that point into a test's FakePins, which is already destroyed when
    // TearDown runs.
    set_tag_services({});
  }
  static void reset() {
    set_sas_prompt_context();
    (void)take_sas_prompt_text();
  }
};

enum class Pin { None, Unverified, Verified };

// The rows fill this by position, so the field order is part of the table: a new field in the
// middle would shift every value after it. Only the last two have defaults and may be left out.
struct Case {
  std::string name;
  bool person;                        // room code "t#..."
  Pin pin;                            // pin of @pat, key K1
  std::optional<std::string> key;     // presented key
  bool yes;
  SecurityProfile profile;
  bool require_switch;
  bool peer_requires;
  // Rows that must not ask may still script a "y" here, as the alarm rows do. If the prompt
  // wrongly read it, the read count would give it away.
  std::optional<std::string> answer;  // what the terminal gives when asked
  // Expected:
  bool confirmed;
  std::string stderr_text;
  std::vector<PinCall> pin_calls;
  bool asked;
  // True only in the row that passes silently on a verified pin. A code confirmed by hand records
  // the pin as verified but leaves this flag false.
  bool context_verified = false;
  // Set only in the alarm rows. A plain "n" refuses the transfer without leaving a text here.
  std::optional<std::string> abort_reason = std::nullopt;
};

std::vector<Case> verdict_cases() {
  // The alarm text ends without a newline, so the one the prompt adds is appended here. The
  // wording itself is checked by the IdentityAlarm tests below.
  const std::string alarm_changed = tag_identity_alarm("pat", true) + "\n";
  const std::string alarm_missing = tag_identity_alarm("pat", false) + "\n";
  // The same words are expected for --require-verify, even though the profile in those rows is
  // Standard.
  const std::string profile_reason = "this side's security profile requires verification";
  const std::string peer_reason = "the peer requires verification";
  using P = SecurityProfile;
  // Which rule wins depends on the pin and the presented key. A key other than the pinned one
  // raises the alarm whether or not the pin was verified, and --yes does not help. A missing key
  // is an alarm only against a verified pin. The same key with an unverified pin is still a first
  // contact, and --yes then records it with verified = false, so it never counts as a comparison.
  // A verified pin with the same key skips the box unless either side requires the comparison.
  return {
      {"room code never reads pins", false, Pin::Verified, "K1", false, P::Standard, false, false, "y", true,
       box(std::nullopt, false) + YES_LINE, {}, true},
      {"room code with --yes auto-confirms and pins nothing", false, Pin::None, "K1", true, P::Standard, false, false,
       std::nullopt, true, "[sas] 12345678 auto-confirmed (--yes)\n", {}, false},
      {"first contact confirmed pins verified", true, Pin::None, "K1", false, P::Standard, false, false, "y", true,
       box("pat", true) + YES_LINE, {{"pat", "K1", true}}, true},
      {"first contact refused pins nothing", true, Pin::None, "K1", false, P::Standard, false, false, "n", false,
       box("pat", true) + NO_LINE, {}, true},
      {"first contact with --yes pins unverified", true, Pin::None, "K1", true, P::Standard, false, false,
       std::nullopt, true, "[sas] 12345678 auto-confirmed (--yes)\n", {{"pat", "K1", false}}, false},
      {"unverified pin is still a first contact", true, Pin::Unverified, "K1", false, P::Standard, false, false, "yes",
       true, box("pat", true) + YES_LINE, {{"pat", "K1", true}}, true},
      {"verified pin and same key pass silently", true, Pin::Verified, "K1", false, P::Standard, false, false,
       std::nullopt, true, "[sas] verified @pat by its pinned identity key — no code to compare.\n",
       {{"pat", "K1", true}}, false, true},
      {"verified pin under paranoid shows the box", true, Pin::Verified, "K1", false, P::Paranoid, false, false, "y",
       true, box("pat", false) + YES_LINE, {{"pat", "K1", true}}, true},
      {"verified pin with a peer that asks under standard shows the box", true, Pin::Verified, "K1", false,
       P::Standard, false, true, "y", true, box("pat", false) + YES_LINE, {{"pat", "K1", true}}, true},
      {"verified pin with --require-verify and --yes", true, Pin::Verified, "K1", true, P::Standard, true, false,
       "y", true, required(profile_reason) + box("pat", false) + YES_LINE, {{"pat", "K1", true}}, true},
      {"other key raises the changed alarm", true, Pin::Verified, "K2", true, P::Standard, false, false, "y", false,
       alarm_changed, {}, false, false, "quarntag identity alarm: @pat's identity key changed — aborted"},
      {"other key against an unverified pin is an alarm too", true, Pin::Unverified, "K2", false, P::Simple, false,
       false, "y", false, alarm_changed, {}, false, false,
       "quarntag identity alarm: @pat's identity key changed — aborted"},
      {"no key against a verified pin raises the missing alarm", true, Pin::Verified, std::nullopt, false,
       P::Standard, false, false, "y", false, alarm_missing, {}, false, false,
       "quarntag identity alarm: @pat presented no identity key although yours is verified — aborted"},
      {"no key and no pin is plain", true, Pin::None, std::nullopt, false, P::Standard, false, false, "y", true,
       box("pat", false) + YES_LINE, {}, true},
      {"no key and an unverified pin is plain", true, Pin::Unverified, std::nullopt, false, P::Standard, false, false,
       "", false, box("pat", false) + NO_LINE, {}, true},
      {"--yes with --require-verify asks", true, Pin::None, "K1", true, P::Standard, true, false, std::nullopt, false,
       required(profile_reason) + box("pat", true) + NO_LINE, {}, true},
      {"--yes under paranoid asks", false, Pin::None, std::nullopt, true, P::Paranoid, false, false, "y", true,
       required(profile_reason) + box(std::nullopt, false) + YES_LINE, {}, true},
      {"--yes with a peer that asks under standard", false, Pin::None, std::nullopt, true, P::Standard, false, true,
       "y", true, required(peer_reason) + box(std::nullopt, false) + YES_LINE, {}, true},
      {"--yes with a peer that asks under simple", false, Pin::None, std::nullopt, true, P::Simple, false, true, "n",
       false, required(peer_reason) + box(std::nullopt, false) + NO_LINE, {}, true},
      {"the peer's reason wins over the switch", false, Pin::None, std::nullopt, true, P::Standard, true, true, "y",
       true, required(peer_reason) + box(std::nullopt, false) + YES_LINE, {}, true},
  };
}

TEST_F(SasPrompt, VerdictTable) {
  for (const Case& c : verdict_cases()) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, not once per row, so each row has to clear the state
    // itself.
    reset();
    FakePins pins;
    // For Pin::None the map stays empty, so the lookup finds no pin, which is a different case
    // from finding an unverified one.
    if (c.pin != Pin::None) pins.pins["pat"] = TagPin{"K1", c.pin == Pin::Verified, 1, std::nullopt};
    pins.install();
    // The tag is set for the room-code rows as well. Their room code lacks the "t#" prefix, and
    // that alone must keep the tag out of the box and the pins untouched.
    set_sas_prompt_context("pat");

    SasRequest r;
    r.code = "12345678";
    r.receiving = true;
    r.room_code = c.person ? "t#0123456789abcdef" : "correct-horse-battery-staple-room";
    r.presented_key = c.key;
    r.peer_requires = c.peer_requires;
    r.security = SecurityOptions{c.profile, c.require_switch};
    auto transcript = std::make_shared<Transcript>();
    auto confirmed = run_awaitable(sas_verify_prompt(r, c.yes, scripted(transcript, c.answer)));
    // This checks that the prompt ended within its time bound; the answer itself is compared on
    // the next line. Dereferencing an empty result would be undefined, so the check has to stop
    // the test.
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(*confirmed, c.confirmed);
    EXPECT_EQ(transcript->written, c.stderr_text);
    EXPECT_EQ(transcript->reads, c.asked ? 1 : 0);
    EXPECT_EQ(pins.calls, c.pin_calls);
    if (!c.person) {
      // The empty list of calls would not reveal a mere read of the store, so the lookups are
      // checked separately.
      EXPECT_EQ(pins.lookups, 0);
    }
    EXPECT_EQ(sas_prompt_context().verified, c.context_verified);
    EXPECT_EQ(take_sas_prompt_text(), c.abort_reason);
  }
}

TEST_F(SasPrompt, PersonRoomWithoutContextIsPlain) {
  FakePins pins;
  pins.pins["pat"] = TagPin{"K1", true, 1, std::nullopt};
  pins.install();
  SasRequest r;
  r.code = "12345678";
  r.receiving = true;
  r.room_code = "t#abc";
  // This key differs from the verified pin, so with a known tag it would raise the alarm. Without
  // a context there is no tag to look up, and the plain box appears even though the room code
  // starts with "t#".
  r.presented_key = "K2";
  auto transcript = std::make_shared<Transcript>();
  auto confirmed = run_awaitable(sas_verify_prompt(r, false, scripted(transcript, "y")));
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(*confirmed);
  EXPECT_EQ(transcript->written, box(std::nullopt, false) + YES_LINE);
  EXPECT_EQ(pins.lookups, 0);
  EXPECT_TRUE(pins.calls.empty());
}

TEST_F(SasPrompt, BoxLinesAreExact) {
  SasRequest r;
  r.code = "87654321";
  r.receiving = false;
  // Covers the sending side and the relay note, which the box() helper leaves out because it is
  // fixed to a receiver without a relay.
  r.relayed = true;
  const std::vector<std::string> lines = split_lines(sas_box_text(r, "pat", true));
  const std::vector<std::string> expected = {
      "",
      "  ┌─ Verify the security code ──────────────────────────────",
      "  │  Security code (SAS):  87654321",
      "  │  You are sending (via a relay).",
      "  │  Peer: @pat",
      "  │  You have never verified @pat before. Confirming pins",
      "  │  their identity key, so later transfers with them verify",
      "  │  silently — and a CHANGED key will stop the transfer.",
      "  │  Compare this code with the other person OUT OF BAND",
      "  │  (a call or message). It must be IDENTICAL on both sides.",
      "  │  If the codes differ, someone is relaying your transfer",
      "  │  (man-in-the-middle) — answer 'n'.",
      "  └─────────────────────────────────────────────────────────",
      "  Do the codes match? [y/N] ",
  };
  EXPECT_EQ(lines, expected);
  // 30 rules after the title, 57 in the bottom line.
  EXPECT_EQ(code_points(lines[1]), code_points("  ┌─ Verify the security code ") + 30);
  // The 3 stands for two blanks and the corner. Index 12 is the bottom line because the leading
  // newline makes entry 0 empty and the question follows as entry 13.
  EXPECT_EQ(code_points(lines[12]), 3u + 57u);
}

TEST_F(SasPrompt, Answers) {
  // An answer is trimmed and its case ignored, then it must be exactly "y" or "yes". So "\tyes\r"
  // confirms, while "ye" and "yes please" do not. An empty line and end of input both refuse.
  const std::vector<std::pair<std::optional<std::string>, bool>> answers = {
      {"y", true},   {"Y", true},           {" yes ", true}, {"YES", true}, {"\tyes\r", true}, {"ye", false},
      {"yes please", false}, {"n", false}, {"", false},      {std::nullopt, false}};
  for (const auto& [answer, confirms] : answers) {
    SCOPED_TRACE(answer.value_or("<end of input>"));
    SasRequest r;
    r.code = "12345678";
    r.receiving = true;
    r.room_code = "some-room";
    auto transcript = std::make_shared<Transcript>();
    auto confirmed = run_awaitable(sas_verify_prompt(r, false, scripted(transcript, answer)));
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(*confirmed, confirms);
    EXPECT_TRUE(transcript->written.ends_with(confirms ? YES_LINE : NO_LINE));
  }
}

// Standard input replaced by `fd` for the life of the object.
class StdinFrom {
 public:
  // Descriptor 0 is duplicated before it is replaced, since the original could not be restored
  // otherwise. The caller keeps ownership of fd and closes it.
  explicit StdinFrom(int fd) : saved_(::dup(0)) {
    ::dup2(fd, 0);
    // End of input is remembered by both the C stream and std::cin. Without clearing them, a case
    // that hit the end would make the next read fail before it looked at the new descriptor.
    std::clearerr(stdin);
    std::cin.clear();
  }
  ~StdinFrom() {
    ::dup2(saved_, 0);
    ::close(saved_);
    std::clearerr(stdin);
    std::cin.clear();
  }
  // A copy would restore and close the same saved descriptor a second time.
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_;
};

// The product's reader with the writes kept.
std::optional<bool> prompt_on_stdin(std::shared_ptr<Transcript> transcript) {
  // Only the writer is swapped; the reader stays the real one on standard input, so line reading
  // and end-of-input handling are exercised too.
  PromptTerminal term = stdio_prompt_terminal();
  term.write = [transcript](std::string_view text) { transcript->written += text; };
  SasRequest r;
  r.code = "12345678";
  r.receiving = true;
  r.room_code = "some-room";
  return run_awaitable(sas_verify_prompt(r, false, term));
}

TEST_F(SasPrompt, AnswersThroughAPipe) {
  // The input "yes" has no newline and still confirms, because end of input closes the line. The
  // empty input reaches the end with nothing read and refuses.
  const std::vector<std::pair<std::string, bool>> inputs = {
      {"y\n", true}, {"Y\n", true}, {" yes \n", true}, {"YES\n", true}, {"yes", true},
      {"ye\n", false}, {"yes please\n", false}, {"n\n", false}, {"\n", false}, {"", false}};
  for (const auto& [input, confirms] : inputs) {
    SCOPED_TRACE(input);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The input is short enough for the pipe's buffer, so writing before anyone reads does not
    // block. The write end is closed straight after, or the reader would wait for the rest of the
    // unfinished "yes" line.
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    std::optional<bool> confirmed;
    auto transcript = std::make_shared<Transcript>();
    {
      // The inner scope puts standard input back before the pipe is closed and before an assertion
      // can leave the test.
      StdinFrom redirect(fds[0]);
      confirmed = prompt_on_stdin(transcript);
    }
    ::close(fds[0]);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(*confirmed, confirms);
    EXPECT_EQ(transcript->written, box(std::nullopt, false) + (confirms ? YES_LINE : NO_LINE));
  }
}

TEST_F(SasPrompt, AnswersThroughAPseudoTerminal) {
  const std::vector<std::pair<std::string, bool>> inputs = {
      {"y\n", true}, {" yes \n", true}, {"YES\n", true}, {"yes please\n", false}, {"n\n", false}, {"\n", false},
      {"\x04", false}};  // ^D at the start of a line: end of input
  for (const auto& [input, confirms] : inputs) {
    SCOPED_TRACE(input);
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // Access must be granted and the pair unlocked before the other side can be opened by name.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // The terminal holds the typed line until the prompt reads it. The master stays open until the
    // prompt is done, because closing it would hang up the other side; end of input comes from the
    // ^D byte instead of a close as with the pipe.
    ASSERT_EQ(::write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    std::optional<bool> confirmed;
    auto transcript = std::make_shared<Transcript>();
    {
      StdinFrom redirect(slave);
      confirmed = prompt_on_stdin(transcript);
    }
    ::close(slave);
    ::close(master);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(*confirmed, confirms);
    EXPECT_TRUE(transcript->written.ends_with(confirms ? YES_LINE : NO_LINE));
  }
}

TEST_F(SasPrompt, TheTerminalQuestionAnswersTheJobsConfirmation) {
  // A room code under the standard profile never asks; paranoid asks, and --yes does not help.
  const SasHandler ask = terminal_sas_handler(true);
  // The namespace is needed because the plain name SasPrompt means the test fixture here.
  quarn::SasPrompt p;
  p.sas = "12345678";
  p.room_code = "hook-room-0123456789abcdefgh";
  p.peer_fingerprint = "aa";
  p.role = SAS_ROLE_RECEIVER;
  auto plain = run_awaitable(job_sas_step(ask, SecurityOptions{})(p));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(*plain);

  // The job's level, not the process's (left standard), makes the comparison compulsory.
  p.peer_fingerprint = "bb";
  int fds[2];
  // Nothing is written and the write end is closed at once, so a question meets end of input and
  // is refused. The handler was built with --yes, so a false result shows that the question was
  // really put.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  ::testing::internal::CaptureStderr();
  std::optional<bool> asked;
  {
    StdinFrom redirect(fds[0]);
    asked = run_awaitable(job_sas_step(ask, SecurityOptions{SecurityProfile::Paranoid, false})(p));
  }
  // The capture is ended before the assertions, since a failing ASSERT would leave the test with
  // standard error still captured.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::close(fds[0]);
  ASSERT_TRUE(asked);
  EXPECT_FALSE(*asked);
  // Only the start and the end are compared: the required line opens the output and the refusal
  // closes it, with the box in between.
  EXPECT_TRUE(err.starts_with(required("this side's security profile requires verification"))) << err;
  EXPECT_TRUE(err.ends_with(NO_LINE)) << err;
}

TEST(IdentityAlarm, ChangedText) {
  const std::string text = tag_identity_alarm("pat", true);
  const std::vector<std::string> lines = split_lines(text);
  const std::vector<std::string> expected = {
      "",
      "  ┌─ quarntag identity alarm ────────────────────────────",
      "  │  @pat's identity key CHANGED since you verified it.",
      "  │  Either they reset their key (new device, wiped keyring),",
      "  │  or someone is impersonating them.",
      "  │  The transfer was ABORTED. Nothing was sent or saved.",
      "  │  Confirm out of band that it really was them, then run:",
      "  │      quarn tag pins forget @pat",
      "  │  and try again — the next session pins the new key.",
      "  └──────────────────────────────────────────────────────────",
  };
  EXPECT_EQ(lines, expected);
  // The caller adds the final newline. It also matters for the width check below: a trailing
  // newline would make the last entry empty instead of the bottom line.
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(code_points(lines[1]), 57u);
  EXPECT_EQ(code_points(lines.back()), 61u);
}

TEST(IdentityAlarm, VanishedDiffersOnlyInItsThreeLines) {
  const std::vector<std::string> changed = split_lines(tag_identity_alarm("pat", true));
  const std::vector<std::string> vanished = split_lines(tag_identity_alarm("pat", false));
  // The loop below indexes both lists with one counter, so a difference in length has to stop the
  // test here.
  ASSERT_EQ(changed.size(), vanished.size());
  EXPECT_EQ(vanished[2], "  │  @pat presented NO identity key, but you hold a VERIFIED");
  EXPECT_EQ(vanished[3], "  │  pin for them. A key that vanishes is as loud as one that");
  EXPECT_EQ(vanished[4], "  │  changes: it is what a tampering hub would look like.");
  for (std::size_t i = 0; i < changed.size(); ++i)
    if (i < 2 || i > 4) {
      EXPECT_EQ(changed[i], vanished[i]) << i;
    }
  // Starts at 1 because entry 0 is the empty line before the box.
  for (std::size_t i = 1; i < vanished.size(); ++i) EXPECT_TRUE(vanished[i].starts_with("  ")) << i;
}

TEST(TagServices, DirectoryErrorsAreWordedForTheUser) {
  EXPECT_EQ(tag_directory_missing({TagClientError::Kind::NotSignedIn, "401"}), "not signed in — run `quarn login` first");
  EXPECT_EQ(tag_directory_missing({TagClientError::Kind::NoDirectory, "404"}),
            "this signaling server has no quarntag directory (self-hosted without it, or an older build)");
  EXPECT_EQ(tag_directory_missing({TagClientError::Kind::Other, "bad\x1b[2Jgateway"}), "bad\\u{1b}[2Jgateway");
}

}  // namespace
}  // namespace quarn::cli
