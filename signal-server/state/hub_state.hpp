#pragma once
// The hub's shared state: one record built once by `run` and shared by reference counting with
// every handler, signalling connection and background task. Each member carries its own lock and no
// lock covers two members: a coroutine-aware lock for the table whose holders may suspend (tag
// subscriptions), a blocking mutex held for one look-up or update for the other tables, a
// reader-writer lock for the version policy, atomics for the counters.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async/async_mutex.hpp"
#include "signal-server/auth/auth.hpp"
#include "signal-server/db/database.hpp"
#include "signal-server/base/geoip.hpp"
#include "signal-server/base/hub_config.hpp"
#include "signal-server/base/ip_addr.hpp"
#include "signal-server/limits/join_throttle.hpp"
#include "signal-server/base/live_session.hpp"
#include "signal-server/base/policy.hpp"
#include "signal-server/policy/policy_store.hpp"
#include "signal-server/limits/ratelimit.hpp"
#include "signal-server/limits/speedtest_limits.hpp"
#include "signal-server/store/store.hpp"

namespace quarn::hub {

// Defined by the services that own them.
struct Room;           // the peers seated under one room code
struct TagSubscriber;  // a signalling connection subscribed to a user's tag events
struct CloudConfig;    // hosted storage
class TagService;      // identity tags

// A table behind a blocking mutex, held only for one look-up or update.
template <class Map>
struct Locked {
  mutable std::mutex mutex;
  Map map;
};

// Every use of a room is a few synchronous steps (look up, seat, queue a frame), so a plain mutex:
// a coroutine lock would hand over through the executor's queue, the table locked all that while.
struct RoomTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Room>> rooms;
};

struct TagSubscriberTable {
  AsyncMutex lock;
  std::map<std::string, std::vector<std::shared_ptr<TagSubscriber>>> by_user;
};

// What a data plane advertises: its address and certificate fingerprint.
struct DataPlaneInfo {
  std::string advertise;
  std::string cert_sha256;
};

// Set at most once, read without a lock.
template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;
  ~SetOnce() { delete value_.load(std::memory_order_acquire); }

  // False (and the value dropped) when it was already set.
  bool set(T value) {
    auto fresh = std::make_unique<T>(std::move(value));
    T* expected = nullptr;
    if (!value_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return false;
    fresh.release();
    return true;
  }
  const T* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> value_{nullptr};
};

struct HubState {
  HubState(HubConfig config, AuthState auth, std::shared_ptr<const GeoIp> geo, DbHandle database,
           BudgetLimits budget_limits);
  HubState(const HubState&) = delete;
  HubState& operator=(const HubState&) = delete;

  RoomTable rooms;
  const HubConfig hub_config;
  Locked<std::map<IpAddr, std::uint32_t>> conns_per_addr;  // an entry only while its count is at least 1
  std::atomic<std::uint32_t> conn_count{0};
  AuthState auth_state;
  Locked<std::unordered_map<std::uint64_t, LiveSession>> live_sessions;
  const std::shared_ptr<const GeoIp> geoip;  // none: every location is unknown
  const DbHandle db;
  HistoryStore history;  // set by `run` before the state is shared; no pool: history disabled
  std::shared_ptr<CloudConfig> cloud_store;  // none: cloud storage is off
  std::shared_ptr<TagService> tags;         // only with a database pool
  TagSubscriberTable tag_subscribers;
  SetOnce<DataPlaneInfo> cloud_quic_info;
  SetOnce<DataPlaneInfo> speedtest_tcp_info;
  const std::shared_ptr<SpeedtestLimits> speedtest_limits = std::make_shared<SpeedtestLimits>();
  const std::optional<std::string> admin_token;
  const std::optional<std::string> forget_token;
  const std::optional<std::string> usage_token;
  VersionPolicyStore version_policy;
  Locked<std::map<std::string, std::uint64_t>> version_rejects;  // by reason label
  std::atomic<std::uint64_t> unknown_drops{0};
  std::atomic<std::uint64_t> next_session_id{1};  // signalling sessions are numbered from 1
  BudgetTable budgets;
  JoinThrottle join_throttle;
  // How long a silent signalling session lasts (see WS_IDLE_TIMEOUT); set before serving.
  std::chrono::milliseconds ws_idle_timeout{std::chrono::seconds(120)};
};

}  // namespace quarn::hub
