#pragma once
// The declaration of the whole `quarn` command line: the top-level command with its global options,
// the eighteen subcommands, the connection option groups and the roots of the s3, cloud and tag
// families (whose subcommands the family declarations add).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "cli/grammar/grammar.hpp"

namespace quarn::cli {

// The complete definition, ready to parse.
std::unique_ptr<Grammar> build_cli_command();

// Option groups. Each returns the command it was given.
CommandDef& add_conn_args(CommandDef& cmd);       // the thirteen connection options
CommandDef& add_path_args(CommandDef& cmd);       // --code, then the connection options
CommandDef& add_tag_conn_args(CommandDef& cmd);   // the eleven options of a transfer to a person

// Family declarations: each takes the root (name only) and adds the family's subcommands; the caller
// then adds the root's own options, settings and about text.
CommandDef build_s3_commands(CommandDef s3);
CommandDef build_tag_commands(CommandDef tag);
CommandDef build_cloud_commands(CommandDef cloud);
CommandDef build_portal_commands(CommandDef portal);

// Sizes with binary units ("10G", "500M", "1.5T", "2 GiB") as a byte count.
Result<std::uint64_t> parse_size_arg(std::string_view text);

}  // namespace quarn::cli
