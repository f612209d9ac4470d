/*
 * Each arm pairs a parsed command type with the function that runs it and hands over the parsed
 * arguments, plus the JSON switch for benchmark and speedtest. Four arms go through `printed`,
 * which awaits a Result<void> and turns it into a CommandResult. The interfaces command is an
 * ordinary call, so its arm is a coroutine that does the same conversion itself.
 */
#include "cli/commands/measurement_arms.hpp"

#include "cli/commands/benchmark.hpp"
#include "cli/commands/interface_checks.hpp"
#include "cli/commands/speedtest.hpp"
#include "cli/shell/dispatch.hpp"

namespace quarn::cli {

namespace {

// The entry prints only the message of a command's error.
boost::asio::awaitable<CommandResult> printed(boost::asio::awaitable<Result<void>> run) {
  auto done = co_await std::move(run);
  if (!done) co_return CommandResult(std::unexpected(std::move(done.error())));
  co_return CommandResult();
}

}  // namespace

void install_measurement_command_arms() {
  register_command_arm<Benchmark>([](CommandContext& ctx) {
    // Both std::get calls throw std::bad_variant_access on another alternative, so a further
    // benchmark subcommand needs its own branch here.
    const auto& hardware = std::get<benchmark::Hardware>(std::get<Benchmark>(ctx.cli.command).command);
    return printed(run_benchmark_hardware(hardware, ctx.cli.json));
  });
  register_command_arm<Speedtest>(
      [](CommandContext& ctx) { return printed(run_speedtest_command(std::get<Speedtest>(ctx.cli.command), ctx.cli.json)); });
  register_command_arm<Interfaces>([](CommandContext&) -> boost::asio::awaitable<CommandResult> {
    auto done = run_interfaces_command();
    if (!done) co_return CommandResult(std::unexpected(std::move(done.error())));
    co_return CommandResult();
  });
  register_command_arm<EgressCheck>(
      [](CommandContext& ctx) { return printed(run_egress_check(std::get<EgressCheck>(ctx.cli.command))); });
  register_command_arm<SpeedCheck>(
      [](CommandContext& ctx) { return printed(run_speed_check(std::get<SpeedCheck>(ctx.cli.command))); });
}

}  // namespace quarn::cli
