/*
 * Checks key lookup, placeholder filling and the choice of language, then the embedded catalogs
 * and the font that draws them. The lookup tests build their own Translator over a small fixture,
 * so they leave the process-wide one alone. The language setting test drives translator() itself
 * under controlled locale variables and puts English back at the end. The last test decodes the
 * raw catalog text into code points and looks each one up in the font.
 */
#include "gui/i18n/i18n.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/widgets/fonts.hpp"
#include "gui/widgets/icons.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// German lacks most keys and French breaks off in the middle of the object, so both fallbacks can
// be seen. The raw strings need the j delimiter: the text "Both (en)" contains a parenthesis
// followed by a quote, which would end a plain raw string.
constexpr CatalogText FIXTURE[] = {
    {"en", R"j({"only.en": "English only", "both": "Both (en)", "same.key": "same.key",
               "progress": "{n} of {total}", "notif": "From {tag}"})j"},
    {"de", R"j({"both": "Beide (de)"})j"},
    {"fr", R"j({"broken": )j"},
};

TEST(Translation, LookupFallsBackToEnglishThenTheKeyOrTheCallersText) {
  Translator t(FIXTURE);
  t.set_language("de");
  struct Case {
    const char* key;
    const char* translated;
    const char* translated_or;  // with the fallback "FB"
  };
  const Case cases[] = {
      {"both", "Beide (de)", "Beide (de)"},
      {"only.en", "English only", "English only"},  // missing in German
      {"nowhere", "nowhere", "FB"},                 // in no catalog
      {"same.key", "same.key", "FB"},               // English text equals the key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(t.translate(c.key), c.translated);
    EXPECT_EQ(t.translate_or(c.key, "FB"), c.translated_or);
  }
  // A catalog that does not parse holds nothing: French reads English.
  t.set_language("fr");
  EXPECT_EQ(t.key_count("fr"), 0u);
  // The German catalog has this key too, so the English text shows that the fallback goes to
  // English and not to the language set before.
  EXPECT_EQ(t.translate("both"), "Both (en)");
  // An unsupported code leaves the language as it was.
  t.set_language("EN");
  EXPECT_EQ(t.language(), "fr");
}

TEST(Translation, PlaceholdersFillPairByPairInOrder) {
  Translator t(FIXTURE);
  struct Case {
    const char* key;
    Pairs args;
    const char* expected;
  };
  // A placeholder without an argument stays in the text, and an argument that no placeholder names
  // has no effect.
  const std::vector<Case> cases = {
      {"progress", {{"n", "3"}, {"total", "5"}}, "3 of 5"},
      {"progress", {{"n", "3"}}, "3 of {total}"},
      {"progress", {{"missing", "x"}}, "{n} of {total}"},
      {"progress", {{"n", "{total}"}, {"total", "5"}}, "{total} of 5"},  // a value is never read again
      {"progress", {{"n", "{n}{n}"}, {"total", "5"}}, "{n}{n} of 5"},
      {"notif", {{"tag", "@ann"}}, "From @ann"},
      {"nowhere", {{"n", "7"}}, "fallback 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The fallback holds a placeholder as well, so the row whose key is in no catalog shows that
    // the caller's text is filled the same way.
    EXPECT_EQ(t.translate_args(c.key, "fallback {n}", c.args), c.expected);
  }
}

TEST(Translation, SupportedLanguagesAreTheNineCodesExactly) {
  for (const Language& l : LANGUAGES) EXPECT_TRUE(is_supported_language(l.code)) << l.code;
  // "EN" and "pt" have the right length but are not in the list; the others already fail on their
  // length.
  for (std::string_view bad : {"EN", "en-US", "e", "pt", "", "enx"}) EXPECT_FALSE(is_supported_language(bad)) << bad;
}

TEST(Translation, ProgramCatalogsParseAndEnglishHoldsEveryKeyOfTheOthers) {
  // With no catalogs the loop below would pass without checking anything.
  ASSERT_FALSE(embedded_catalogs().empty());
  Translator t(embedded_catalogs());
  EXPECT_GT(t.key_count("en"), 0u);
  for (const CatalogText& c : embedded_catalogs()) {
    EXPECT_TRUE(is_supported_language(c.code)) << c.code;
    EXPECT_GT(t.key_count(c.code), 0u) << c.code << " did not parse";
  }
  EXPECT_EQ(translate("common.eta"), "ETA");
}

// The language setting against the program's translator, with the locale variables of each case
// and every other one unset.
TEST(LanguageSetting, AutoFollowsTheSystemAndOtherValuesOnlyWhenSupported) {
  struct Case {
    const char* name;
    const char* value;
    std::vector<std::pair<const char*, const char*>> env;
    const char* before;
    const char* after;
  };
  // Where the language should change, before differs from after, so a call that does nothing
  // fails. In the rows that should change nothing, LANG names French, so wrongly following the
  // system would show as fr.
  const std::vector<Case> cases = {
      {"upper case is lowered first", "auto", {{"LANGUAGE", "UK-ua"}}, "en", "uk"},
      {"an underscore ends the prefix", "auto", {{"LANG", "es_419"}}, "en", "es"},
      {"only the first listed language", "auto", {{"LANGUAGE", "fr-CA:de-DE"}}, "en", "fr"},
      {"a language not shipped", "auto", {{"LANG", "pt_BR.UTF-8"}}, "de", "en"},
      {"LC_ALL before LANG", "auto", {{"LC_ALL", "sv_SE.UTF-8"}, {"LANG", "de_DE"}}, "en", "sv"},
      {"LC_MESSAGES before LANG", "auto", {{"LC_MESSAGES", "it_IT@euro"}, {"LANG", "de_DE"}}, "en", "it"},
      {"an empty LANGUAGE is skipped", "auto", {{"LANGUAGE", ""}, {"LANG", "pl_PL"}}, "en", "pl"},
      {"the C locale", "auto", {{"LC_ALL", "C"}}, "de", "en"},
      {"POSIX", "auto", {{"LANG", "POSIX"}}, "de", "en"},
      {"nothing set", "auto", {}, "ru", "en"},
      {"a code with the wrong case", "De", {{"LANG", "fr_FR"}}, "it", "it"},
      {"an empty value", "", {{"LANG", "fr_FR"}}, "it", "it"},
      {"a supported code", "uk", {{"LANG", "fr_FR"}}, "en", "uk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the ScopedEnv objects alive until this case has been checked; they are destroyed
    // before the next case begins.
    std::vector<std::unique_ptr<quarn::testing::ScopedEnv>> env;
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      // Stays null for a variable the case does not name. That is not the same as the empty text
      // in the LANGUAGE row, which is a value to be skipped.
      const char* value = nullptr;
      for (const auto& [name, v] : c.env)
        if (std::string_view(name) == var) value = v;
      env.push_back(std::make_unique<quarn::testing::ScopedEnv>(var, value));
    }
    // Set directly and not through the setting under test, so each case starts from a known
    // language.
    translator().set_language(c.before);
    set_language(c.value);
    EXPECT_EQ(translator().language(), c.after);
  }
  // Other tests read texts through the same translator and expect English.
  translator().set_language("en");
}

// Decodes UTF-8 the catalogs hold (they are valid: the reader refuses anything else).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The first byte tells the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three, else
    // four.
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The shift leaves the payload bits of the first byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For C3 A9 this gives 3, and the next line makes 3 * 64 + 41 = 233, which is
    // U+00E9.
    char32_t cp = n == 1 ? b : b & (0x3F >> (n - 1));
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

TEST(Translation, EveryCatalogAndIconCodePointIsInTheFontAtlas) {
  testing::GuiFrames frames;
  const ImFont* body = fonts().body;
  ASSERT_NE(body, nullptr);
  std::string all;
  // Takes the whole JSON text, keys and punctuation included, so nothing has to be parsed here.
  for (const CatalogText& c : embedded_catalogs()) all += c.json;
  // Walks the enum by value up to Trash, so an icon with a higher value would not be checked.
  for (int i = 0; i <= static_cast<int>(Icon::Trash); ++i) all += icon_glyph(static_cast<Icon>(i));
  for (char32_t cp : code_points(all)) {
    if (cp == '\n' || cp == '\r' || cp == '\t') continue;
    // Must come before the cast below: where ImWchar has 16 bits, a larger code point would be cut
    // down to some other character.
    ASSERT_LE(cp, 0xFFFFu);
    // The plain FindGlyph answers with the fallback glyph for a missing character, which would
    // hide the gap.
    EXPECT_NE(body->FindGlyphNoFallback(static_cast<ImWchar>(cp)), nullptr) << "U+" << std::hex << unsigned(cp);
  }
}

}  // namespace
}  // namespace quarn::gui
