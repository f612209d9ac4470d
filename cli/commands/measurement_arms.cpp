#include "cli/commands/measurement_arms.hpp"

#include "cli/commands/benchmark.hpp"
#include "cli/commands/interface_checks.hpp"
#include "cli/commands/speedtest.hpp"
#include "cli/shell/dispatch.hpp"

namespace quarn::cli {

void install_measurement_command_arms() {
  register_command_arm<Benchmark>([](CommandContext& ctx) {
    const auto& hardware = std::get<benchmark::Hardware>(std::get<Benchmark>(ctx.cli.command).command);
    return run_benchmark_hardware(hardware, ctx.cli.json);
  });
  register_command_arm<Speedtest>(
      [](CommandContext& ctx) { return run_speedtest_command(std::get<Speedtest>(ctx.cli.command)); });
  register_command_arm<Interfaces>([](CommandContext&) -> boost::asio::awaitable<CommandResult> {
    co_return run_interfaces_command();
  });
  register_command_arm<EgressCheck>(
      [](CommandContext& ctx) { return run_egress_check(std::get<EgressCheck>(ctx.cli.command)); });
  register_command_arm<SpeedCheck>(
      [](CommandContext& ctx) { return run_speed_check(std::get<SpeedCheck>(ctx.cli.command)); });
}

}  // namespace quarn::cli
