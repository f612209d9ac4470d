/*
 * Routes a parsed s3 command to the function that runs its verb and keeps the replaceable services
 * for the process. The services sit behind one mutex and are handed out as copies, so a caller
 * works on its snapshot even if they are replaced meanwhile. The arm has to be installed before
 * the shell can dispatch the family.
 */
#include "cli/storage/storage_command.hpp"

#include <mutex>
#include <utility>
#include <variant>

#include "cli/storage/integration_verbs.hpp"
#include "cli/storage/object_verbs.hpp"
#include "cli/storage/speed_verbs.hpp"

namespace quarn::cli {

namespace asio = boost::asio;

namespace {

std::mutex g_mutex;
StorageServices g_services;

}  // namespace

void set_storage_services(StorageServices services) {
  std::lock_guard lock(g_mutex);
  g_services = std::move(services);
}

StorageServices storage_services() {
  std::lock_guard lock(g_mutex);
  return g_services;
}

asio::awaitable<CommandResult> run_s3_command(S3Command command) {
  using namespace storage;
  // A variant holds one alternative, so one branch at most is taken; moving out of *v is fine
  // because command isn't read again after it.
  if (std::holds_alternative<s3::Providers>(command)) co_return run_providers();
  if (auto* v = std::get_if<s3::Add>(&command)) co_return co_await run_add(std::move(*v), storage_services());
  if (std::holds_alternative<s3::Ls>(command)) co_return run_ls();
  if (auto* v = std::get_if<s3::Rm>(&command)) co_return run_rm(*v);
  if (auto* v = std::get_if<s3::Test>(&command)) co_return co_await run_test(std::move(*v));
  if (auto* v = std::get_if<s3::CreateBucket>(&command)) co_return co_await run_create_bucket(std::move(*v));
  if (auto* v = std::get_if<s3::List>(&command)) co_return co_await run_list(std::move(*v));
  if (auto* v = std::get_if<s3::Delete>(&command)) co_return co_await run_delete(std::move(*v));
  if (auto* v = std::get_if<s3::Mv>(&command)) co_return co_await run_mv(std::move(*v));
  if (auto* v = std::get_if<s3::Mkdir>(&command)) co_return co_await run_mkdir(std::move(*v));
  if (auto* v = std::get_if<s3::Down>(&command)) co_return co_await run_down(std::move(*v));
  if (auto* v = std::get_if<s3::Up>(&command)) co_return co_await run_up(std::move(*v));
  if (auto* v = std::get_if<s3::Speedtest>(&command)) co_return co_await run_speedtest(std::move(*v));
  // The last alternative has no test of its own: a verb added to S3Command without a branch above
  // ends here, where std::get throws bad_variant_access.
  co_return co_await run_autotune(std::get<s3::Autotune>(std::move(command)));
}

void install_storage_command_arm() {
  register_command_arm<S3>([](CommandContext& ctx) -> asio::awaitable<CommandResult> {
    // A copy, so the parsed command in the context stays whole while the verb moves from its own.
    S3Command command = std::get<S3>(ctx.cli.command).command;
    co_return co_await run_s3_command(std::move(command));
  });
}

}  // namespace quarn::cli
