/*
 * Declares a command tree on top of CLI11 and turns a list of words into nested Matches or into a
 * ParseExit with a code and texts. CommandDef methods add commands and arguments; add_arg
 * registers each argument with CLI11 and keeps an Entry for it in entries_. On the first parse,
 * finish copies global arguments down the tree, so declarations have to be complete by then. parse
 * checks the raw words, lets CLI11 assign them to options and commands, and extract reads them
 * again as typed values, one Matches per command level.
 */
#include "cli/grammar/grammar.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quarn::cli {
namespace {

constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Thrown from a command group's pre-parse hook when it was given with nothing after it.
class HelpAsUsage : public CLI::ParseError {
 public:
  // 2 is the exit code. The pointer is not owned: it refers to a command in the Grammar's tree,
  // which outlives the parse that throws this.
  explicit HelpAsUsage(const CLI::App* app) : CLI::ParseError("HelpAsUsage", "help requested", 2), app_(app) {}
  const CLI::App* app() const { return app_; }

 private:
  const CLI::App* app_;
};

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Derives the option name from an id, so access_key becomes access-key.
std::string long_name(std::string_view id) {
  std::string s(id);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::unexpected<Error> invalid(const Arg& a, std::string_view word, std::string_view why) {
  return invalid_value(display_form(a), word, why);
}

// A '+' may stand before the digits; a second sign may not.
std::string_view unsigned_sign(std::string_view s) {
  // "+5" becomes "5" and a lone "+" becomes empty, which the caller reports as such. "+-5" must
  // not become "-5", which a signed parse would accept, so a "!" is returned instead, a text that
  // no number parser takes.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return "!";
  }
  return s;
}

template <class T>
Result<T> parse_integer(const Arg& a, std::string_view word) {
  // Error messages quote the word as typed, sign included; just the digits go to the parser.
  const std::string_view digits = unsigned_sign(word);
  if (digits.empty()) return invalid(a, word, "cannot parse integer from empty string");
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Tested before the end position, so a word with too many digits gets the range message. For a
  // 64-bit unsigned value 18446744073709551615 still fits and 18446744073709551616 does not.
  if (ec == std::errc::result_out_of_range) {
    return invalid(a, word, "number too large to fit in target type");
  }
  // from_chars stops at the first character it cannot use and still reports success, so "12x" is
  // caught by the end check alone. A minus sign before an unsigned number fails through ec.
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return invalid(a, word, "invalid digit found in string");
  }
  return value;
}

Result<double> parse_float(const Arg& a, std::string_view word) {
  const std::string_view s = unsigned_sign(word);
  double value = 0;
  // chars_format::general takes decimal and exponent forms and the words inf, infinity and nan, but
  // neither hexadecimal nor surrounding blanks.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // Out of range is let through here because the syntax was fine: 1e999 is read to its end, and
  // from_chars leaves value unset in that case, so the conversion is done again below.
  if (s.empty() || end != s.data() + s.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
    return invalid(a, word, "invalid float literal");
  }
  // Out of range reads as infinity or zero, as strtod gives them.
  if (ec == std::errc::result_out_of_range) value = std::strtod(std::string(s).c_str(), nullptr);
  return value;
}

std::string app_path(const CLI::App& app) {
  std::vector<std::string> names;
  // Collects names from the command up to the root, so the list has to be reversed to read like a
  // typed command line.
  for (const CLI::App* a = &app; a != nullptr; a = a->get_parent()) names.push_back(a->get_name());
  std::reverse(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, " "));
}

// Words that begin with a hyphen are options, also when a digit follows: a value such as -5 must be
// attached with '=' (--bandwidth=-5), so that a forgotten value is never taken from the next option.
std::optional<std::string> hyphen_number(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // Words after "--" are positional, where a leading hyphen has no special meaning.
    if (a == "--") return std::nullopt;
    // Matches "-5" and "-.5", but not a lone "-", "-x" or "--5". The size test comes first so that
    // a[1] is there to read.
    if (a.size() >= 2 && a[0] == '-' && (std::isdigit(static_cast<unsigned char>(a[1])) || a[1] == '.')) {
      return a;
    }
  }
  return std::nullopt;
}

// The values of one typed word: comma-separated arguments split at every comma, empty pieces kept
// (so that "1,,2" is refused rather than read as 1,2).
std::vector<std::string> pieces(const Arg& a, const std::string& word) {
  // Without splitting, the whole word is the single piece, commas included.
  if (!a.comma_separated) return {word};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = word.find(',', start);
    // The result has at least one piece: "1,,2" gives "1", "" and "2", "1," gives "1" and "", and
    // an empty word gives one empty piece.
    out.push_back(word.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

std::unexpected<Error> invalid_value(std::string_view display, std::string_view word, std::string_view why) {
  // The word may hold arbitrary bytes, as command-line arguments can, so it is converted to valid
  // UTF-8 before it goes into a message.
  return fail(ErrorKind::Invalid, fmt::format("invalid value '{}' for '{}': {}", to_valid_utf8(word), display, why));
}

// Gives the name used in messages: a positional with id path reads <PATH>, a flag with id
// path_style reads --path-style, and an option with id max_daily reads --max-daily <MAX_DAILY>,
// unless a long or value name was set.
std::string display_form(const Arg& a) {
  if (a.positional) return fmt::format("<{}>", a.value_name.empty() ? upper(a.id) : a.value_name);
  const std::string name = "--" + (a.long_name.empty() ? long_name(a.id) : a.long_name);
  if (a.kind == ValueKind::Flag) return name;
  return fmt::format("{} <{}>", name, a.value_name.empty() ? upper(a.id) : a.value_name);
}

Result<Value> parse_word(const Arg& a, std::string_view word) {
  // A custom parser replaces everything below, including the UTF-8 check. It can run more than
  // once for a word, in the validator and again in extract, so it should not depend on being
  // called once.
  if (a.parser) return a.parser(display_form(a), word);
  // Paths are exempt because file names may be any bytes, and choices because they are looked up
  // in their set.
  if (a.kind != ValueKind::Path && a.kind != ValueKind::Choice && !is_valid_utf8(word)) {
    return invalid(a, word, "invalid UTF-8 was detected");
  }
  switch (a.kind) {
    case ValueKind::Flag:
      return Value::flag(true);
    case ValueKind::Text:
      return Value::text(std::string(word));
    case ValueKind::Path:
      if (word.empty()) return invalid(a, word, "a path must not be empty");
      return Value::path(std::filesystem::path(std::string(word)));
    case ValueKind::U64: {
      auto v = parse_integer<std::uint64_t>(a, word);
      if (!v) return std::unexpected(v.error());
      return Value::u64(*v);
    }
    case ValueKind::USize: {
      auto v = parse_integer<std::size_t>(a, word);
      if (!v) return std::unexpected(v.error());
      return Value::usize(*v);
    }
    case ValueKind::I64: {
      auto v = parse_integer<std::int64_t>(a, word);
      if (!v) return std::unexpected(v.error());
      return Value::i64(*v);
    }
    case ValueKind::F64: {
      auto v = parse_float(a, word);
      if (!v) return std::unexpected(v.error());
      return Value::f64(*v);
    }
    case ValueKind::Ip: {
      auto ip = IpAddress::parse(word);
      if (!ip) return invalid(a, word, "invalid IP address syntax");
      return Value::ip(*ip);
    }
    case ValueKind::Choice: {
      // A Choice argument must have been declared with its set, as the pointer is used without a
      // test here and in add_arg.
      auto code = parse_set_word(*a.set, display_form(a), word);
      if (!code) return std::unexpected(code.error());
      return Value::choice(*a.set, *code);
    }
  }
  return invalid(a, word, "unknown kind");
}

// ---- CommandDef ----

CommandDef CommandDef::subcommand(const std::string& name, const std::string& about) {
  CLI::App* sub = app_->add_subcommand(name, about);
  // The result is a light handle of two references. CLI11's parent command owns the new one, so
  // the handle may be dropped freely but must not outlive the Grammar.
  return {*g_, *sub};
}

CommandDef& CommandDef::about(const std::string& text, const std::string& long_about) {
  app_->description(text);
  // The long text opens with the short one; its later paragraphs follow the options.
  if (const auto split = long_about.find("\n\n"); split != std::string::npos) {
    app_->footer(long_about.substr(split + 2));
  }
  return *this;
}

CommandDef& CommandDef::require_subcommand() {
  app_->require_subcommand(1, 1);
  const CLI::App* self = app_;
  // CLI11 calls this as the command starts, with the number of words still to come. Zero means the
  // group stood last, and the exception makes parse answer with the group's help and exit code 2
  // instead of CLI11's missing-subcommand error.
  app_->preparse_callback([self](std::size_t remaining) {
    if (remaining == 0) throw HelpAsUsage(self);
  });
  return *this;
}

CommandDef& CommandDef::optional_subcommand() {
  app_->require_subcommand(0, 1);
  return *this;
}

CommandDef& CommandDef::arg(Arg a) {
  // The null origin marks the argument as declared on this command, as opposed to the copies that
  // finish makes.
  g_->add_arg(*app_, std::move(a), nullptr);
  return *this;
}

CommandDef& CommandDef::flag(std::string id, std::string help) {
  return arg({.id = std::move(id), .kind = ValueKind::Flag, .help = std::move(help)});
}

CommandDef& CommandDef::exclusive(std::string_view id_a, std::string_view id_b) {
  const auto* a = g_->find(app_, id_a);
  const auto* b = g_->find(app_, id_b);
  // Names whichever id is missing. definition_mismatch must not return, since both pointers are
  // used right after it.
  if (a == nullptr || b == nullptr) definition_mismatch(a ? id_b : id_a, "excluded argument not declared");
  a->opt->excludes(b->opt);
  return *this;
}

// ---- Grammar ----

Grammar::Grammar(const std::string& name, const std::string& about) : app_(std::make_unique<CLI::App>(about, name)) {
  app_->set_help_flag("-h,--help", "Print help");
  app_->get_formatter()->column_width(36);
}

Grammar::~Grammar() = default;

void Grammar::set_version(const std::string& text) { app_->set_version_flag("-V,--version", text, "Print version"); }

void Grammar::add_arg(CLI::App& app, Arg a, const CLI::App* origin) {
  // Filled in before anything else, because both the positional's CLI11 name and the help's type
  // name are taken from it.
  if (a.value_name.empty()) a.value_name = upper(a.id);
  std::string help = a.help;
  const auto note = [&help](const std::string& text) { help += (help.empty() ? "" : " ") + text; };
  // An empty default stands for "not given", which the help need not spell out.
  if (a.default_value && !a.default_value->empty() && a.kind != ValueKind::Flag) {
    note(fmt::format("[default: {}]", *a.default_value));
  }
  if (a.kind == ValueKind::Choice) note(fmt::format("[possible values: {}]", joined_words(*a.set)));

  CLI::Option* opt = nullptr;
  if (a.positional) {
    // A name without leading dashes makes a positional in CLI11. The type name is blanked so that
    // the help does not print one beside it.
    opt = app.add_option(a.value_name);
    opt->type_name("");
    if (a.repeatable) {
      opt->expected(1, CLI::detail::expected_max_vector_size);
      opt->allow_extra_args();  // keep taking words after the first
    } else {
      opt->expected(1);
    }
    if (a.required) opt->required();
  } else {
    // CLI11 takes the names as one comma-separated list, for example "-p,--parallel", with aliases
    // after the main name.
    std::string names;
    if (!a.short_name.empty()) names += "-" + a.short_name + ",";
    names += "--" + (a.long_name.empty() ? long_name(a.id) : a.long_name);
    for (const auto& alias : a.aliases) names += ",--" + alias;
    if (a.kind == ValueKind::Flag) {
      opt = app.add_flag(names);
      // Keeps CLI11 from accepting forms like --flag=false, which would otherwise change what the
      // flag's presence means.
      opt->disable_flag_override();
    } else {
      opt = app.add_option(names);
      opt->type_name(a.value_name);
      // One word per occurrence: in "--to a b" the b is left for a positional. Several values need
      // the option repeated, or commas where the argument allows them.
      opt->expected(1);
      opt->allow_extra_args(false);
      if (a.required) opt->required();
    }
    // Repeats are counted after the parse, across every level a global option may stand on.
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  // (CLI11 would bind a string passed as the second argument of add_option/add_flag as the target.)
  opt->description(help);
  if (a.kind != ValueKind::Flag) {
    opt->check(CLI::Validator(
        [arg = a](std::string& word) {
          for (const auto& piece : pieces(arg, word)) {
            auto v = parse_word(arg, piece);
            if (!v) return v.error().message;
          }
          return std::string{};
        },
        ""));
  }
  // Appending may move the Entry objects of this command, so a pointer obtained from find is not
  // to be kept across a later add_arg.
  entries_[&app].push_back(Entry{std::move(a), opt, origin});
}

const Grammar::Entry* Grammar::find(const CLI::App* app, std::string_view id) const {
  auto it = entries_.find(app);
  if (it == entries_.end()) return nullptr;
  for (const auto& e : it->second) {
    if (e.arg.id == id) return &e;
  }
  return nullptr;
}

void Grammar::finish() {
  // Runs once. A second walk would register the inherited options again under names that CLI11
  // already knows for that command, and CLI11 refuses duplicates.
  if (finished_) return;
  finished_ = true;
  struct Inherited {
    Arg arg;
    const CLI::App* origin;
  };
  std::function<void(CLI::App&, const std::vector<Inherited>&)> walk = [&](CLI::App& app,
                                                                           const std::vector<Inherited>& inherited) {
    std::vector<Inherited> passed = inherited;
    // Each command gets its own CLI11 option for an inherited argument, with the declaring command
    // as origin. A global switch declared on the root can thus be typed after a subcommand too,
    // while its value is stored at the root's level.
    for (const auto& g : inherited) add_arg(app, g.arg, g.origin);
    for (const auto& e : entries_[&app]) {
      // The origin test skips the copies just added, which are already in passed; without it a
      // grandchild would receive them twice.
      if (e.arg.global && e.origin == nullptr) passed.push_back({e.arg, &app});
    }
    // The filter overload lists all declared subcommands, while the one without arguments gives
    // those seen in a parse. The list is taken before "help" is added, so the walk does not enter
    // that command.
    auto subs = app.get_subcommands([](CLI::App*) { return true; });
    for (CLI::App* sub : subs) walk(*sub, passed);
    if (!subs.empty()) {
      CLI::App* help = app.add_subcommand("help", kHelpAbout);
      // Keeps the words after "help" in remaining(), where run_help_subcommand reads them as a
      // command path.
      help->allow_extras();
      help_subcommands_.insert(help);
    }
  };
  walk(*app_, {});
}

std::string Grammar::help_of(const CLI::App& app) const {
  return app.get_formatter()->make_help(&app, app_path(app), CLI::AppFormatMode::Normal);
}

std::string Grammar::help_text(const std::vector<std::string>& path) const {
  const CLI::App* app = app_.get();
  for (const auto& name : path) {
    CLI::App* next = nullptr;
    // The cast serves to reach the non-const overload that returns mutable pointers; nothing is
    // changed through it.
    for (CLI::App* sub : const_cast<CLI::App*>(app)->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == name) next = sub;
    }
    // An unknown name gives an empty string instead of an error, so callers can test for it.
    if (next == nullptr) return {};
    app = next;
  }
  return help_of(*app);
}

ParseExit Grammar::usage_error_of(const CLI::App& app, std::string_view message) const {
  std::string usage = CLI::Formatter().make_usage(&app, app_path(app));
  while (!usage.empty() && usage.back() == '\n') usage.pop_back();
  // Error texts go in the third member and help output in the second, which stays empty here. The
  // last member keeps the bare message without usage or tip.
  return {2, {}, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage),
          std::string(message)};
}

ParseExit Grammar::usage_error(std::string_view message) const { return usage_error_of(*app_, message); }

Grammar::OptionNames Grammar::option_names() const {
  OptionNames out;
  for (const auto& [app, entries] : entries_) {
    for (const auto& e : entries) {
      if (e.arg.positional) continue;
      // Collects long names and aliases across the whole tree, without regard to the command in
      // use, because the checks in parse run before the command is known. One name can end up in
      // both sets if commands differ.
      std::vector<std::string> names{e.arg.long_name.empty() ? long_name(e.arg.id) : e.arg.long_name};
      names.insert(names.end(), e.arg.aliases.begin(), e.arg.aliases.end());
      for (auto& n : names) {
        if (e.arg.kind == ValueKind::Flag) {
          out.flags.insert("--" + n);
        } else {
          // Commands may give one name different value names; then the name alone is shown.
          const std::string form = display_form(e.arg);
          auto [it, added] = out.valued.emplace("--" + n, form);
          // If one command shows "--name <NAME>" and another "--name <LABEL>", the entry falls
          // back to "--name".
          if (!added && it->second != form) it->second = "--" + n;
        }
      }
    }
  }
  return out;
}

std::optional<std::string> Grammar::flag_with_value(const std::vector<std::string>& args,
                                                    const OptionNames& names) const {
  for (const auto& a : args) {
    if (a == "--") break;
    const auto eq = a.find('=');
    if (!a.starts_with("--") || eq == std::string::npos) continue;
    const std::string name = a.substr(0, eq);
    // For "--relay=1" this returns "--relay" if it is a flag. A name that takes a value in some
    // command is let through, as the raw words do not tell which command is meant.
    if (names.flags.contains(name) && !names.valued.contains(name)) return name;
  }
  return std::nullopt;
}

std::optional<std::string> Grammar::option_without_value(const std::vector<std::string>& args,
                                                         const OptionNames& names) const {
  // Stops one short of the end so that the next word exists; an option that ends the line is left
  // for CLI11 to report.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--") break;
    const auto it = names.valued.find(args[i]);
    if (it == names.valued.end() || names.flags.contains(args[i])) continue;
    const std::string& next = args[i + 1];
    // In "--bucket --region eu" the word after --bucket is an option, so --bucket is reported. A
    // lone "-" and an empty word both count as values.
    if (next.size() > 1 && next[0] == '-') return it->second;
  }
  return std::nullopt;
}

std::vector<std::string> Grammar::split_empty_values(const std::vector<std::string>& args,
                                                     const OptionNames& names) const {
  std::vector<std::string> out;
  bool after_dashes = false;
  for (const auto& a : args) {
    after_dashes = after_dashes || a == "--";
    // "--dest=" becomes "--dest" followed by an empty word, so the empty value stays explicit. The
    // length test asks for at least one character between the dashes and the equals sign.
    if (!after_dashes && a.size() > 3 && a.ends_with('=') && names.valued.contains(a.substr(0, a.size() - 1))) {
      out.push_back(a.substr(0, a.size() - 1));
      out.emplace_back();
    } else {
      out.push_back(a);
    }
  }
  return out;
}

std::optional<ParseExit> Grammar::run_help_subcommand(const std::vector<CLI::App*>& chain) const {
  // chain ends with the deepest command that was parsed; a chain of one is the root alone.
  if (chain.size() < 2 || !help_subcommands_.contains(chain.back())) return std::nullopt;
  // Starts at the parent of "help" and follows the words down, so "s3 help add" and "help s3 add"
  // show the same text.
  const CLI::App* target = chain[chain.size() - 2];
  for (const auto& word : chain.back()->remaining()) {
    CLI::App* next = nullptr;
    for (CLI::App* sub : const_cast<CLI::App*>(target)->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == word && !help_subcommands_.contains(sub)) next = sub;
    }
    if (next == nullptr) {
      return usage_error_of(*target, fmt::format("unrecognized subcommand '{}'", to_valid_utf8(word)));
    }
    target = next;
  }
  return ParseExit{0, help_of(*target), {}};
}

std::variant<Matches, ParseExit> Grammar::parse(const std::vector<std::string>& given) {
  finish();
  // Must follow finish, which adds the inherited entries.
  const OptionNames names = option_names();
  if (auto word = flag_with_value(given, names)) {
    return usage_error(fmt::format("unexpected value for '{}': a switch takes no value", *word));
  }
  const std::vector<std::string> args = split_empty_values(given, names);
  // Comes before the missing-value check so that "--limit -5" gets the tip about '=' and not a
  // bare complaint that a value is missing.
  if (auto word = hyphen_number(args)) {
    return usage_error(fmt::format(
        "unexpected argument '{}' found\n\n  tip: to pass '{}' as a value, use '--option={}'", *word, *word, *word));
  }
  // Works on the split words: "--dest= --force" has an empty word between the two options and
  // therefore passes.
  if (auto form = option_without_value(args, names)) {
    return usage_error(fmt::format("a value is required for '{}' but none was supplied", *form));
  }
  // CLI11's vector overload consumes words from the back, so it expects them in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // Follows the parsed subcommands down from the root. The handlers below use it after a failed
  // parse too, to learn how far CLI11 came and which command's usage to show.
  auto chain_of = [this] {
    std::vector<CLI::App*> chain{app_.get()};
    while (true) {
      auto parsed = chain.back()->get_subcommands();
      if (parsed.empty()) break;
      chain.push_back(parsed.front());
    }
    return chain;
  };
  try {
    // The handlers run from the specific types to CLI::ParseError, their common base; put first,
    // that one would catch them all.
    app_->parse(std::move(reversed));
  } catch (const HelpAsUsage& e) {
    return ParseExit{2, {}, help_of(*e.app()), "a command is required"};
  } catch (const CLI::CallForHelp&) {
    auto chain = chain_of();
    const CLI::App* asked = chain.front();
    // The deepest command whose help flag was counted wins, so "s3 add --help" shows the help of
    // add.
    for (CLI::App* app : chain) {
      if (app->get_help_ptr() != nullptr && app->get_help_ptr()->count() > 0) asked = app;
    }
    return ParseExit{0, help_of(*asked), {}};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", {}};
  } catch (const CLI::RequiredError& e) {
    // A group whose subcommand is missing but that was given some other word: name the word (a
    // flag it does not know, or the word it took for a subcommand).
    const CLI::App* last = chain_of().back();
    for (const auto& word : last->remaining()) {
      // If the command needs no subcommand, something else is missing, such as a required option,
      // and CLI11's own message fits better.
      if (last->get_require_subcommand_min() == 0) break;
      if (word.starts_with("-"))
        return usage_error_of(*last, fmt::format("The following argument was not expected: {}", to_valid_utf8(word)));
      return usage_error_of(*last, fmt::format("unrecognized subcommand '{}'", to_valid_utf8(word)));
    }
    return usage_error_of(*last, e.what());
  } catch (const CLI::ParseError& e) {
    std::string msg = e.what();
    // Our value checks already name the option; drop the parser's "--name: " in front of them.
    if (auto pos = msg.find(": invalid value '"); pos != std::string::npos) msg.erase(0, pos + 2);
    return usage_error_of(*chain_of().back(), msg);
  }
  auto chain = chain_of();
  // Has to come before extract, as a help request carries command names and no values to convert.
  if (auto help = run_help_subcommand(chain)) return *help;
  return extract(chain);
}

std::variant<Matches, ParseExit> Grammar::extract(const std::vector<CLI::App*>& chain) const {
  std::vector<Matches> levels(chain.size());
  std::map<const CLI::App*, std::size_t> level_of;
  for (std::size_t i = 0; i < chain.size(); ++i) level_of[chain[i]] = i;
  // Keyed by the level a value belongs to and its id, so a global option typed once before and
  // once after a subcommand counts as two uses of one argument.
  std::map<std::pair<std::size_t, std::string>, std::size_t> occurrences;

  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto it = entries_.find(chain[i]);
    if (it == entries_.end()) continue;
    for (const auto& e : it->second) {
      // The lookup cannot miss: an origin is an ancestor of the command that inherited it, and the
      // chain holds all ancestors from the root down.
      const std::size_t target = e.origin ? level_of.at(e.origin) : i;
      const std::size_t given = e.opt->count();
      if (given == 0) continue;
      std::size_t& seen = occurrences[{target, e.arg.id}];
      // Valued options count words, not pieces, so "1,2" in a comma-separated argument is one use.
      seen += e.arg.kind == ValueKind::Flag ? given : e.opt->results().size();
      if (!e.arg.repeatable && seen > 1) {
        return usage_error_of(*chain.back(),
                              fmt::format("the argument '{}' cannot be used multiple times", display_form(e.arg)));
      }
      if (e.arg.kind == ValueKind::Flag) {
        // One true per command level, however often a repeatable switch was typed there.
        levels[target].add(e.arg.id, Value::flag(true));
        continue;
      }
      for (const auto& word : e.opt->results()) {
        for (const auto& piece : pieces(e.arg, word)) {
          // The validator has already accepted these words; this second reading produces the typed
          // value, and an error would still end in a usage message.
          auto v = parse_word(e.arg, piece);
          if (!v) return usage_error_of(*chain.back(), v.error().message);
          levels[target].add(e.arg.id, std::move(*v));
        }
      }
    }
  }
  // Absent arguments: flags read false, options with a default read their default word.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto it = entries_.find(chain[i]);
    if (it == entries_.end()) continue;
    for (const auto& e : it->second) {
      // Defaults are filled in at the declaring level alone, and in a second pass, because a
      // global argument may have been given further down the chain and stored here. Valued options
      // with neither a word nor a default stay absent.
      if (e.origin != nullptr || levels[i].has(e.arg.id)) continue;
      if (e.arg.kind == ValueKind::Flag) {
        levels[i].add(e.arg.id, Value::flag(false));
      } else if (e.arg.default_value) {
        auto v = parse_word(e.arg, *e.arg.default_value);
        // A default that does not parse is a mistake in the grammar and not in the user's input,
        // so it is not returned as a usage error. As v is used next, this call must not return.
        if (!v) definition_mismatch(e.arg.id, "the default does not parse: " + v.error().message);
        levels[i].add(e.arg.id, std::move(*v));
      }
    }
  }
  // Goes from the deepest level up, so each level already holds its own subcommand when it is
  // moved into its parent. The other direction would move a level away before its child was
  // attached.
  for (std::size_t i = chain.size() - 1; i > 0; --i) {
    levels[i - 1].set_subcommand(chain[i]->get_name(), std::move(levels[i]));
  }
  return std::move(levels.front());
}

}  // namespace quarn::cli
