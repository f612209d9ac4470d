#include "cli/commands/arms.hpp"

#include "cli/commands/account.hpp"
#include "cli/commands/config.hpp"
#include "cli/commands/diagnostics.hpp"
#include "cli/commands/profile_reset.hpp"
#include "cli/shell/dispatch.hpp"

namespace quarn::cli {

namespace {

template <class C, class F>
void register_plain(F run) {
  register_command_arm<C>([run](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    auto done = run(std::get<C>(ctx.cli.command), ctx.out());
    if (!done) co_return CommandResult(std::unexpected(std::move(done.error())));
    co_return CommandResult();
  });
}

}  // namespace

void install_account_command_arms() {
  register_command_arm<Login>([](CommandContext& ctx) { return run_login(std::get<Login>(ctx.cli.command)); });
  register_command_arm<Logout>([](CommandContext&) { return run_logout(); });
  register_command_arm<Whoami>([](CommandContext&) { return run_whoami(); });
  register_command_arm<Config>([](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    const ConfigCommand& command = std::get<Config>(ctx.cli.command).command;
    // A key no setting has is the user's mistake, refused like the command line.
    if (auto known = check_config_key(command); !known) co_return ctx.usage.failure(std::move(known.error()));
    auto done = run_config_command(command);
    if (!done) co_return CommandResult(std::unexpected(std::move(done.error())));
    co_return CommandResult();
  });
  register_plain<ProfileReset>([](const ProfileReset& p, Output) { return run_profile_reset(p.confirm); });
  register_plain<Diagnostics>([](const Diagnostics& d, Output out) { return run_diag_command(d.command, out); });
}

}  // namespace quarn::cli
