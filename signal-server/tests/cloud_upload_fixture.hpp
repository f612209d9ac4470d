/*
 * Wires a cloud configuration to a test database and a temporary folder store, and puts uploads
 * into the state that later steps expect. An upload is registered first, which books its quota and
 * adds the registry entry, and only then can parts be stored for it. Results are read back from
 * the SQL tables and the store itself, not from the replies. Registry access takes the uploads
 * mutex, since coroutines on the runtime share the registry with the test thread. Step errors are
 * converted to the status and body a route would send, so tests can compare whole replies.
 */
#pragma once
// Uploads on a real PostgreSQL and a local folder store, with the registry on a clock the test
// moves: the fixture books, stages and reads usage the way the upload code sees them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "core/runtime.hpp"
#include "s3/local_store.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/tests/hub_test_util.hpp"
#include "signal-server/tests/log_capture.hpp"
#include "tests/support/postgres_suite.hpp"
#include "tests/support/process.hpp"

namespace quarn::hub::testing {

// Read as Unix seconds this falls in March 2030, in agreement with MONTH below.
inline constexpr std::int64_t T0 = 1'900'000'000;

class CloudUploadFixture : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before the database is used.
    if (IsSkipped()) return;
    create_database("uploads");
    config = std::make_shared<CloudConfig>();
    config->db = std::make_shared<ConnectionPool>(url(), HUB_POOL_SIZE);
    auto store = s3::open_local_store(folder.path());
    ASSERT_TRUE(store);
    config->object_store = std::move(*store);
    // The registry reads the fixture's atomic on each call, so a test moves time by storing a new
    // value in it.
    config->uploads->now = [this] { return now.load(); };
    ASSERT_TRUE(on_rt(cloud_db(*config)));
  }

  // Runs a coroutine to its end on the runtime and hands back its result, which keeps test bodies
  // sequential.
  template <class T>
  T on_rt(boost::asio::awaitable<T> task) {
    return run(rt_, std::move(task));
  }

  // An entry as begin would leave it, booked in the database too.
  std::string register_upload(const std::string& owner, const std::string& path, std::uint64_t size,
                              std::optional<std::string> package = std::nullopt) {
    // A failed booking is recorded as a test failure, but the entry is still added, because ASSERT
    // macros cannot be used in a function that returns a value.
    EXPECT_TRUE(on_rt(reserve_upload_quota(*config, owner, Plan::Premium, plan_limits(*config, Plan::Premium),
                                           MONTH, size)));
    // The counter padded to 32 hex digits: the first id is 31 zeros and a 1. Ids are unique within
    // one fixture object.
    const std::string id = fmt::format("{:032x}", ++ids_);
    PendingUpload upload;
    upload.size = size;
    upload.part_size = SMALLEST_PART_BYTES;
    upload.part_count = 1;
    upload.started_at = upload.last_activity = now.load();
    upload.package = std::move(package);
    upload.owner = owner;
    upload.path = path;
    upload.month = MONTH;
    std::lock_guard lock(config->uploads->mutex);
    config->uploads->uploads.emplace(id, std::move(upload));
    return id;
  }
  // A stored part as staging would leave it.
  void store_part(const std::string& owner, const std::string& id, std::uint32_t index, const std::string& bytes) {
    // On a failed put the helper returns before the entry is touched, so the registry never lists
    // a part the store lacks.
    ASSERT_TRUE(on_rt(config->object_store->put(staged_part_key(owner, id, index), bytes)));
    std::lock_guard lock(config->uploads->mutex);
    // Throws for an unknown id, so the upload must be registered first. Store each index once, as
    // received grows on every call.
    auto& upload = config->uploads->uploads.at(id);
    upload.staged.insert(index);
    upload.received += bytes.size();
  }
  bool registered(const std::string& id) {
    std::lock_guard lock(config->uploads->mutex);
    return config->uploads->uploads.contains(id);
  }
  std::size_t staged_objects(const std::string& owner, const std::string& id) {
    // The trailing slash limits the listing to this upload. A failed listing is reported as a test
    // failure and counted as 0.
    auto listing = on_rt(config->object_store->list(storage_root(owner) + "/.uploads/" + id + "/"));
    EXPECT_TRUE(listing);
    return listing ? listing->objects.size() : 0;
  }

  struct Usage {
    // The -1 defaults remain when no row exists, which tells a user without a record from one
    // whose usage is zero.
    std::int64_t bytes = -1, objects = -1, ingress = -1;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  // Uses a connection of its own, so it sees only what the upload code has committed. Ingress is
  // kept per month, so the month must be the one the upload was booked in.
  Usage usage(const std::string& sub, const std::string& month = MONTH) {
    pqxx::connection c(url());
    pqxx::nontransaction tx(c);
    Usage out;
    if (auto rows = tx.exec_params("SELECT bytes, objects FROM cloud_usage WHERE user_sub = $1", sub); !rows.empty())
      out.bytes = rows[0][0].as<std::int64_t>(), out.objects = rows[0][1].as<std::int64_t>();
    if (auto rows = tx.exec_params("SELECT ingress FROM cloud_traffic WHERE user_sub = $1 AND ym = $2", sub, month);
        !rows.empty())
      out.ingress = rows[0][0].as<std::int64_t>();
    return out;
  }

  static inline const std::string MONTH = "2030-03";
  std::atomic<std::int64_t> now{T0};
  LogCapture log;
  quarn::testing::TempDir folder{"quarn-cloud-upload"};
  std::shared_ptr<CloudConfig> config;
  // Declared after the config, folder, log and clock, so it is destroyed before them and its work
  // cannot outlive what it uses.
  Runtime rt_{4};

 private:
  std::uint64_t ids_ = 0;
};

// Status and body of a refusal, for tables of expected replies.
struct Refusal {
  unsigned status = 0;
  std::string body;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};
inline Refusal refusal_of(const StringResponse& res) { return Refusal{res.result_int(), res.body()}; }
// A cloud step's refusal as the routes answer it.
inline Refusal refusal_of(const CloudError& error) { return refusal_of(cloud_error_reply(error)); }
// A cloud step's outcome with its refusal as the reply the routes give.
template <class T>
std::expected<T, StringResponse> as_route_reply(CloudResult<T> r) {
  if (!r) return std::unexpected(cloud_error_reply(r.error()));
  return std::move(*r);
}

}  // namespace quarn::hub::testing
