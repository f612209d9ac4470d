#pragma once
// Every text the window shows is looked up by a dotted key in the catalogs the program carries, one
// per language, English the reference. The current language sits behind a read-write lock ("en"
// until the language setting writes it); the catalogs are parsed once, at the first lookup.

#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::gui {

struct Language {
  std::string_view code;
  std::string_view native_name;
};

// The languages in the order the settings list them.
inline constexpr std::array<Language, 9> LANGUAGES{{
    {"en", "English"},
    {"de", "Deutsch"},
    {"es", "Español"},
    {"fr", "Français"},
    {"it", "Italiano"},
    {"pl", "Polski"},
    {"sv", "Svenska"},
    {"uk", "Українська"},
    {"ru", "Русский"},
}};

// Exactly one of the nine codes, byte for byte (no case folding, no region).
bool is_supported_language(std::string_view code);

// One language's catalog: the text of a flat JSON object of strings.
struct CatalogText {
  std::string_view code;
  std::string_view json;
};

// A set of catalogs and the current language. The program has one (translator()); tests make their
// own from small catalogs.
class Translator {
 public:
  explicit Translator(std::span<const CatalogText> catalogs);

  // The key's text in the current language, else in English, else the key itself.
  std::string translate(std::string_view key) const;
  // As translate, but `fallback` when the result would be the key.
  std::string translate_or(std::string_view key, std::string_view fallback) const;
  // translate_or with each {name} filled by its value, pair by pair in order.
  std::string translate_args(std::string_view key, std::string_view fallback,
                             std::span<const std::pair<std::string_view, std::string_view>> args) const;

  // Ignored unless is_supported_language(code).
  void set_language(std::string_view code);
  std::string language() const;

  // How many keys a language's catalog holds (0 for one that did not parse); builds the map.
  std::size_t key_count(std::string_view code) const;

 private:
  using Catalog = std::map<std::string, std::string, std::less<>>;
  const std::map<std::string, Catalog, std::less<>>& map() const;

  std::span<const CatalogText> catalogs_;
  mutable std::once_flag built_;
  mutable std::map<std::string, Catalog, std::less<>> map_;
  mutable std::shared_mutex language_mu_;
  std::string language_ = "en";
};

// Fills each {name} of `text` with its value in one pass: a value goes in unchanged and is never
// scanned again (the first pair of a name wins); an unknown {name} stays as it is.
std::string fill_placeholders(std::string text, std::span<const std::pair<std::string_view, std::string_view>> args);

// The program's catalogs, embedded at build time.
std::span<const CatalogText> embedded_catalogs();
Translator& translator();

// The language the "auto" setting stands for: the first entry of LANGUAGE (a colon list), else
// LC_ALL, LC_MESSAGES, LANG; lower-cased and cut before the first ".", "@", "-" or "_". A name
// that is not one of the nine (with "C", "POSIX" and nothing set) gives "en".
std::string system_language();

// Applies the language setting to translator(): "auto" through system_language(), any other
// value only when it is one of the nine codes exactly (otherwise nothing changes).
void set_language(std::string_view value);

std::string translate(std::string_view key);
std::string translate_or(std::string_view key, std::string_view fallback);
std::string translate_args(std::string_view key, std::string_view fallback,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> args);

}  // namespace quarn::gui
