/*
 * The free functions forward to one process-wide Translator, which is built over the embedded
 * catalogs. A lookup copies the current language under a shared lock, tries that catalog, then the
 * English one, and otherwise hands the key back. The parsed map does not change after call_once
 * has filled it, so lookups search it without a lock and only the language needs one. Language
 * changes pass through is_supported_language, both for a code given directly and for one cut out
 * of the locale variables.
 */
#include "gui/i18n/i18n.hpp"

#include <algorithm>
#include <vector>

#include "core/embedded_assets.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "gui/format/orderings.hpp"

namespace quarn::gui {

std::span<const quarn::EmbeddedAsset> gui_catalogs();  // generated from the catalog list

bool is_supported_language(std::string_view code) {
  if (code.size() != 2) return false;
  for (const Language& l : LANGUAGES)
    if (l.code == code) return true;
  return false;
}

// Keeps only the span, so the catalog texts must stay alive until the first lookup has parsed
// them; the map then holds its own strings.
Translator::Translator(std::span<const CatalogText> catalogs) : catalogs_(catalogs) {}

const std::map<std::string, Translator::Catalog, std::less<>>& Translator::map() const {
  // Threads that arrive during the first parse wait here until the map is complete.
  std::call_once(built_, [this] {
    for (const CatalogText& c : catalogs_) {
      // The entry is made before parsing, so a broken catalog is present but empty: it counts 0
      // keys and its lookups go on to English.
      Catalog& out = map_[std::string(c.code)];
      auto parsed = json::parse(c.json);
      const json::Object* object = parsed ? parsed->as_object() : nullptr;
      if (!object) continue;
      // Collected apart from the map, so a value that is no string also discards the entries read
      // before it.
      Catalog entries;
      bool flat = true;
      for (const json::Member& m : *object) {
        const std::string* text = m.value.as_string();
        if (!text) {
          flat = false;
          break;
        }
        entries.emplace(m.key, *text);
      }
      // A catalog that is not a flat object of strings counts as none.
      if (flat) out = std::move(entries);
    }
  });
  return map_;
}

std::string Translator::translate(std::string_view key) const {
  const auto& catalogs = map();
  // The loop below holds a view into this copy, so it must be a named local and not a temporary.
  const std::string code = language();
  for (std::string_view lang : {std::string_view(code), std::string_view("en")}) {
    auto c = catalogs.find(lang);
    if (c == catalogs.end()) continue;
    auto t = c->second.find(key);
    if (t != c->second.end()) return t->second;
  }
  return std::string(key);
}

std::string Translator::translate_or(std::string_view key, std::string_view fallback) const {
  std::string text = translate(key);
  // A catalog text equal to its own key cannot be told from a missing one and also gives the
  // fallback.
  if (text == key) return std::string(fallback);
  return text;
}

std::string Translator::translate_args(std::string_view key, std::string_view fallback,
                                       std::span<const std::pair<std::string_view, std::string_view>> args) const {
  return fill_placeholders(translate_or(key, fallback), args);
}

void Translator::set_language(std::string_view code) {
  if (!is_supported_language(code)) return;
  std::unique_lock lock(language_mu_);
  language_ = std::string(code);
}

// Returns a copy, because a reference would be read after the lock is gone.
std::string Translator::language() const {
  std::shared_lock lock(language_mu_);
  return language_;
}

std::size_t Translator::key_count(std::string_view code) const {
  const auto& catalogs = map();
  auto c = catalogs.find(code);
  return c == catalogs.end() ? 0 : c->second.size();
}

std::string fill_placeholders(std::string text, std::span<const std::pair<std::string_view, std::string_view>> args) {
  // One pass over the text: a value goes in as it is and is never read for placeholders again, so a
  // file named "{error}.txt" stays that name whatever else the text holds.
  std::string out;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t open = text.find('{', from);
    if (open == std::string::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string::npos) break;
    const std::string_view name(text.data() + open + 1, close - open - 1);
    const auto arg = std::find_if(args.begin(), args.end(), [&](const auto& a) { return a.first == name; });
    out.append(text, from, open - from);
    // Only the brace is copied and the scan goes on right behind it, so a placeholder inside an
    // unknown one is still found: "{{n}" with n = 7 gives "{7".
    if (arg == args.end()) {
      out += '{';
      from = open + 1;
      continue;
    }
    out.append(arg->second);
    from = close + 1;
  }
  // Copies the rest, including an opening brace that is never closed. When the text ended with a
  // placeholder, from equals the size and nothing is added.
  out.append(text, from, std::string::npos);
  return out;
}

std::span<const CatalogText> embedded_catalogs() {
  // One row per embedded file named <code>.json, in the list's order.
  static const std::vector<CatalogText> rows = [] {
    std::vector<CatalogText> out;
    for (const EmbeddedAsset& a : gui_catalogs()) {
      std::string_view path = a.path;
      // Two letters of code and the five of ".json" make seven, as in de.json.
      if (path.size() != 7 || !path.ends_with(".json")) continue;
      out.push_back({path.substr(0, 2), a.bytes});
    }
    return out;
  }();
  return rows;
}

Translator& translator() {
  static Translator t(embedded_catalogs());
  return t;
}

std::string system_language() {
  std::string name;
  // Without a colon find gives npos and substr keeps the whole value. A list that starts with a
  // colon leaves the name empty, so the variables below are asked.
  if (auto list = env_value("LANGUAGE"); list && !list->empty()) name = list->substr(0, list->find(':'));
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!name.empty()) break;
    name = env_value(var).value_or("");
  }
  // Lower-casing comes before the check, which compares exactly: "sv_SE.UTF-8" becomes
  // "sv_se.utf-8" and is then cut to "sv".
  name = unicode_lower(name);
  name = name.substr(0, name.find_first_of(".@-_"));
  return is_supported_language(name) ? name : "en";
}

void set_language(std::string_view value) {
  if (value == "auto")
    translator().set_language(system_language());
  else
    translator().set_language(value);
}

std::string translate(std::string_view key) { return translator().translate(key); }

std::string translate_or(std::string_view key, std::string_view fallback) {
  return translator().translate_or(key, fallback);
}

std::string translate_args(std::string_view key, std::string_view fallback,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> args) {
  // The list's array lives until the caller's full expression ends, so the span is valid for this
  // call and must not be kept.
  return translator().translate_args(key, fallback, std::span(args.begin(), args.size()));
}

}  // namespace quarn::gui
