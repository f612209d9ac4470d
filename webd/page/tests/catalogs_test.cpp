#include "webd/page/catalogs.hpp"

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/text.hpp"

namespace quarn::webd {
namespace {

using Catalog = std::map<std::string, std::string>;

// Texts that are the same word in a language as in English (names, loanwords); anything else left
// equal to English is an untranslated text.
const std::set<std::pair<std::string, std::string>> SAME_AS_ENGLISH = [] {
  const std::pair<const char*, std::vector<const char*>> rows[] = {
      {"path.https", {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}},
      {"cloud.title", {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}},  // the product's name
      {"s3.speedtest_result", {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}},  // arrows and figures
      {"s3.parallel", {"de"}},
      {"common.max", {"fr", "sv"}},
      {"nav.cloud", {"de", "fr", "it"}},
      {"nav.start", {"de", "pl", "sv"}},
      {"nav.speedtest", {"de"}},
      {"nav.contacts", {"fr"}},
      {"speedtest.tab_hardware", {"de", "es", "it"}},
      {"speedtest.client", {"de", "fr", "it"}},
      {"speedtest.download", {"de", "it"}},
      {"speedtest.host", {"de", "it", "pl"}},
      {"speedtest.rtt", {"de", "es", "fr", "it", "pl", "sv"}},
      {"speedtest.server", {"de", "it", "sv"}},
      {"speedtest.transport", {"fr", "pl", "sv"}},
      {"speedtest.upload", {"de", "it"}},
      {"speedtest.when", {"fr"}},
      {"start.tips_title", {"sv"}},
      {"security.simple", {"fr"}},
      {"security.standard", {"de", "fr", "it", "sv"}},
      {"security.paranoid", {"de", "sv"}},
      {"client.pause", {"de", "fr"}},
      {"form.code", {"de", "fr"}},
      {"nav.route_internet", {"de", "es", "fr", "it", "pl", "sv"}},
      {"tabs.lan", {"de", "es", "fr", "it", "pl", "ru", "sv", "uk"}},
      {"settings.about_version", {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}},  // the program's name
      {"settings.sec_branding", {"de", "it", "pl"}},
      {"settings.sec_general", {"es"}},
      {"settings.privacy", {"it"}},
      {"settings.account", {"it"}},
      {"firewall.modal_title", {"it"}},  // Windows's own Italian name for it
      {"tag.settings_group", {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}},  // the tag service's name
      {"settings.transport", {"de", "fr", "pl", "sv"}},
      {"settings.storage_mb", {"es"}},
      {"settings.storage_gb", {"es"}},
      {"settings.storage_mib", {"es"}},
      // Protocol names and the path's dash read the same everywhere.
      {"statusbar.net_lan", {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}},
      {"statusbar.net_quic", {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}},
      {"statusbar.net_https", {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}},
      {"statusbar.net_idle", {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}},
      {"statusbar.net_relay", {"it"}},
      {"status.error", {"es"}},
      {"status.sas_short", {"de", "es", "it", "pl", "ru", "sv", "uk"}},  // the security code's abbreviation
      {"status.via_relay", {"it"}},
      {"request.notif_body_one", {"it"}},  // "file" is Italian too
      {"contacts.search_hint", {"de"}},
      {"cloud.plan_line", {"es", "pl", "sv"}},
      {"cloud.done_speed2", {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}},  // a message and a rate, no words
      {"cloud.protocol_line", {"pl", "sv"}},  // "Transport" in both
      {"s3.autotune_result", {"de"}},  // "parallel" is German too
      {"common.ok", {"de", "fr", "it", "pl", "sv", "uk", "ru"}},
      {"web.fw_title", {"de", "it"}},
      {"web.st_server", {"de", "it", "sv"}},
      {"share.no", {"es", "it"}},
      {"cloud.actions", {"fr"}},
      {"cloud.chooser_where", {"pl"}},
      {"s3.column_name", {"de"}},
      {"s3.column_actions", {"fr"}},
      {"s3.download_folder", {"pl"}},  // "Folder" in Polish too
      // The cloud page's protocol names, and two column titles that are the same word.
      {"cloud.http_http1", {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}},
      {"cloud.quic_toggle", {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}},
      {"cloud.column_name", {"de"}},
      {"cloud.column_actions", {"fr"}},
      {"request.field_name", {"de"}},
      {"request.field_message", {"fr"}},
      {"request.field_password", {"it"}},
      {"cloud.optional", {"de"}},
      // The connection editor's labels that are the same word, and its example address.
      {"s3.name", {"de"}},
      {"s3.provider", {"it"}},
      {"s3.endpoint", {"es", "it"}},
      {"s3.endpoint_hint", {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}},
      {"s3.region", {"de", "pl", "sv"}},
      {"s3.prefix", {"sv"}},
      {"s3.options", {"fr"}},
      // The requests page's column titles that are the same word.
      {"request.col_name", {"de"}},
      {"request.pkg_col_tag", {"de"}},
      {"request.pkg_col_status", {"de", "sv"}},
      // Presence words and the share form's labels that are the same word.
      {"chat.online", {"de", "it", "pl", "sv"}},
      {"chat.offline", {"de", "it", "pl", "sv"}},
      {"cloud.access_password", {"it"}},
      {"cloud.share_password", {"it"}},
      {"cloud.column_downloads", {"de"}},
      {"cloud.share_message", {"fr"}},
      // The People view's chat heading and message field, the same word.
      {"people.chat", {"de", "es", "it"}},
      {"people.message", {"fr"}},
      // The branding section's "Logo" and "Zoom", the same word in these languages.
      {"brand.logo", {"de", "fr", "it", "pl"}},
      {"brand.zoom", {"de", "es", "fr", "it", "sv"}},
      // A handle's written form, and the cloud speed test's words that are German or Italian too.
      {"chat.add_placeholder", {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}},
      {"cloud.speedtest_head", {"de"}},
      {"cloud.st_download", {"de", "it"}},
      {"cloud.st_upload", {"de"}},
      // A transfer's byte counts, which only numbers and units fill.
      {"s3.progress_frac", {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}},
  };
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& [key, codes] : rows)
    for (const char* code : codes) out.emplace(code, key);
  return out;
}();

std::multiset<std::string> placeholders(const std::string& text) {
  static const std::regex name(R"(\{[A-Za-z_][A-Za-z0-9_]*\})");
  std::multiset<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) out.insert(it->str());
  return out;
}

// The catalog as a map; fails the test when it is not valid UTF-8, repeats a key or holds a non-string.
Catalog read_catalog(std::string_view code) {
  const EmbeddedAsset* asset = find_catalog(code);
  if (!asset) {
    ADD_FAILURE() << code << ": no catalog";
    return {};
  }
  EXPECT_EQ(asset->content_type, "application/json") << code;
  EXPECT_TRUE(is_valid_utf8(asset->bytes)) << code;
  auto parsed = json::parse(asset->bytes);  // a repeated key is a parse error
  if (!parsed || !parsed->as_object()) {
    ADD_FAILURE() << code << ": " << (parsed ? "not an object" : parsed.error().message);
    return {};
  }
  Catalog out;
  for (const json::Member& m : *parsed->as_object()) {
    const std::string* text = m.value.as_string();
    EXPECT_NE(text, nullptr) << code << ": " << m.key << " is not a string";
    if (text) out.emplace(m.key, *text);
  }
  return out;
}

TEST(Catalogs, EveryLanguageHasEnglishKeysAndPlaceholdersTranslated) {
  EXPECT_EQ(webd_catalogs().size(), CATALOG_CODES.size());
  const Catalog en = read_catalog("en");
  ASSERT_FALSE(en.empty());
  for (std::string_view code : CATALOG_CODES) {
    if (code == "en") continue;
    SCOPED_TRACE(std::string(code));
    const Catalog other = read_catalog(code);
    for (const auto& [key, text] : en) {
      auto it = other.find(key);
      if (it == other.end()) {
        ADD_FAILURE() << "missing " << key;
        continue;
      }
      EXPECT_EQ(placeholders(it->second), placeholders(text)) << key;
      if (it->second == text) {
        EXPECT_TRUE(SAME_AS_ENGLISH.contains({std::string(code), key})) << key << " is left in English";
      }
    }
    for (const auto& [key, text] : other) EXPECT_TRUE(en.contains(key)) << key << " is not an English key";
  }
}

TEST(Catalogs, OnlyTheNineCodesExactlyFindACatalog) {
  for (std::string_view code : CATALOG_CODES) EXPECT_NE(find_catalog(code), nullptr) << code;
  for (std::string_view bad : {"EN", "pt", "en-US", "", "en.json", "../en", "e", "enx"})
    EXPECT_EQ(find_catalog(bad), nullptr) << bad;
}

}  // namespace
}  // namespace quarn::webd
