/*
 * Builds the daemon's state from what start-up settled, placing each shared record behind a
 * shared_ptr so that copies of the result reach the same records. The seed is consumed: its
 * strings and lists are moved out. The two webd headers below supply full types that the state
 * header merely declares and make_shared needs.
 */
#include "webd/state/app_state.hpp"

#include <utility>

#include "webd/api/s3api/s3api_state.hpp"
#include "webd/cloud/cloud_transfers.hpp"

namespace quarn::webd {

AppState make_app_state(AppStateSeed seed) {
  AppState s;
  s.csrf_token = std::move(seed.csrf_token);
  s.signal_url = std::move(seed.signal_url);
  s.download_dir = std::move(seed.download_dir);
  s.cipher_figures = std::make_shared<CipherFiguresSlot>(seed.cipher_figures);
  s.local_token = std::make_shared<const std::string>(std::move(seed.local_token));
  s.sessions = std::make_shared<SessionsState>();
  // The firewall thread may already be writing to the seed's record, so that very record must be
  // kept; a new one would miss its findings.
  s.firewall = seed.firewall ? std::move(seed.firewall) : std::make_shared<FirewallRecord>();
  s.storage = std::make_shared<StorageState>();
  s.cloud = std::make_shared<CloudState>();
  s.cloud_transfers = std::make_shared<CloudTransfers>();
  s.tag = std::make_shared<TagState>();
  s.allowed_hosts = std::make_shared<const std::vector<std::string>>(std::move(seed.allowed_hosts));
  s.picked_paths = std::make_shared<Locked<std::set<std::filesystem::path>>>();
  s.granted_dirs = std::make_shared<Locked<std::set<std::filesystem::path>>>();
  s.sas_pending = std::make_shared<Locked<std::map<std::string, SasAnswer>>>();
  s.dialog_open = std::make_shared<std::atomic<bool>>(false);
  s.speedtest = std::make_shared<SpeedtestState>();
  s.bench = std::make_shared<BenchState>();
  s.settings_lock = std::make_shared<AsyncMutex>();
  s.sign_out_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  // A start-up key fetch may still hold this lock, and a fresh one would let a second fetch run
  // beside it.
  s.profile_lock = seed.profile_lock ? std::move(seed.profile_lock) : std::make_shared<AsyncMutex>();
  s.cloud_speedtest_busy = std::make_shared<std::atomic<bool>>(false);
  return s;
}

}  // namespace quarn::webd
