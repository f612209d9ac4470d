#include "core/settings/security_profile.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace quarn {

namespace {

struct ProfileSlot {
  std::shared_mutex lock;
  SecurityProfile level = SecurityProfile::Standard;
};

ProfileSlot& slot() {
  static ProfileSlot s;
  return s;
}

std::atomic<bool> enforce_switch{false};

}  // namespace

std::optional<SecurityProfile> parse_security_profile(std::string_view word) {
  if (word == "simple") return SecurityProfile::Simple;
  if (word == "standard") return SecurityProfile::Standard;
  if (word == "paranoid") return SecurityProfile::Paranoid;
  return std::nullopt;
}

void set_security_profile(SecurityProfile level) {
  std::unique_lock lk(slot().lock);
  slot().level = level;
}

SecurityProfile security_profile() {
  std::shared_lock lk(slot().lock);
  return slot().level;
}

void set_enforce_verification(bool on) { enforce_switch.store(on, std::memory_order_relaxed); }
bool enforce_verification() { return enforce_switch.load(std::memory_order_relaxed); }

bool verification_required() {
  if (enforce_switch.load(std::memory_order_relaxed)) return true;
  return security_profile() == SecurityProfile::Paranoid;
}

SecurityOptions process_security_options() { return SecurityOptions{security_profile(), enforce_verification()}; }

}  // namespace quarn
