// The portal uploader page against the hub's own client over the same portal routes: one file of
// 256 MiB and one of 1 GiB, each sent as a package by the page in headless Chromium and by the
// streaming HTTP client (16 MiB parts, 4 in flight), three rounds with the order swapped each
// time, medians kept. The hub runs in this process with PostgreSQL and its folder on tmpfs. Prints
// MB/s of both, the page's share of the client's, the page's JS heap growth per size, and each
// send's time before, during and after its parts. A second benchmark sends the parts alone from
// Chromium without the page, to the hub and to a sink that discards, to tell the browser's own
// rate apart from the hub's and the page's.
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

#include "bench/discard_listener.hpp"
#include "core/http_stream.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/base/console.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/hub/lib.hpp"
#include "signal-server/http/listener.hpp"
#include "tests/support/build_paths.hpp"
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

double number(const json::Value& v, const char* key) {
  const json::Value* f = v.as_object() ? v.as_object()->find(key) : nullptr;
  if (!f) return 0.0;
  if (const double* d = f->as_double()) return *d;
  if (const std::uint64_t* u = f->as_uint()) return static_cast<double>(*u);
  if (const std::int64_t* i = f->as_int()) return static_cast<double>(*i);
  return 0.0;
}

std::map<std::string, std::string> browser_env() {
  return {{"QUARN_PUPPETEER", quarn::testing::source_path().string() + "/tools/npm/puppeteer-core/node_modules/puppeteer-core"},
          {"QUARN_CHROMIUM", "/usr/bin/chromium"}};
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

  // One send's seconds and the span of its parts within them.
  struct Steps {
    double seconds = 0;
    double parts_from = 0;
    double parts_to = 0;
  };
  struct PageRun {
    Steps steps;
    double heap_growth = 0;
    std::string failed;
  };
  PageRun page(const std::string& file) {
    const std::string config = "{\"url\":" + json::quote(base()) + ",\"file\":" + json::quote(file) +
                               ",\"profile\":" + json::quote(dir_ + "/profile") + "}";
    const auto done = testing::run_command({"node", quarn::testing::source_path().string() + "/bench/portal_page_bench.js", config},
                                           browser_env(), std::chrono::minutes(20));
    PageRun r;
    const auto last = done.output.rfind("\n{");
    auto v = json::parse(std::string_view(done.output).substr(last == std::string::npos ? done.output.size() : last + 1));
    if (!v || !v->as_object()) {
      r.failed = done.output;
      return r;
    }
    r.steps = {number(*v, "seconds"), number(*v, "partsFrom"), number(*v, "partsTo")};
    r.heap_growth = number(*v, "after") - number(*v, "before");
    if (const json::Value* f = v->as_object()->find("failed"); f && f->as_string()) r.failed = *f->as_string();
    return r;
  }

  Reply json_post(const http::StreamClient& c, const std::string& path, const std::string& body) {
    http::StreamRequest req;
    req.method = "POST";
    req.url = base() + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    return run_on(rt, call(c, std::move(req)));
  }

  // A package of one file, its multipart upload opened by the streaming client.
  struct Upload {
    std::string pkg, grant, id;
    std::uint64_t part = 0, parts = 0;
  };
  std::optional<Upload> open_upload(const http::StreamClient& c, std::uint64_t size) {
    const Reply created = json_post(c, "/package", R"({"files":[{"path":"f.bin","size":)" + std::to_string(size) + "}]}");
    Upload u{field(created.body, "packageId"), field(created.body, "grant")};
    const Reply init = json_post(c, "/upload/init", R"({"pkg":")" + u.pkg + R"(","grant":")" + u.grant +
                                                        R"(","path":"f.bin","size":)" + std::to_string(size) +
                                                        ",\"maxPartSize\":" + std::to_string(PART) + "}");
    u.id = field(init.body, "uploadId");
    u.part = std::stoull("0" + field(init.body, "partSize"));
    u.parts = std::stoull("0" + field(init.body, "partCount"));
    if (created.status != 200 || init.status != 200 || u.part == 0) return std::nullopt;
    return u;
  }
  // The part route of `u` up to its part number.
  std::string part_url(const Upload& u) const {
    return base() + "/upload/part?pkg=" + u.pkg + "&grant=" + u.grant + "&id=" + u.id + "&n=";
  }

  // Every part of `u`, IN_FLIGHT at once, each read from the file into memory first.
  bool send_parts(const http::StreamClient& c, const Upload& u, const std::string& file, std::uint64_t size) {
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> senders;
    for (int i = 0; i < IN_FLIGHT; ++i) {
      senders.emplace_back([&] {
        const int fd = ::open(file.c_str(), O_RDONLY);
        for (std::uint64_t n; (n = next++) < u.parts;) {
          const std::uint64_t length = std::min(u.part, size - n * u.part);
          std::string bytes(length, '\0');
          if (::pread(fd, bytes.data(), length, static_cast<off_t>(n * u.part)) != static_cast<ssize_t>(length)) ok = false;
          http::StreamRequest req;
          req.method = "PUT";
          req.url = part_url(u) + std::to_string(n);
          req.body = std::move(bytes);
          if (run_on(rt, call(c, std::move(req))).status != 200) ok = false;
        }
        ::close(fd);
      });
    }
    for (auto& t : senders) t.join();
    return ok;
  }

  // The same package by the streaming client; no steps when one failed.
  std::optional<Steps> client(const std::string& file, std::uint64_t size) {
    auto made = http::StreamClient::create();
    if (!made) return std::nullopt;
    const http::StreamClient& c = *made;
    const auto started = std::chrono::steady_clock::now();
    const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    const auto u = open_upload(c, size);
    if (!u) return std::nullopt;
    Steps steps;
    steps.parts_from = since();
    if (!send_parts(c, *u, file, size)) return std::nullopt;
    steps.parts_to = since();
    const Reply completed = json_post(c, "/upload/complete", R"({"pkg":")" + u->pkg + R"(","grant":")" + u->grant +
                                                                 R"(","uploadId":")" + u->id + "\"}");
    const Reply finished = json_post(c, "/package/" + u->pkg + "/complete", R"({"grant":")" + u->grant + "\"}");
    if (completed.status != 200 || finished.status != 200) return std::nullopt;
    steps.seconds = since();
    return steps;
  }

  // Only the parts of one opened upload by the client, timed from the first to the last reply.
  double client_parts(const std::string& file, std::uint64_t size) {
    auto made = http::StreamClient::create();
    if (!made) return -1;
    const auto u = open_upload(*made, size);
    if (!u) return -1;
    const auto started = std::chrono::steady_clock::now();
    if (!send_parts(*made, *u, file, size)) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  // The same parts from Chromium without the page (bench/portal_page_probe.js), to the hub's part
  // route of a freshly opened upload or to `sink`; seconds, or a negative number.
  // With a `report` name, the requests the document made, the connections they opened and the
  // browser's busiest threads are printed under it.
  double browser_parts(const std::string& file, std::uint64_t size, const std::string& method,
                       const std::string* sink, const std::string* report) {
    std::string origin, target;
    if (sink) {
      origin = *sink + "/";
      target = *sink + "/part?n=";
    } else {
      auto made = http::StreamClient::create();
      if (!made) return -1;
      const auto u = open_upload(*made, size);
      if (!u) return -1;
      origin = base();
      target = part_url(*u);
    }
    const std::string config = "{\"origin\":" + json::quote(origin) + ",\"target\":" + json::quote(target) +
                               ",\"file\":" + json::quote(file) + ",\"part\":" + std::to_string(PART) +
                               ",\"slots\":" + std::to_string(IN_FLIGHT) + ",\"method\":" + json::quote(method) +
                               ",\"profile\":" + json::quote(dir_ + "/profile") + "}";
    const auto done = testing::run_command({"node", quarn::testing::source_path().string() + "/bench/portal_page_probe.js", config},
                                           browser_env(), std::chrono::minutes(20));
    std::filesystem::remove_all(dir_ + "/profile");
    const auto last = done.output.rfind("\n{");
    auto v = json::parse(std::string_view(done.output).substr(last == std::string::npos ? done.output.size() : last + 1));
    if (!v || !v->as_object()) return -1;
    const json::Value* failed = v->as_object()->find("failed");
    if (failed && failed->as_string() && !failed->as_string()->empty()) {
      fmt::print("probe {}: {}\n", method, *failed->as_string());
      return -1;
    }
    if (report) {
      const json::Value* requests = v->as_object()->find("requests");
      const json::Value* threads = v->as_object()->find("threads");
      // Only a progress listener sees a body's last byte go.
      const std::string tail =
          method == "xhr" ? fmt::format(", {} ms from a part's last byte to its reply", number(*v, "tailMs")) : "";
      fmt::print("portal parts {} MiB, {}: requests {}, {} opened a connection{}; busiest threads {}\n", size / MIB,
                 *report, requests ? json::to_string(*requests) : std::string("?"), number(*v, "connections"), tail,
                 threads ? json::to_string(*threads) : std::string("?"));
    }
    return number(*v, "seconds");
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

// A loopback sink for the browser's parts: every body is read and thrown away, a GET is answered
// with an empty page, so a browser has an origin to send from.
boost::asio::awaitable<DiscardListener::Reply> sink_answer(const DiscardListener::Head& req,
                                                                  boost::asio::any_io_executor) {
  namespace beast_http = boost::beast::http;
  const bool page = req.method() == beast_http::verb::get;
  DiscardListener::Reply res{beast_http::status::ok, 11};
  res.set(beast_http::field::content_type, page ? "text/html" : "application/json");
  res.body() = page ? "<!doctype html><title>sink</title>" : "{\"ok\":true}";
  co_return res;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Medians of each step over the rounds: seconds before the parts, the parts' MB/s, seconds after.
struct StepFigures {
  std::vector<double> before, parts, after;
  void add(const PortalBench::Steps& s, std::uint64_t size) {
    before.push_back(s.parts_from);
    parts.push_back(static_cast<double>(size) / MIB / (s.parts_to - s.parts_from));
    after.push_back(s.seconds - s.parts_to);
  }
  std::string line() const {
    return fmt::format("{:.2f} s before the parts, parts {:.1f} MB/s, {:.2f} s after", median(before), median(parts),
                       median(after));
  }
};

void BM_PortalPageAgainstClient(benchmark::State& state) {
  PortalBench bench;
  if (!bench.start(state)) return;
  for (auto _ : state) {
    for (const std::uint64_t size : {256 * MIB, 1024 * MIB}) {
      const std::string file = bench.make_file(size);
      std::vector<double> page_mbs, client_mbs, heap;
      StepFigures page_steps, client_steps;
      for (int round = 0; round < 3; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
          const bool page_first = round % 2 == 0;
          bench.clear_store();
          if ((turn == 0) == page_first) {
            const auto r = bench.page(file);
            if (!r.failed.empty() || r.steps.seconds <= 0) {
              state.SkipWithError(("the page did not send: " + r.failed).c_str());
              return;
            }
            page_mbs.push_back(static_cast<double>(size) / MIB / r.steps.seconds);
            page_steps.add(r.steps, size);
            heap.push_back(r.heap_growth / MIB);
          } else {
            const auto steps = bench.client(file, size);
            if (!steps) {
              state.SkipWithError("the client did not send");
              return;
            }
            client_mbs.push_back(static_cast<double>(size) / MIB / steps->seconds);
            client_steps.add(*steps, size);
          }
        }
      }
      std::filesystem::remove(file);
      const double page = median(page_mbs), client = median(client_mbs);
      fmt::print("portal page {} MiB: page {:.1f} MB/s, client {:.1f} MB/s, page/client {:.0f} %, page JS heap growth "
                 "{:.2f} MiB\n",
                 size / MIB, page, client, 100 * page / client, median(heap));
      fmt::print("portal page {} MiB steps: page {}; client {}\n", size / MIB, page_steps.line(), client_steps.line());
    }
  }
}
BENCHMARK(BM_PortalPageAgainstClient)->Iterations(1)->Unit(benchmark::kSecond);

// Where the page's time goes: the parts alone, from Chromium without the page by XMLHttpRequest
// with and without an upload progress listener and by fetch() with a Blob body, to the hub's part
// route and to a loopback sink that only reads and discards, beside the client's parts to the hub.
// Three rounds, the rows' order turned each round, medians.
void BM_PortalPartsProbe(benchmark::State& state) {
  PortalBench bench;
  if (!bench.start(state)) return;
  DiscardListener sink(sink_answer, 1, 64);
  const std::string sink_url = sink.endpoint();
  struct Row {
    std::string name;
    std::string method;  // empty for the client
    const std::string* sink;
  };
  const std::vector<Row> rows = {
      {"client -> hub", "", nullptr},          {"xhr+progress -> hub", "xhr", nullptr},
      {"xhr+progress -> sink", "xhr", &sink_url}, {"xhr -> hub", "xhr-quiet", nullptr},
      {"xhr -> sink", "xhr-quiet", &sink_url},    {"fetch -> hub", "fetch", nullptr},
      {"fetch -> sink", "fetch", &sink_url},
  };
  for (auto _ : state) {
    for (const std::uint64_t size : {256 * MIB, 1024 * MIB}) {
      const std::string file = bench.make_file(size);
      std::vector<std::vector<double>> mbs(rows.size());
      for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < rows.size(); ++k) {
          const std::size_t i = (k + static_cast<std::size_t>(round) * 3) % rows.size();
          bench.clear_store();
          const Row& row = rows[i];
          const double seconds = row.method.empty() ? bench.client_parts(file, size)
                                                    : bench.browser_parts(file, size, row.method, row.sink,
                                                                        round == 0 ? &row.name : nullptr);
          if (seconds <= 0) {
            state.SkipWithError(("no figure for " + row.name).c_str());
            return;
          }
          mbs[i].push_back(static_cast<double>(size) / MIB / seconds);
        }
      }
      std::filesystem::remove(file);
      for (std::size_t i = 0; i < rows.size(); ++i)
        fmt::print("portal parts {} MiB, {}: {:.1f} MB/s\n", size / MIB, rows[i].name, median(mbs[i]));
    }
  }
}
BENCHMARK(BM_PortalPartsProbe)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quarn::bench
