// UI-thread time of the storage page's two synchronous connection changes, against the 16.7 ms
// frame budget (wall time: the frame waits for the file and the stores), one run with the secret in the OS credential store (a private gnome-keyring, no
// profile key) and one in the sealed store (the profile key cached), 20 saved connections each:
// - save_connection of a new connection (list read, secret stored, list written, list read again);
// - save_connection of an edit with a typed secret (the same with a replace);
// - remove_connection (list read and written, the secret removed from both stores);
// - beside them what the library alone costs for the same new connection (add_s3_profile) and
//   removal (delete_s3_profile), the page's own work being the difference.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "s3/profile_store.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

using namespace quarn;
using namespace quarn::gui;

namespace {

constexpr int SAVED = 20;
constexpr double FRAME_BUDGET_MS = 16.7;

struct Place {
  explicit Place(bool sealed) {
    set_active_account(std::string("bench-user"));
    if (sealed) {
      ProfileKeyMaterial m;
      m.material.bytes.fill(0x42);
      m.generation = 1;
      m.account = "bench-user";
      derive_profile_key(std::move(m));
    }
    for (int i = 0; i < SAVED; ++i) {
      ConnectionForm f = form("Saved " + std::to_string(i));
      view.editor_form = f;
      save_connection(view);
    }
  }
  ~Place() {
    derive_profile_key(std::nullopt);
    set_active_account(std::nullopt);
  }
  static ConnectionForm form(std::string name) {
    ConnectionForm f;
    f.name = std::move(name);
    f.provider_id = "minio";
    f.endpoint = "https://minio.example.com:9000";
    f.bucket = "archive";
    f.access_key = "AKIAEXAMPLE";
    f.secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    f.secret_entered = true;
    return f;
  }

  testing::TempDir dir{"quarn-save-bench"};
  testing::ScopedEnv root{"QUARN_CONFIG_ROOT", (dir.path() + "/config").c_str()};
  testing::ScopedEnv home{"HOME", (dir.path() + "/home").c_str()};
  testing::KeyringSession keyring;
  StorageView view;
};

void report(benchmark::State& state) { state.counters["frame_budget_ms"] = FRAME_BUDGET_MS; }

void BM_SaveNewThenRemove(benchmark::State& state) {
  Place place(state.range(0) != 0);
  if (!place.keyring.ok()) return state.SkipWithError(place.keyring.error().c_str());
  for (auto _ : state) {
    place.view.editor_form = Place::form("New one");
    save_connection(place.view);
    if (place.view.editor_form) return state.SkipWithError(place.view.editor_form->message.value_or("").c_str());
    state.PauseTiming();
    remove_connection(place.view, place.view.saved_connections.size() - 1);
    state.ResumeTiming();
  }
  report(state);
}

void BM_SaveEdit(benchmark::State& state) {
  Place place(state.range(0) != 0);
  if (!place.keyring.ok()) return state.SkipWithError(place.keyring.error().c_str());
  for (auto _ : state) {
    ConnectionForm f = connection_form_from_profile(place.view.saved_connections[SAVED / 2]);
    f.secret = "another-secret";
    f.secret_entered = true;
    place.view.editor_form = std::move(f);
    save_connection(place.view);
    if (place.view.editor_form) return state.SkipWithError(place.view.editor_form->message.value_or("").c_str());
  }
  report(state);
}

void BM_Remove(benchmark::State& state) {
  Place place(state.range(0) != 0);
  if (!place.keyring.ok()) return state.SkipWithError(place.keyring.error().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    place.view.editor_form = Place::form("Doomed");
    save_connection(place.view);
    state.ResumeTiming();
    remove_connection(place.view, place.view.saved_connections.size() - 1);
    if (place.view.error_message) return state.SkipWithError(place.view.error_message->c_str());
  }
  report(state);
}

// The library alone: the same append and removal without the page's check, reread and bookkeeping.
void BM_LibraryAddThenDelete(benchmark::State& state) {
  Place place(state.range(0) != 0);
  if (!place.keyring.ok()) return state.SkipWithError(place.keyring.error().c_str());
  for (auto _ : state) {
    const s3::Profile p = profile_from_form(Place::form("Library one"));
    if (!s3::add_s3_profile(p, "library-secret")) return state.SkipWithError("add");
    if (!s3::delete_s3_profile(p.id)) return state.SkipWithError("delete");
  }
  report(state);
}

}  // namespace

// Argument 0: the OS credential store; 1: the sealed store.
BENCHMARK(BM_SaveNewThenRemove)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();
BENCHMARK(BM_SaveEdit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();
BENCHMARK(BM_Remove)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();
BENCHMARK(BM_LibraryAddThenDelete)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();
