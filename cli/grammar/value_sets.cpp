/*
 * Turns command-line words into enum codes and back through five static word tables. The typed
 * parsers go through parse_as, which picks the set from the enum type, to parse_set_word, which
 * compares the argument with each word and returns the position found. When nothing matches,
 * similarity scores the words to choose a hint for the error. Each set is built on first use and
 * then lives to the end of the program, so the returned references stay valid.
 */
#include "cli/grammar/value_sets.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quarn::cli {
namespace {

// The order here must follow the enumerators in the header, because positions are cast straight to
// the enum: "max" at 2 becomes CompressLevel::Max.
constexpr std::array<std::string_view, 3> kLevelWords{"fast", "default", "max"};
constexpr std::array<std::string_view, 3> kSecurityWords{"simple", "standard", "paranoid"};
constexpr std::array<std::string_view, 4> kCipherWords{"auto", "aes128", "aes256", "chacha20"};
constexpr std::array<std::string_view, 3> kCodecWords{"off", "zstd", "lz4"};
constexpr std::array<std::string_view, 3> kTransportWords{"auto", "quic", "https"};

// Jaro-Winkler similarity, the usual rule for "did you mean" hints.
double similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Equal characters pair up only within this distance: lengths 6 and 6 give 3 - 1 = 2. The inner
  // max keeps two one-letter words at 0 instead of wrapping below zero.
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> am(a.size()), bm(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!bm[j] && a[i] == b[j]) {
        am[i] = bm[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  // Both flag lists hold the same number of marks, so j finds a partner for each marked i and
  // never runs off the end.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!am[i]) continue;
    while (!bm[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // "zsdt" against "zstd" has 4 matches and 2 out of order, so (1 + 1 + 3/4) / 3 = 0.917; the
  // shared "zs" then lifts it to 0.933.
  const double jaro = (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  return jaro + prefix * 0.1 * (1.0 - jaro);
}

template <class E>
Result<E> parse_as(std::string_view display, std::string_view arg) {
  auto code = parse_set_word(value_set_of<E>(), display, arg);
  if (!code) return std::unexpected(std::move(code.error()));
  return static_cast<E>(*code);
}

}  // namespace

const ValueSet& compress_level_set() {
  static const ValueSet set{"CompressLevel", kLevelWords};
  return set;
}
const ValueSet& security_profile_set() {
  static const ValueSet set{"SecurityProfile", kSecurityWords};
  return set;
}
const ValueSet& cipher_set() {
  static const ValueSet set{"Cipher", kCipherWords};
  return set;
}
const ValueSet& compress_codec_set() {
  static const ValueSet set{"CompressCodec", kCodecWords};
  return set;
}
const ValueSet& transport_mode_set() {
  static const ValueSet set{"TransportMode", kTransportWords};
  return set;
}

std::string joined_words(const ValueSet& set) { return fmt::format("{}", fmt::join(set.words, ", ")); }

Result<std::uint8_t> parse_set_word(const ValueSet& set, std::string_view display, std::string_view arg) {
  if (is_valid_utf8(arg)) {
    for (std::size_t i = 0; i < set.words.size(); ++i) {
      if (set.words[i] == arg) return static_cast<std::uint8_t>(i);
    }
  }
  // The repaired text serves both the message and the scoring, so an argument with broken UTF-8
  // can still get a hint.
  const std::string shown = to_valid_utf8(arg);
  std::string msg = fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", shown, display,
                                joined_words(set));
  std::string_view best;
  double best_score = 0.7;  // below this a hint confuses more than it helps
  for (auto word : set.words) {
    const double score = similarity(shown, word);
    // The comparison is strict, so on a tie the earlier word stays and a score of exactly 0.7
    // gives no hint.
    if (score > best_score) best_score = score, best = word;
  }
  if (!best.empty()) msg += fmt::format("\n\n  tip: a similar value exists: '{}'", best);
  return fail(ErrorKind::Invalid, std::move(msg));
}

Result<CompressLevel> parse_level_arg(std::string_view d, std::string_view a) {
  return parse_as<CompressLevel>(d, a);
}
Result<SecurityProfile> parse_security_arg(std::string_view d, std::string_view a) {
  return parse_as<SecurityProfile>(d, a);
}
Result<Cipher> parse_cipher_arg(std::string_view d, std::string_view a) {
  return parse_as<Cipher>(d, a);
}
Result<CompressCodec> parse_compress_arg(std::string_view d, std::string_view a) {
  return parse_as<CompressCodec>(d, a);
}
Result<TransportMode> parse_transport_arg(std::string_view d, std::string_view a) {
  return parse_as<TransportMode>(d, a);
}

}  // namespace quarn::cli
