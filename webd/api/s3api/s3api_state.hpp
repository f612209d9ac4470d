#pragma once
// The storage-integrations API's shared state, one per daemon: the connect job in flight, the
// transfers, the last connect error, the Google Drive sign-in, the connected client, two counters
// and two busy flags. Each slot has a lock of its own, held only to read, replace or copy its value,
// never across a wait and never together with another slot's. Also the record-building helpers
// several of the /api/s3/ routes share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/jobs/job_handle.hpp"
#include "s3/profile.hpp"
#include "s3/storage_client.hpp"
#include "webd/records/requests.hpp"

namespace quarn::webd {

// A value behind its own lock.
template <class T>
class StorageSlot {
 public:
  T copy() const {
    std::lock_guard l(lock_);
    return value_;
  }
  // Runs `f` on the value under the lock; `f` must not wait.
  template <class F>
  auto with(F f) -> decltype(f(std::declval<T&>())) {
    std::lock_guard l(lock_);
    return f(value_);
  }
  // The same without changing it.
  template <class F>
  auto view(F f) const -> decltype(f(std::declval<const T&>())) {
    std::lock_guard l(lock_);
    return f(value_);
  }

 private:
  mutable std::mutex lock_;
  T value_{};
};

// The connect job in flight: the generation it was started with, the id as the request gave it,
// and the slot through which its task is stopped.
struct PendingConnect {
  std::uint64_t generation = 0;
  std::string profile_id;
  std::shared_ptr<jobs::CancelSlot> abort_handle;
};

// The saved connection that is connected, and the client built for it (handlers use copies).
struct StorageConnection {
  std::string profile_id;
  s3::StorageClient client;
};

// The Google Drive sign-in started from the connection form; `token` is what a save of a Drive
// connection takes as its secret.
struct DriveSignIn {
  std::optional<std::string> email;
  std::optional<std::string> error;
  std::optional<std::string> token;
  std::shared_ptr<jobs::CancelSlot> abort_handle;
  bool running = false;
};

// (done, total) bytes of one transfer behind their own lock, shared by its record and its job;
// total 0 while unknown.
class TransferProgress {
 public:
  void set(std::uint64_t done, std::uint64_t total) {
    std::lock_guard l(lock_);
    done_ = done;
    total_ = total;
  }
  std::pair<std::uint64_t, std::uint64_t> get() const {
    std::lock_guard l(lock_);
    return {done_, total_};
  }

 private:
  mutable std::mutex lock_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
};

using TransferInstant = std::chrono::steady_clock::time_point;

// One upload or download of the transfer table, named "t" and a number from `next_transfer_id`.
// Ended exactly once (`active` false, `finished` set, the handle gone): with `done_msg`, `error`
// or `cancelled`.
struct StorageTransfer {
  std::string id;
  std::string label;
  bool uploading = false;
  std::shared_ptr<TransferProgress> progress;
  TransferInstant started;
  std::optional<TransferInstant> finished;
  bool active = true;
  bool cancelled = false;
  std::optional<std::string> error;
  std::optional<std::string> done_msg;
  std::shared_ptr<jobs::CancelSlot> abort_handle;
};

struct StorageState {
  StorageSlot<std::optional<PendingConnect>> pending_connect;
  StorageSlot<std::vector<StorageTransfer>> transfers;
  StorageSlot<std::optional<std::string>> connect_error;
  StorageSlot<DriveSignIn> drive_signin;
  StorageSlot<std::optional<StorageConnection>> connection;
  std::atomic<std::uint64_t> next_transfer_id{0};
  // Moves at every connect, every cancel of a pending connect and every account change: a connect
  // job publishes only while it still holds the value it was started with.
  std::atomic<std::uint64_t> generation{0};
  std::shared_ptr<std::atomic<bool>> file_dialog_busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> speed_probe_busy = std::make_shared<std::atomic<bool>>(false);
  // The transfer table's clock; tests set their own.
  std::function<TransferInstant()> now = [] { return std::chrono::steady_clock::now(); };
  // How long a Drive sign-in waits for the browser's return; tests lower it.
  std::chrono::milliseconds drive_signin_wait{std::chrono::seconds(300)};
  // Runs between a transfer's registration and its handle's attachment; a test's seam.
  std::function<void(const std::string& id)> after_add_transfer;

  // What the account code calls when the account changes: the pending connect stopped, the
  // connection dropped, the error cleared, the Drive sign-in stopped and emptied. Transfers run on.
  void cancel_current_job();
  // The pending connect stopped (the generation moves either way); whether one was pending.
  bool cancel_pending_connect();
  // Drops the connection when it is the one of exactly this id; whether it did.
  bool disconnect_if_connected(std::string_view id);
  // A copy of the connected client; none when nothing is connected.
  std::optional<s3::StorageClient> current_client() const;
};

// The texts that parse as IPv4 or IPv6 addresses, in order; no trimming, the others left out.
std::vector<boost::asio::ip::address> parse_interface_addresses(std::span<const std::string> texts);

// The saved-connection record of the connection form: texts trimmed, the prefix also of its outer
// "/", and the form's id or a new "s3-<ns hex>-<n hex>" one. The secret is not part of it.
s3::Profile new_profile_from_form(const records::SaveReq& form);

}  // namespace quarn::webd
