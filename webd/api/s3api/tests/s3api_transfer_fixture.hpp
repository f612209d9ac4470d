#pragma once
// What the storage upload and download tests share: the in-process daemon connected to s3rver or
// to a local folder (optionally through a store that holds puts and gets until the test lets them
// go), a scripted chooser that prints the paths the test wrote (and, while the test holds it open,
// first waits to be let go), and the transfer rows followed as the page follows them, by polling.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/change_signal.hpp"
#include "core/env.hpp"
#include "core/integrity.hpp"
#include "core/runtime.hpp"
#include "s3/storage_client.hpp"
#include "tests/support/faulty_object_store.hpp"
#include "tests/support/process.hpp"
#include "webd/api/s3api/tests/s3api_fixture.hpp"

namespace quarn::webd::s3api_testing {

namespace fs = std::filesystem;

// Puts and gets wait for a ticket while the gate is held; the test counts them as they arrive and
// sees how many were waiting at once.
class GatedStore : public quarn::testing::FaultyObjectStore {
 public:
  using FaultyObjectStore::FaultyObjectStore;

  void hold() { held_ = true; }
  // Lets `n` more waiting (or later) calls through.
  void allow(std::size_t n) {
    {
      std::lock_guard l(mu_);
      allowed_ += n;
    }
    signal_.bump();
  }
  void open() {
    held_ = false;
    signal_.bump();
  }
  // Waits until `n` calls have arrived at the gate.
  bool wait_arrived(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::minutes(2), [&] { return arrived_ >= n; });
  }
  // Waits until no call waits at the gate.
  bool wait_idle() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::minutes(2), [&] { return waiting_ == 0; });
  }
  std::size_t most_waiting() {
    std::lock_guard l(mu_);
    return most_;
  }

  boost::asio::awaitable<Result<void>> put(std::string key, std::string bytes) override {
    if (auto passed = co_await gate(); !passed) co_return passed;
    co_return co_await FaultyObjectStore::put(std::move(key), std::move(bytes));
  }
  boost::asio::awaitable<Result<std::unique_ptr<s3::ChunkStream>>> get(std::string key,
                                                                      std::optional<s3::GetRange> range) override {
    if (auto passed = co_await gate(); !passed) co_return std::unexpected(std::move(passed.error()));
    co_return co_await FaultyObjectStore::get(std::move(key), range);
  }

 private:
  boost::asio::awaitable<Result<void>> gate() {
    if (!held_) co_return Result<void>{};
    std::size_t ticket = 0;
    {
      std::lock_guard l(mu_);
      ticket = arrived_++;
      ++waiting_;
      most_ = std::max(most_, waiting_);
    }
    cv_.notify_all();
    Result<void> out;
    for (;;) {
      const auto seen = signal_.value();
      {
        std::lock_guard l(mu_);
        if (!held_ || ticket < allowed_) break;
      }
      if (!co_await signal_.async_wait_change(seen)) {
        out = fail(ErrorKind::Cancelled, "gate wait cancelled");
        break;
      }
    }
    {
      std::lock_guard l(mu_);
      --waiting_;
    }
    cv_.notify_all();
    co_return out;
  }

  std::atomic<bool> held_{false};
  ChangeSignal signal_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t arrived_ = 0, allowed_ = 0, waiting_ = 0, most_ = 0;
};

enum class Back { S3rver, Folder };

inline Hash32 digest(const std::string& bytes) {
  return blake3_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

class StorageTransferTest : public StorageApiTest, public ::testing::WithParamInterface<Back> {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future).get();
  }

  void SetUp() override {
    const std::string script = dir("chooser");
    std::ofstream(script) << "#!/bin/sh\nd='" << local_.path()
                          << "'\nif [ -p \"$d/opened\" ]; then echo open > \"$d/opened\"; read x < \"$d/release\"; fi\n"
                             "cat \"$d/choice\"\n";
    fs::permissions(script, fs::perms::owner_all);
    choose({});
    picker_.emplace(EnvOverride::Values{{"QUARN_WEBD_PICKER", script}});
    StorageApiTest::SetUp();
    // A daemon whose default download folder is the test's own.
    daemon_.reset();
    quarn::testing::InProcessDaemon::Options o;
    o.seed = quarn::testing::InProcessDaemon::default_seed();
    o.seed.download_dir = dir("Downloads");
    daemon_ = std::make_unique<quarn::testing::InProcessDaemon>(o);
    ASSERT_TRUE(daemon_->serving());
    if (GetParam() == Back::S3rver && !s3_.ok()) GTEST_SKIP() << s3_.error();
  }
  // The stores go before the daemon: their pooled connections belong to its runtime too.
  void TearDown() override {
    if (gated_) gated_->open();
    if (daemon_) storage().connection.with([](auto& c) { c.reset(); });
    gated_.reset();
    StorageApiTest::TearDown();
  }

  // Connects the back end under test with key prefix `prefix`, through a gated store when asked;
  // the store underneath is returned.
  std::shared_ptr<s3::ObjectStore> connect(const std::string& prefix, bool gated = false) {
    std::string secret;
    const s3::Profile p =
        s3api_testing::backend_profile(GetParam() == Back::S3rver ? &s3_ : nullptr, store_dir_.path(), prefix, secret);
    auto client = run(s3::open_storage_client(p, secret));
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message);
    if (!client) return nullptr;
    auto store = std::get<std::shared_ptr<s3::ObjectStore>>(client->backend);
    if (GetParam() == Back::S3rver) run(store->remove("probe.txt"));  // s3rver's own starting object
    if (gated) {
      gated_ = std::make_shared<GatedStore>(store);
      client->backend = std::shared_ptr<s3::ObjectStore>(gated_);
    }
    storage().connection.with([&](auto& c) { c = StorageConnection{"c1", std::move(*client)}; });
    return store;
  }

  std::string dir(const std::string& name) const { return local_.path() + "/" + name; }

  // A local file of `bytes` under the test's folder, its folders made; its path.
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = dir(name);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // What the chooser gives next.
  void choose(const std::vector<std::string>& paths) {
    std::ofstream out(dir("choice"));
    for (const auto& p : paths) out << p << "\n";
  }
  // Grants `path` as the page would: chosen through /api/pick.
  void pick(const std::string& path, bool folder) {
    choose({path});
    const auto reply = client().post("/api/pick", folder ? R"({"kind":"folders"})" : "{}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    choose({});
  }

  std::string post(const std::string& route, const std::string& body) {
    const auto reply = client().post("/api/s3/" + route, body);
    EXPECT_EQ(reply.status, 200) << route << ": " << reply.body;
    return reply.body;
  }
  // The transfer id of a started transfer ("" otherwise).
  std::string started(const std::string& route, const std::string& body) {
    const std::string reply = post(route, body);
    EXPECT_EQ(member_of(reply, "ok"), "true") << reply;
    auto id = json::parse(member_of(reply, "id"));
    EXPECT_TRUE(id && id->as_string()) << reply;
    return id && id->as_string() ? *id->as_string() : std::string();
  }

  json::Value progress() {
    auto parsed = json::parse(client().get("/api/s3/progress").body);
    EXPECT_TRUE(parsed);
    return parsed ? std::move(*parsed) : json::Value();
  }
  std::size_t row_count() {
    const auto shown = progress();
    return shown.as_object()->find("transfers")->as_array()->size();
  }

  // The row once `ready` holds for it, as the page would see it polling; none after a generous
  // bound.
  template <class Ready>
  std::optional<json::Object> wait_row(const std::string& id, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto shown = progress();
      for (const auto& t : *shown.as_object()->find("transfers")->as_array())
        if (*t.as_object()->find("id")->as_string() == id && ready(*t.as_object())) return *t.as_object();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << id << " never got there";
    return std::nullopt;
  }
  std::optional<json::Object> wait_ended(const std::string& id) {
    return wait_row(id, [](const json::Object& t) { return !*t.find("active")->as_bool(); });
  }
  static std::string text(const json::Object& row, std::string_view key) { return json::to_string(*row.find(key)); }

  // Every key in the store, sorted.
  std::vector<std::string> keys(s3::ObjectStore& s) {
    std::vector<std::string> out;
    auto pages = s.list_all("");
    for (;;) {
      auto page = run(pages->next());
      if (!page || !*page) break;
      for (auto& o : **page) out.push_back(o.key);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The bytes stored at `key`.
  std::string stored(s3::ObjectStore& s, const std::string& key) {
    auto read = [&]() -> boost::asio::awaitable<Result<std::string>> {
      auto stream = co_await s.get(key, std::nullopt);
      if (!stream) co_return std::unexpected(std::move(stream.error()));
      std::string out;
      for (;;) {
        auto chunk = co_await (*stream)->next();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (chunk->empty()) break;
        out += *chunk;
      }
      co_return out;
    };
    auto bytes = run(read());
    EXPECT_TRUE(bytes) << key << ": " << (bytes ? "" : bytes.error().message);
    return bytes ? *bytes : std::string();
  }
  void put(s3::ObjectStore& s, const std::string& key, std::string bytes) {
    auto stored = run(s.put(key, std::move(bytes)));
    ASSERT_TRUE(stored.has_value()) << key << ": " << stored.error().message;
  }

  Runtime rt_{2};
  quarn::testing::TempDir local_{"quarn-s3-transfer"};
  quarn::testing::TempDir store_dir_{"quarn-s3-transfer-store"};
  quarn::testing::S3rver s3_;
  std::optional<EnvOverride> picker_;
  std::shared_ptr<GatedStore> gated_;
};

inline std::string backend_name(const ::testing::TestParamInfo<Back>& info) {
  return info.param == Back::S3rver ? "S3rver" : "Folder";
}

}  // namespace quarn::webd::s3api_testing
