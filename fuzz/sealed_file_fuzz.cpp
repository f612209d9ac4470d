// Sealed per-account files and the secrets map inside one, as read from a signed-in profile: any
// bytes in the file are opened or refused (never crash, refusals are Locked or Invalid), a file the
// profile seals itself opens to the same content, and the secrets map's text re-encodes to itself.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/sealed.hpp"
#include "core/secrets.hpp"
#include "core/userdirs.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quarn;
namespace fs = std::filesystem;

namespace {

fs::path g_file;
fs::path g_root;

// The secrets map's plaintext form, without the file around it.
void secrets_text(std::string_view bytes) {
  if (auto m = secrets_from_json(bytes); !m) {
    fuzz::check_refusal(m.error());
  } else {
    fuzz::check_round_trip(*m, [](std::string_view t) { return secrets_from_json(t); },
                           [](const SecretsMap& x) { return secrets_to_json(x); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // On tmpfs where there is one: every input is written (and synced) twice.
  char tmpl[] = "/dev/shm/quarn-sealed-fuzz-XXXXXX";
  const char* root = mkdtemp(tmpl);
  if (!root) fuzz::fault("no temporary folder");
  setenv("QUARN_CONFIG_ROOT", root, 1);
  g_root = root;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
  set_active_account("alice");
  ProfileKeyMaterial m;
  m.material.bytes.fill(7);
  m.generation = 3;
  m.account = "alice";
  derive_profile_key(m);
  if (!cached_profile_key()) fuzz::fault("no profile key");
  if (auto r = write_seal_marker(3, "wss://hub.example/ws"); !r) fuzz::fault("no seal marker:", r.error().message);
  auto path = secrets_file_path();
  if (!path) fuzz::fault("no secrets file path");
  g_file = *path;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text_of(data, size);
  secrets_text(bytes);
  {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  if (auto r = read_sealed_file(g_file); !r) fuzz::check_refusal(r.error());
  if (auto m = load_secrets_map(); !m) fuzz::check_refusal(m.error());

  // The same bytes as content the profile seals open to themselves (for one input in eight: an
  // atomic write costs far more than the reads).
  // A sealed file that does not open is never overwritten, so the damaged one goes first.
  if (size % 8 != 0) return 0;
  std::error_code ec;
  fs::remove(g_file, ec);
  if (auto w = write_sealed_file(g_file, bytes); !w) fuzz::fault("sealing failed:", w.error().message);
  auto back = read_sealed_file(g_file);
  fuzz::require(back && *back && **back == bytes, "sealed content does not open to itself");
  return 0;
}
