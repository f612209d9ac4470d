// A folder of many small objects copied and then moved inside one account through the hub (in this
// process, its real route table, PostgreSQL and an s3rver bucket behind it) beside the same store
// calls made straight on the store: one listing, then a copy or a rename per object. The hub adds a
// probe of each destination and its bookings, so its time should stay within a small multiple of
// the bare one. Figures: seconds of each and the hub's time over the bare time.
// QUARN_BENCH_CLOUD_OBJECTS sets the number of objects (1000).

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
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "s3/s3_store.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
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

std::size_t bench_objects() {
  const char* v = std::getenv("QUARN_BENCH_CLOUD_OBJECTS");
  return v ? std::strtoull(v, nullptr, 10) : 1000;
}

template <class F>
double seconds(F f, bool& ok) {
  const auto t0 = std::chrono::steady_clock::now();
  ok = f() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool curl_post(std::uint16_t port, const std::string& auth, const std::string& route, const std::string& body) {
  const std::vector<std::string> args = {"curl", "-s", "-f", "-o", "/dev/null", "-H", auth, "-H",
                                         "Content-Type: application/json", "--data", body,
                                         fmt::format("http://127.0.0.1:{}/storage/{}", port, route)};
  return testing::run_command(args, {}, std::chrono::minutes(10)).exit_code == 0;
}

// What the hub asks of the store for a folder, without its probes: the listing, then per object
// a copy (or a rename) to the same relative key under `to`.
boost::asio::awaitable<bool> bare_folder(s3::ObjectStore& store, std::string from, std::string to, bool rename) {
  std::vector<std::string> keys;
  auto pages = store.list_all(from);
  for (;;) {
    auto page = co_await pages->next();
    if (!page) co_return false;
    if (!*page) break;
    for (auto& o : **page) keys.push_back(std::move(o.key));
  }
  for (const auto& key : keys) {
    const std::string dest = to + key.substr(from.size());
    if (rename) {
      if (!co_await store.rename(key, dest)) co_return false;
    } else if (!co_await store.copy(key, dest)) {
      co_return false;
    }
  }
  co_return true;
}

boost::asio::awaitable<bool> fill_folder(s3::ObjectStore& store, std::string prefix, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!co_await store.put(fmt::format("{}{:04}.txt", prefix, i), std::string(64, 'x'))) co_return false;
  co_return true;
}

void BM_FolderCopyAndMoveThroughTheHubBesideBareStoreCalls(benchmark::State& state) {
  const std::size_t count = bench_objects();
  CloudBenchHub bed;
  if (!bed.start(state)) return;
  auto store = bed.store(state);
  if (!store) return;
  Runtime& rt = bed.rt;
  const std::uint16_t port = bed.port;
  const std::string& auth = bed.auth;
  auto on_rt = [&](boost::asio::awaitable<bool> task) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
  };
  const std::string root = hub::cloud_object_key("bench", "") + "/";

  for (auto _ : state) {
    bool ok = on_rt(fill_folder(*store, root + "hub/", count)) && on_rt(fill_folder(*store, root + "bare/", count));
    const double hub_copy = seconds([&] { return curl_post(port, auth, "copy", R"({"from":"hub","to":"hub2","dir":true})"); }, ok);
    const double bare_copy = seconds([&] { return on_rt(bare_folder(*store, root + "bare/", root + "bare2/", false)); }, ok);
    const double hub_move = seconds([&] { return curl_post(port, auth, "move", R"({"from":"hub2","to":"hub3","dir":true})"); }, ok);
    const double bare_move = seconds([&] { return on_rt(bare_folder(*store, root + "bare2/", root + "bare3/", true)); }, ok);
    if (!ok) state.SkipWithError("a copy or move failed");
    state.counters["objects"] = static_cast<double>(count);
    state.counters["hub_copy_s"] = hub_copy;
    state.counters["bare_copy_s"] = bare_copy;
    state.counters["copy_hub_over_bare"] = bare_copy > 0 ? hub_copy / bare_copy : 0;
    state.counters["hub_move_s"] = hub_move;
    state.counters["bare_move_s"] = bare_move;
    state.counters["move_hub_over_bare"] = bare_move > 0 ? hub_move / bare_move : 0;
  }
}
BENCHMARK(BM_FolderCopyAndMoveThroughTheHubBesideBareStoreCalls)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
