#include "cli/commands/batch.hpp"

#include <utility>

#include <fmt/format.h>

#include "cli/commands/connect_options.hpp"
#include "cli/commands/room_code.hpp"
#include "cli/commands/send.hpp"
#include "cli/shell/entry.hpp"
#include "cli/shell/output.hpp"
#include "core/local_file.hpp"

namespace quarn::cli {

namespace asio = boost::asio;

Result<void> validate_batch_jobs(const std::vector<BatchJob>& jobs) {
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (auto checked = check_room_code(jobs[i].code); !checked)
      return std::unexpected(std::move(checked.error()).context(fmt::format("job {}", i + 1)));
    if (jobs[i].files.empty()) return fail(ErrorKind::Invalid, fmt::format("job {}: no files", i + 1));
  }
  return {};
}

asio::awaitable<CommandResult> run_batch(const CommandContext& ctx, const Batch& batch) {
  if (auto usable = check_signal_option(batch.conn); !usable) co_return ctx.usage.failure(std::move(usable.error()));
  if (auto routable = check_relay_flags(batch.conn, ctx.security); !routable)
    co_return ctx.usage.failure(std::move(routable.error()));
  auto text = read_whole_file(batch.queue);
  if (!text)
    co_return std::unexpected(Error(ErrorKind::Other, fmt::format("read {}: {}", batch.queue, text.error().message())));
  auto jobs = parse_batch_queue(*text);
  if (!jobs)
    co_return std::unexpected(Error(ErrorKind::Other, fmt::format("parse {}: {}", batch.queue, jobs.error().text())));
  if (jobs->empty()) co_return std::unexpected(Error(ErrorKind::Other, std::string("batch queue is empty")));
  if (auto valid = validate_batch_jobs(*jobs); !valid) co_return std::unexpected(std::move(valid.error()));

  const std::size_t n = jobs->size();
  for (std::size_t i = 1; i <= n; ++i) {
    BatchJob& job = (*jobs)[i - 1];
    write_stderr(fmt::format("[batch {}/{}] code {} — offering {} path(s)…\n", i, n, job.code, job.files.size()));
    const std::size_t paths = job.files.size();
    auto driving = run_send_driver(ctx, batch.conn, job.code, std::move(job.files), fmt::format("[batch {}/{}] Sending", i, n));
    SendDriverRun run = co_await std::move(driving);
    if (!run.result) co_return std::unexpected(std::move(run.result.error()).context(fmt::format("batch stopped at job {}", i)));

    json::Object done;
    done.set("bytes", run.progress->done_bytes.load());
    done.set("event", "done");
    done.set("job", i);
    done.set("jobs", n);
    done.set("paths", paths);
    done.set("role", "send");
    ctx.out().event(done);
    if (!ctx.out().json()) write_stdout(fmt::format("[batch {}/{}] done\n", i, n));
  }
  json::Object done;
  done.set("event", "done");
  done.set("jobs", n);
  done.set("role", "batch");
  ctx.out().event(done);
  if (!ctx.out().json()) write_stdout(fmt::format("batch complete ({} jobs)\n", n));
  co_return CommandResult{};
}

}  // namespace quarn::cli
