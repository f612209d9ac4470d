#pragma once
// Declaring commands to the argument parser (CLI11) and reading its results back as a `Matches`
// tree. Every argument is declared with its id (the record field it fills), its value kind and its
// default, so the results come out typed and the conversions never see the parser.
//
// This header pulls in CLI11: include it only where commands are declared.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/grammar/matches.hpp"
#include "cli/grammar/parse.hpp"
#include "cli/grammar/value_sets.hpp"

namespace quarn::cli {

// Turns one typed word into a value of the argument's kind, or says why it cannot.
using ValueParser = std::function<Result<Value>(std::string_view display, std::string_view word)>;

struct Arg {
  std::string id;                            // record field; the long name is the id with '-' for '_'
  ValueKind kind = ValueKind::Text;
  std::string help;
  std::string value_name = {};               // default: the id in capitals
  std::optional<std::string> default_value = {};  // a typed word, parsed like any other
  bool positional = false;
  bool required = false;
  bool repeatable = false;                   // options: each occurrence adds one; positionals: one or more
  bool comma_separated = false;              // each value is split at commas into several
  const ValueSet* set = nullptr;             // the words of a Choice
  std::string long_name = {};                // default: the id with '-' for '_'
  std::string short_name = {};               // one letter, e.g. "y"
  std::vector<std::string> aliases = {};     // further long names, listed in the help
  bool global = false;                       // also accepted on every command below this one
  ValueParser parser = {};                   // replaces the kind's own parser
};

class Grammar;

// A handle on one command of a Grammar; cheap to copy.
class CommandDef {
 public:
  CommandDef(Grammar& g, CLI::App& app) : g_(&g), app_(&app) {}

  CLI::App& app() const { return *app_; }
  Grammar& grammar() const { return *g_; }
  const std::string& name() const { return app_->get_name(); }

  CommandDef subcommand(const std::string& name, const std::string& about = {});
  // The about text; a long one, when given, is shown by --help instead.
  CommandDef& about(const std::string& text, const std::string& long_about = {});
  // A nested subcommand must be given; the command alone prints its help as a usage error.
  CommandDef& require_subcommand();
  // At most one nested subcommand, none needed.
  CommandDef& optional_subcommand();
  CommandDef& arg(Arg a);
  CommandDef& flag(std::string id, std::string help);
  // Giving both is a usage error.
  CommandDef& exclusive(std::string_view id_a, std::string_view id_b);

 private:
  Grammar* g_;
  CLI::App* app_;
};

class Grammar {
 public:
  Grammar(const std::string& name, const std::string& about);
  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;
  ~Grammar();

  CommandDef root() { return {*this, *app_}; }
  void set_version(const std::string& text);

  // Called once all commands are declared: copies global options down to every command below the
  // one that declares them and adds the built-in `help` subcommand to every command group.
  void finish();

  // Parses one command line (without the program name).
  std::variant<Matches, ParseExit> parse(const std::vector<std::string>& args);

  // A usage error of the top-level command in the parser's standard form.
  ParseExit usage_error(std::string_view message) const;
  std::string help_text(const std::vector<std::string>& path = {}) const;

 private:
  friend class CommandDef;
  struct Entry {
    Arg arg;
    CLI::Option* opt = nullptr;
    const CLI::App* origin = nullptr;  // for the copy of a global option: the declaring command
  };

  void add_arg(CLI::App& app, Arg a, const CLI::App* origin);
  const Entry* find(const CLI::App* app, std::string_view id) const;
  std::string help_of(const CLI::App& app) const;
  ParseExit usage_error_of(const CLI::App& app, std::string_view message) const;
  std::variant<Matches, ParseExit> extract(const std::vector<CLI::App*>& chain) const;
  struct OptionNames {
    std::set<std::string, std::less<>> flags;              // "--all"
    std::map<std::string, std::string, std::less<>> valued;  // "--out" -> "--out <OUT>"
  };
  OptionNames option_names() const;
  // CLI11 accepts --flag=true; a switch takes no value here.
  std::optional<std::string> flag_with_value(const std::vector<std::string>& args, const OptionNames& names) const;
  // CLI11 takes the word after a valued option even when it is an option ("--to --zip"); here a word
  // that begins with '-' is an option, so the value is missing. Gives the option's display form.
  std::optional<std::string> option_without_value(const std::vector<std::string>& args,
                                                  const OptionNames& names) const;
  // "--name=" is the option with an empty value; CLI11 would take the next word for it instead.
  std::vector<std::string> split_empty_values(const std::vector<std::string>& args, const OptionNames& names) const;
  std::optional<ParseExit> run_help_subcommand(const std::vector<CLI::App*>& chain) const;

  std::unique_ptr<CLI::App> app_;
  std::map<const CLI::App*, std::vector<Entry>> entries_;
  std::set<const CLI::App*> help_subcommands_;
  bool finished_ = false;
};

// The display form of an argument as errors name it: "--cipher <CIPHER>", "<FILE>".
std::string display_form(const Arg& a);

// A refused value as the parser reports it: "invalid value '8M' for '--mb <MB>': <why>".
std::unexpected<Error> invalid_value(std::string_view display, std::string_view word, std::string_view why);

// Parses one word as the argument's kind (the same check the parser runs).
Result<Value> parse_word(const Arg& a, std::string_view word);

}  // namespace quarn::cli
