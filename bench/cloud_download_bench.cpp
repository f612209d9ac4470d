// One large stored file through the hub beside the same transfer straight to the object store: the
// hub (in this process, its real route table, PostgreSQL and an s3rver bucket behind it) answering
// GET and PUT /storage/file to curl, and curl with SigV4 against s3rver for the same object. The hub
// relays without a copy, so its rate should come close to the direct one; the hub's PUT is also
// shown beside our multipart writer fed straight to s3rver with the hub's geometry (5 MiB parts,
// 8 in flight). Figures: MB/s of each,
// the hub's share of the direct rate, and the growth of this process's peak resident size during
// each hub transfer (the hub is the only part of it that moves bytes; curl runs as a child).
// QUARN_BENCH_CLOUD_BYTES sets the size (1 GiB).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "bench/cloud_bench_hub.hpp"
#include "bench/peak_rss.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "s3/s3_store.hpp"
#include "signal-server/base/console.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/hub/lib.hpp"
#include "signal-server/http/listener.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"

namespace {

using namespace quarn;
namespace testing = quarn::testing;
using quarn::bench::CloudBenchHub;

std::uint64_t bench_bytes() {
  const char* v = std::getenv("QUARN_BENCH_CLOUD_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (std::uint64_t(1) << 30);
}

using quarn::bench::timed;
using quarn::bench::Timed;

// The file through one multipart writer, as the hub's direct upload writes a large body.
boost::asio::awaitable<Result<void>> multipart_upload(s3::ObjectStore& store, std::string key, std::string path) {
  auto writer = co_await store.start_multipart(std::move(key), 8);
  if (!writer) co_return std::unexpected(writer.error());
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  for (;;) {
    std::string chunk(256 * 1024, '\0');
    const ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
    if (n < 0) co_return fail(ErrorKind::Io, "read the source");
    if (n == 0) break;
    chunk.resize(static_cast<std::size_t>(n));
    if (auto wrote = co_await (*writer)->write(std::move(chunk)); !wrote) co_return std::unexpected(wrote.error());
  }
  co_return co_await (*writer)->finish();
}

bool curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-s", "-f"});
  return testing::run_command(args, {}, std::chrono::minutes(10)).exit_code == 0;
}

void BM_CloudFileThroughTheHubBesideDirect(benchmark::State& state) {
  const std::uint64_t size = bench_bytes();
  CloudBenchHub bed;
  if (!bed.start(state)) return;
  Runtime& rt = bed.rt;
  const std::string& auth = bed.auth;
  const auto& s3 = bed.s3();
  const std::uint16_t port = bed.port;
  const std::string hub_url = fmt::format("http://127.0.0.1:{}/storage/file?path=bench.bin", port);
  const std::string direct_url = s3.endpoint() + "/" + s3.bucket() + "/direct.bin";
  const std::vector<std::string> sigv4 = {"--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                                          std::string(testing::S3rver::access_key) + ":" + testing::S3rver::secret_key,
                                          "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
  testing::TempDir dir("quarn-download-bench");
  const std::string source = dir.path() + "/source.bin";
  testing::run_command({"dd", "if=/dev/urandom", "of=" + source, "bs=1M", "count=" + std::to_string(size >> 20)}, {},
                       std::chrono::minutes(5));

  auto writer_store = bed.store(state);
  if (!writer_store) return;

  for (auto _ : state) {
    auto direct_args = [&](std::vector<std::string> tail) {
      std::vector<std::string> a = sigv4;
      a.insert(a.end(), tail.begin(), tail.end());
      return a;
    };
    const Timed direct_put = timed(size, [&] { return curl(direct_args({"-T", source, "-o", "/dev/null", direct_url})); });
    const Timed writer_put = timed(size, [&] {
      auto up = boost::asio::co_spawn(rt.executor(), multipart_upload(*writer_store, "writer.bin", source),
                                      boost::asio::use_future);
      return up.get().has_value();
    });
    const Timed hub_put = timed(size, [&] { return curl({"-H", auth, "-T", source, "-o", "/dev/null", hub_url}); });
    const Timed direct_get = timed(size, [&] { return curl(direct_args({"-o", "/dev/null", direct_url})); });
    const Timed hub_get = timed(size, [&] { return curl({"-H", auth, "-o", "/dev/null", hub_url}); });
    state.counters["direct_put_MBps"] = direct_put.mbps;
    state.counters["hub_put_MBps"] = hub_put.mbps;
    state.counters["hub_put_share_of_direct"] = direct_put.mbps > 0 ? hub_put.mbps / direct_put.mbps : 0;
    state.counters["writer_put_MBps"] = writer_put.mbps;
    state.counters["hub_put_share_of_writer"] = writer_put.mbps > 0 ? hub_put.mbps / writer_put.mbps : 0;
    state.counters["hub_put_peak_rss_growth_MiB"] = hub_put.rss_growth_mib;
    state.counters["direct_get_MBps"] = direct_get.mbps;
    state.counters["hub_get_MBps"] = hub_get.mbps;
    state.counters["hub_get_share_of_direct"] = direct_get.mbps > 0 ? hub_get.mbps / direct_get.mbps : 0;
    state.counters["hub_get_peak_rss_growth_MiB"] = hub_get.rss_growth_mib;
  }
}
BENCHMARK(BM_CloudFileThroughTheHubBesideDirect)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
