// The portal dialog's pure texts: the form check, gigabyte texts both ways, a form filled from a
// stored portal, the create and save bodies, and the invitation mail link.

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "cloud/files.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/requests/portal_form.hpp"

namespace quarn::gui {
namespace {

// The count is in units, not bytes: a two-byte UTF-8 letter repeated 100 times gives 200 bytes.
std::string form_repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Flattens the three outcomes of parse_gigabytes into one string, so a table row needs a single
// expected column: "blank", "invalid" or the byte count in decimal.
std::string gb_shown(const GbParse& p) {
  if (std::holds_alternative<GbBlank>(p)) return "blank";
  if (std::holds_alternative<GbInvalid>(p)) return "invalid";
  return std::to_string(std::get<std::uint64_t>(p));
}

// The stored side of every comparison in the form and save-body tests. The blanks around the
// message and the daily limit too small to show are deliberate: they let a test tell an untouched
// field from an edited one. Changing a value here shifts the expectations of those tests.
records::Portal form_stored_portal() {
  records::Portal p;
  p.token = "tok";
  p.url = "https://hub.example/p/tok";
  p.name = "Holiday photos";
  p.message = "  Thanks!  ";
  p.dest_path = "Requests/Holiday";
  p.require_email = true;
  p.has_password = true;
  p.max_package_bytes = 1073741824;  // 1 GiB
  p.max_daily_bytes = 1048576;       // 1 MiB shows as "0"
  p.notify_emails = "a@example.com";
  return p;
}

class PortalForm : public ::testing::Test {
 protected:
  // The form check and the mail link return translated text and the tests compare it with English
  // sentences, so the language is fixed before each test.
  void SetUp() override { set_language("en"); }
};

// One gigabyte counts as 1073741824 bytes, so "0,5" gives 536870912 and "1e3" a thousand times the
// unit. Comma and point are both decimal marks, which is why "1,000.5" with one of each is invalid
// rather than a thousand and a half. A product too large for 64 bits stops at the highest value,
// as "1e30" shows. "1e-12" is above zero and so accepted, though it comes to about 0.001 bytes and
// ends as 0.
TEST_F(PortalForm, GigabyteTextsParseWithCommaOrPointAndOnlyAboveZero) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"", "blank"},
      {"   ", "blank"},
      {"0,5", "536870912"},
      {"0.5", "536870912"},
      {" 1 ", "1073741824"},
      {"1e3", "1073741824000"},
      {"0", "invalid"},
      {"-1", "invalid"},
      {"abc", "invalid"},
      {"1,000.5", "invalid"},
      {"inf", "invalid"},
      {"nan", "invalid"},
      {"1 5", "invalid"},
      {"1e30", "18446744073709551615"},
      {"1e-12", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(gb_shown(parse_gigabytes(c.text)), c.want) << c.text;
}

// No limit (0 bytes) gives an empty field, while a limit too small for the shown digits gives "0":
// 1048576 / 1073741824 is about 0.00098. The two must stay apart, because an empty field means no
// limit.
TEST_F(PortalForm, GigabyteFormatDropsTrailingZerosAndShowsZeroForTinyLimits) {
  struct Case {
    std::uint64_t bytes;
    const char* want;
  };
  const Case cases[] = {
      {0, ""}, {1073741824, "1"}, {1610612736, "1.5"}, {10737418240, "10"}, {1048576, "0"}, {1342177280, "1.25"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_gigabytes(c.bytes), c.want) << c.bytes;
}

TEST_F(PortalForm, TheFormCheckGivesTheFirstFailingStepCountingCharacters) {
  const std::string cyrillic_100 = form_repeat("\xD0\x96", 100);  // 100 letters, 200 bytes
  struct Case {
    const char* what;
    std::string name, message, recipients, max_gb, daily_gb;
    std::optional<std::string> want;
  };
  // The name is trimmed before it is counted, so 100 letters with blanks around them pass. The
  // message is counted with its blanks: 999 letters and two spaces make 1001 and fail. The last
  // row has three faults at once and pins that the name is reported first.
  const Case cases[] = {
      {"a name of spaces", "   ", "", "", "", "", "Give the portal a name."},
      {"100 characters with spaces around", "  " + form_repeat("a", 100) + "  ", "", "", "", "", std::nullopt},
      {"101 characters", form_repeat("a", 101), "", "", "", "", "Name: at most 100 characters"},
      {"100 Cyrillic letters", cyrillic_100, "", "", "", "", std::nullopt},
      {"message of 1000", "n", form_repeat("m", 1000), "", "", "", std::nullopt},
      {"message of 999 and two trailing spaces", "n", form_repeat("m", 999) + "  ", "", "", "",
       "Message: at most 1000 characters"},
      {"recipients of 1001", "n", "", form_repeat("r", 1001), "", "", "Recipients: at most 1000 characters"},
      {"a bad size", "n", "", "", "abc", "", "Enter a number of gigabytes, or leave the field blank for the default."},
      {"a bad daily cap", "n", "", "", "2", "0", "Enter a number of gigabytes, or leave the field blank for the default."},
      {"the name comes first", "", form_repeat("m", 1001), "", "abc", "", "Give the portal a name."},
  };
  for (const Case& c : cases) {
    // A fresh form for each row, so no text carries over from the row before.
    PortalDialog form = new_portal_form();
    form.name = c.name;
    form.message = c.message;
    form.recipients = c.recipients;
    form.max_package_gb = c.max_gb;
    form.daily_cap_gb = c.daily_gb;
    EXPECT_EQ(validate_request_form(form), c.want) << c.what;
  }
}

TEST_F(PortalForm, AFormFromAStoredPortalKeepsItsTextsAndOpensAtKeepCurrent) {
  const PortalDialog form = form_from_portal(form_stored_portal());
  ASSERT_NE(form.edited(), nullptr);
  // The form carries the whole stored record, which update_patch later needs to find out what
  // changed.
  EXPECT_EQ(*form.edited(), form_stored_portal());
  EXPECT_EQ(form.name, "Holiday photos");
  // The blanks stay in the field; trimming happens only when a body is built or compared.
  EXPECT_EQ(form.message, "  Thanks!  ");
  EXPECT_EQ(form.dest_path, "Requests/Holiday");
  EXPECT_EQ(form.recipients, "a@example.com");
  // The password field opens empty although the portal has one, so blank has to mean "unchanged"
  // when saving.
  EXPECT_EQ(form.password, "");
  EXPECT_FALSE(form.clear_password);
  EXPECT_EQ(form.max_package_gb, "1");
  EXPECT_EQ(form.daily_cap_gb, "0");
  EXPECT_TRUE(form.require_email);
  EXPECT_EQ(form.expiry, 0u);
  EXPECT_EQ(expiry_label_key(0, true), "cloud.keep_current");
  EXPECT_FALSE(form.saving);
  EXPECT_FALSE(form.form_error);
}

// The edit list has "keep current" in front, which moves the other choices down by one: index 1 is
// 7 days (604800 s) for a new portal but "never" for an edited one. A new portal that never
// expires sends nothing, whereas an edited one sends 0, since leaving the value out keeps the
// stored expiry. Past the end (4 when new, 9 when editing) the label is that of the last choice
// but no value is sent.
TEST_F(PortalForm, ExpiryChoicesByModeAndAnIndexPastTheListSendsNothing) {
  struct Case {
    std::uint32_t index;
    bool editing;
    std::optional<std::uint64_t> secs;
    std::string_view label;
  };
  const Case cases[] = {
      {0, false, std::nullopt, "cloud.expiry_never"}, {1, false, 604800, "cloud.expiry_7d"},
      {2, false, 2592000, "cloud.expiry_30d"},        {3, false, 7776000, "request.expiry_90d"},
      {4, false, std::nullopt, "request.expiry_90d"}, {0, true, std::nullopt, "cloud.keep_current"},
      {1, true, 0, "cloud.expiry_never"},             {2, true, 604800, "cloud.expiry_7d"},
      {3, true, 2592000, "cloud.expiry_30d"},         {4, true, 7776000, "request.expiry_90d"},
      {9, true, std::nullopt, "request.expiry_90d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expiry_secs(c.index, c.editing), c.secs) << c.index << " " << c.editing;
    EXPECT_EQ(expiry_label_key(c.index, c.editing), c.label) << c.index << " " << c.editing;
  }
}

// Names, paths, messages and recipients are trimmed. A password is sent exactly as typed, unless
// it is nothing but blanks, which counts as none. The e-mail flag is written even when false.
TEST_F(PortalForm, CreateBodiesLeaveOutWhatIsBlankAndKeepTheOrder) {
  PortalDialog name_only = new_portal_form();
  name_only.name = " x ";
  name_only.require_email = false;
  name_only.password = "   ";
  EXPECT_EQ(cloud::encode_portal_patch(create_body(name_only)), R"({"name":"x","requireEmail":false})");

  // The e-mail flag is not set here, so the true in the expected body is the default of a new
  // form. Expiry 2 is the new-portal list's 30 days, 2592000 s.
  PortalDialog full = new_portal_form();
  full.name = "Photos";
  full.dest_path = " Requests/Photos ";
  full.message = " Hello ";
  full.password = " a b ";
  full.max_package_gb = "0,5";
  full.daily_cap_gb = "2";
  full.recipients = " me@example.com ";
  full.expiry = 2;
  EXPECT_EQ(cloud::encode_portal_patch(create_body(full)),
            R"({"name":"Photos","destPath":"Requests/Photos","message":"Hello","requireEmail":true,)"
            R"("password":" a b ","maxPackageBytes":536870912,"maxDailyBytes":2147483648,)"
            R"("notifyEmails":"me@example.com","expiresSecs":2592000})");
}

// Each row makes one edit to the form of the same stored portal and expects only that field in the
// body, or no patch at all. Emptying a field differs by field: message and recipients send "", a
// limit sends 0, but a blank destination or password sends nothing. Removing the password sends ""
// and wins over a typed one. The daily limit " 0 " counts as untouched because it matches the text
// shown for 1 MiB, although parse_gigabytes calls "0" invalid.
TEST_F(PortalForm, SaveBodiesHoldOnlyWhatDiffers) {
  struct Case {
    const char* what;
    std::function<void(PortalDialog&)> edit;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no change", [](PortalDialog&) {}, std::nullopt},
      {"untouched texts with blanks around", [](PortalDialog& f) { f.message = "Thanks!"; }, std::nullopt},
      {"a new name", [](PortalDialog& f) { f.name = " Trip "; }, R"({"name":"Trip"})"},
      {"a blank destination", [](PortalDialog& f) { f.dest_path = "  "; }, std::nullopt},
      {"a new destination", [](PortalDialog& f) { f.dest_path = "Other"; }, R"({"destPath":"Other"})"},
      {"a cleared message", [](PortalDialog& f) { f.message = "  "; }, R"({"message":""})"},
      {"require e-mail off", [](PortalDialog& f) { f.require_email = false; }, R"({"requireEmail":false})"},
      {"a password with its spaces", [](PortalDialog& f) { f.password = " a b "; }, R"({"password":" a b "})"},
      {"a password of blanks", [](PortalDialog& f) { f.password = "  "; }, std::nullopt},
      {"remove the password", [](PortalDialog& f) { f.clear_password = true; f.password = "x"; }, R"({"password":""})"},
      {"an emptied limit", [](PortalDialog& f) { f.max_package_gb = ""; }, R"({"maxPackageBytes":0})"},
      {"a new limit", [](PortalDialog& f) { f.max_package_gb = "2"; }, R"({"maxPackageBytes":2147483648})"},
      {"the tiny limit left as 0", [](PortalDialog& f) { f.daily_cap_gb = " 0 "; }, std::nullopt},
      {"new recipients", [](PortalDialog& f) { f.recipients = ""; }, R"({"notifyEmails":""})"},
      {"never", [](PortalDialog& f) { f.expiry = 1; }, R"({"expiresSecs":0})"},
      {"in 90 days", [](PortalDialog& f) { f.expiry = 4; }, R"({"expiresSecs":7776000})"},
      {"an index past the list", [](PortalDialog& f) { f.expiry = 7; }, std::nullopt},
      {"several in order", [](PortalDialog& f) { f.expiry = 2; f.name = "N"; f.require_email = false; },
       R"({"name":"N","requireEmail":false,"expiresSecs":604800})"},
  };
  for (const Case& c : cases) {
    PortalDialog form = form_from_portal(form_stored_portal());
    c.edit(form);
    const std::optional<cloud::PortalPatch> patch = update_patch(form);
    // An absent patch stays distinct from an encoded one, so a row expecting nothing would fail on
    // an empty JSON object.
    EXPECT_EQ(patch ? std::optional(cloud::encode_portal_patch(*patch)) : std::nullopt, c.want) << c.what;
  }
  EXPECT_FALSE(update_patch(new_portal_form()));  // no portal to compare with

  // A portal without limits shows empty fields, which count as unchanged.
  records::Portal unlimited = form_stored_portal();
  unlimited.max_package_bytes = unlimited.max_daily_bytes = 0;
  EXPECT_FALSE(update_patch(form_from_portal(unlimited)));
}

// Spaces become %20, not a plus sign. A message is trimmed and set before the upload line with an
// empty line between them (%0A%0A); without one the body starts at the upload line.
TEST_F(PortalForm, TheMailLinkEncodesSubjectAndBodyAndPrependsTheMessage) {
  records::Portal p;
  p.name = "Trip";
  p.url = "https://hub.example/p/a b";
  EXPECT_EQ(request_mail_link(p),
            "mailto:?subject=Please%20send%20me%20files%3A%20Trip"
            "&body=Upload%20here%3A%20https%3A%2F%2Fhub.example%2Fp%2Fa%20b");

  p.message = "  Hi there!\n ";
  EXPECT_EQ(request_mail_link(p),
            "mailto:?subject=Please%20send%20me%20files%3A%20Trip"
            "&body=Hi%20there%21%0A%0AUpload%20here%3A%20https%3A%2F%2Fhub.example%2Fp%2Fa%20b");

  // An empty name leaves the subject ending in the encoded colon and space.
  p.name = "";
  p.message = "";
  EXPECT_TRUE(request_mail_link(p).starts_with("mailto:?subject=Please%20send%20me%20files%3A%20&body="));
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows. Each UTF-8 byte is encoded separately, while ~ _ . - stay as they are.
  p.name = "Gr\xC3\xBC\xC3\x9F" "e~_.-";
  EXPECT_TRUE(request_mail_link(p).starts_with("mailto:?subject=Please%20send%20me%20files%3A%20Gr%C3%BC%C3%9Fe~_.-&"));
}

}  // namespace
}  // namespace quarn::gui
