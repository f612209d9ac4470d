// The portal uploader page against the hub's own client over the same portal routes: one file of
// 256 MiB and one of 1 GiB, each sent as a package by the page in headless Chromium and by the
// streaming HTTP client (16 MiB parts, 4 in flight), three rounds with the order swapped each
// time, medians kept. The hub runs in this process with PostgreSQL and its folder on tmpfs. Prints
// MB/s of both, the page's share of the client's, and the page's JS heap growth per size.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <fmt/core.h>
#include <pqxx/pqxx>

#include "core/http_stream.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "signal-server/cloud_db.hpp"
#include "signal-server/console.hpp"
#include "signal-server/http_server.hpp"
#include "signal-server/lib.hpp"
#include "signal-server/listener.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"

namespace quarn::bench {
namespace {

constexpr std::uint64_t MIB = std::uint64_t(1) << 20;
constexpr std::uint64_t PART = 16 * MIB;
constexpr int IN_FLIGHT = 4;

template <class T>
T run_on(Runtime& rt, boost::asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(rt.executor(), std::move(task), [&done](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    done.set_value(std::move(value));
  });
  return result.get();
}

struct Reply {
  unsigned status = 0;
  std::string body;
};

boost::asio::awaitable<Reply> call(const http::StreamClient& client, http::StreamRequest request) {
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return Reply{};
  auto body = co_await sent->read_all();
  co_return Reply{sent->status, body ? *body : std::string()};
}

std::string field(const std::string& body, const std::string& key) {
  auto v = json::parse(body);
  if (!v || !v->as_object()) return "";
  const json::Value* f = v->as_object()->find(key);
  if (!f) return "";
  if (const std::string* s = f->as_string()) return *s;
  if (const std::uint64_t* n = f->as_uint()) return std::to_string(*n);
  return "";
}

class PortalBench {
 public:
  bool start(benchmark::State& state) {
    if (!pg_.ok()) {
      state.SkipWithError(("PostgreSQL did not start: " + pg_.error()).c_str());
      return false;
    }
    std::filesystem::create_directories(dir_ + "/store");
    const std::map<std::string, std::string> env = {
        {"QUARN_CLOUD_DIR", dir_ + "/store"},
        {"QUARN_CLOUD_LIMITS", R"({"basic":{"storageBytes":0,"ingressBytes":0,"egressBytes":0}})"},
    };
    const hub::EnvLookup lookup = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    hub::HubConfig config;
    config.pg_url = pg_.url();
    auto router = hub::run(std::move(config), rt, lookup, hub::Console{[](std::string_view) {}, [](std::string_view) {}});
    auto listener = hub::bind_tcp_listener("127.0.0.1:0");
    if (!router || !listener) {
      state.SkipWithError("the hub did not start");
      return false;
    }
    port_ = listener->local_addr()->port;
    server_ = std::thread([this, l = std::move(*listener), router]() mutable { (void)hub::serve_http(rt, std::move(l), router); });
    // The hub makes its tables at its first lease; the batch runs again harmlessly, so it runs here
    // first and the portal and its owner's plan follow.
    const std::string rows = std::string(hub::CLOUD_SCHEMA_SQL) +
        "INSERT INTO cloud_portals (token, owner_sub, name, message, dest_path, require_email, max_package_bytes, "
        "max_daily_bytes, day_bytes, day_start, enabled, revoked, created_at) VALUES ('" + TOKEN +
        "', 'bench', 'Bench', '', 'Inbox', false, 1099511627776, 1099511627776, 0, 0, true, false, 1); "
        "INSERT INTO cloud_usage (user_sub, plan) VALUES ('bench', 'basic')";
    std::string failure;
    for (int i = 0; i < 100; ++i) {
      try {
        pqxx::connection c(pg_.url());
        pqxx::nontransaction tx(c);
        tx.exec(rows);
        failure.clear();
        break;
      } catch (const std::exception& e) {
        failure = e.what();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (!failure.empty()) {
      state.SkipWithError(("the portal was not written: " + failure).c_str());
      return false;
    }
    return true;
  }
  ~PortalBench() {
    rt.stop();
    if (server_.joinable()) server_.join();
    std::filesystem::remove_all(dir_);
  }

  std::string make_file(std::uint64_t size) {
    const std::string path = dir_ + "/f" + std::to_string(size / MIB) + ".bin";
    std::ofstream out(path, std::ios::binary);
    std::string block(MIB, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7919) % 251);
    for (std::uint64_t done = 0; done < size; done += MIB) out.write(block.data(), static_cast<std::streamsize>(MIB));
    return path;
  }
  // Empties the store between sends so tmpfs holds one package at a time.
  void clear_store() {
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/store")) std::filesystem::remove_all(e.path());
  }

  struct PageRun {
    double seconds = 0;
    double heap_growth = 0;
    std::string failed;
  };
  PageRun page(const std::string& file) {
    const std::string puppeteer =
        std::string(QUARN_SOURCE_DIR) + "/tools/npm/puppeteer-core/node_modules/puppeteer-core";
    const std::string config = "{\"url\":" + json::quote(base()) + ",\"file\":" + json::quote(file) +
                               ",\"profile\":" + json::quote(dir_ + "/profile") + "}";
    const auto done = testing::run_command({"node", std::string(QUARN_SOURCE_DIR) + "/bench/portal_page_bench.js", config},
                                           {{"QUARN_PUPPETEER", puppeteer}, {"QUARN_CHROMIUM", "/usr/bin/chromium"}},
                                           std::chrono::minutes(20));
    PageRun r;
    const auto last = done.output.rfind("\n{");
    auto v = json::parse(std::string_view(done.output).substr(last == std::string::npos ? done.output.size() : last + 1));
    if (!v || !v->as_object()) {
      r.failed = done.output;
      return r;
    }
    const auto number = [&](const char* key) {
      const json::Value* f = v->as_object()->find(key);
      if (!f) return 0.0;
      if (const double* d = f->as_double()) return *d;
      if (const std::uint64_t* u = f->as_uint()) return static_cast<double>(*u);
      if (const std::int64_t* i = f->as_int()) return static_cast<double>(*i);
      return 0.0;
    };
    r.seconds = number("seconds");
    r.heap_growth = number("after") - number("before");
    if (const json::Value* f = v->as_object()->find("failed"); f && f->as_string()) r.failed = *f->as_string();
    return r;
  }

  // The same package by the streaming client; seconds, or a negative number when a step failed.
  double client(const std::string& file, std::uint64_t size) {
    auto made = http::StreamClient::create();
    if (!made) return -1;
    const http::StreamClient& c = *made;
    const auto json_post = [&](const std::string& path, const std::string& body) {
      http::StreamRequest req;
      req.method = "POST";
      req.url = base() + path;
      req.headers = {{"Content-Type", "application/json"}};
      req.body = body;
      return run_on(rt, call(c, std::move(req)));
    };
    const auto started = std::chrono::steady_clock::now();
    const Reply created = json_post("/package", R"({"files":[{"path":"f.bin","size":)" + std::to_string(size) + "}]}");
    const std::string pkg = field(created.body, "packageId"), grant = field(created.body, "grant");
    const Reply init = json_post("/upload/init", R"({"pkg":")" + pkg + R"(","grant":")" + grant +
                                                     R"(","path":"f.bin","size":)" + std::to_string(size) +
                                                     ",\"maxPartSize\":" + std::to_string(PART) + "}");
    const std::string id = field(init.body, "uploadId");
    const std::uint64_t part = std::stoull("0" + field(init.body, "partSize"));
    const std::uint64_t parts = std::stoull("0" + field(init.body, "partCount"));
    if (created.status != 200 || init.status != 200 || part == 0) return -1;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> senders;
    for (int i = 0; i < IN_FLIGHT; ++i) {
      senders.emplace_back([&] {
        const int fd = ::open(file.c_str(), O_RDONLY);
        for (std::uint64_t n; (n = next++) < parts;) {
          const std::uint64_t length = std::min(part, size - n * part);
          std::string bytes(length, '\0');
          if (::pread(fd, bytes.data(), length, static_cast<off_t>(n * part)) != static_cast<ssize_t>(length)) ok = false;
          http::StreamRequest req;
          req.method = "PUT";
          req.url = base() + "/upload/part?pkg=" + pkg + "&grant=" + grant + "&id=" + id + "&n=" + std::to_string(n);
          req.body = std::move(bytes);
          if (run_on(rt, call(c, std::move(req))).status != 200) ok = false;
        }
        ::close(fd);
      });
    }
    for (auto& t : senders) t.join();
    const Reply completed = json_post("/upload/complete", R"({"pkg":")" + pkg + R"(","grant":")" + grant +
                                                              R"(","uploadId":")" + id + "\"}");
    const Reply finished = json_post("/package/" + pkg + "/complete", R"({"grant":")" + grant + "\"}");
    if (!ok || completed.status != 200 || finished.status != 200) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  Runtime rt{4};

 private:
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/storage/p/" + TOKEN; }

  inline static const std::string TOKEN = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
  testing::PostgresCluster pg_;
  std::string dir_ = "/dev/shm/quarn-portal-bench-" + std::to_string(::getpid());
  std::uint16_t port_ = 0;
  std::thread server_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_PortalPageAgainstClient(benchmark::State& state) {
  PortalBench bench;
  if (!bench.start(state)) return;
  for (auto _ : state) {
    for (const std::uint64_t size : {256 * MIB, 1024 * MIB}) {
      const std::string file = bench.make_file(size);
      std::vector<double> page_mbs, client_mbs, heap;
      for (int round = 0; round < 3; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
          const bool page_first = round % 2 == 0;
          bench.clear_store();
          if ((turn == 0) == page_first) {
            const auto r = bench.page(file);
            if (!r.failed.empty() || r.seconds <= 0) {
              state.SkipWithError(("the page did not send: " + r.failed).c_str());
              return;
            }
            page_mbs.push_back(static_cast<double>(size) / MIB / r.seconds);
            heap.push_back(r.heap_growth / MIB);
          } else {
            const double seconds = bench.client(file, size);
            if (seconds <= 0) {
              state.SkipWithError("the client did not send");
              return;
            }
            client_mbs.push_back(static_cast<double>(size) / MIB / seconds);
          }
        }
      }
      std::filesystem::remove(file);
      const double page = median(page_mbs), client = median(client_mbs);
      fmt::print("portal page {} MiB: page {:.1f} MB/s, client {:.1f} MB/s, page/client {:.0f} %, page JS heap growth "
                 "{:.2f} MiB\n",
                 size / MIB, page, client, 100 * page / client, median(heap));
    }
  }
}
BENCHMARK(BM_PortalPageAgainstClient)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quarn::bench
