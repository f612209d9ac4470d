#pragma once
// The desktop program's one application record. The window shell owns it from create_app until the
// window closes and calls frame_update on it once per frame, on the UI thread; pages and dialogs
// read and write it only there. Background work reaches the frame only through the Shared<T> cells
// and event channels held here, and asks for the next frame through `repaint`.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/bench/bench_report.hpp"
#include "agent/bench/disk_bench.hpp"
#include "agent/catalog/catalog.hpp"
#include "agent/jobs/speedtest_job.hpp"
#include "agent/receive/receive_session.hpp"
#include "agent/report/progress.hpp"
#include "agent/speedtest/speedtest.hpp"
#include "agent/send/send.hpp"
#include "core/async/event_channel.hpp"
#include "core/jobs/job_handle.hpp"
#include "core/runtime.hpp"
#include "core/shared_json_file.hpp"
#include "core/settings/security_profile.hpp"
#include "core/settings/settings.hpp"
#include "gui/app/repaint.hpp"
#include "gui/state/app_records.hpp"
#include "gui/state/brand_state.hpp"
#include "gui/state/cloud_tab.hpp"
#include "gui/state/request_tab.hpp"
#include "gui/state/peer_test_info.hpp"
#include "gui/state/session_status.hpp"
#include "gui/state/shared.hpp"
#include "gui/state/speedtest_page.hpp"
#include "gui/tags/tag_state.hpp"
#include "gui/widgets/kit_items.hpp"
#include "platform/file_picker.hpp"
#include "platform/lan_addresses.hpp"
#include "signal/records/tag.hpp"
#include "signal/tag_event.hpp"

namespace quarn::gui {

struct StorageView;

// Page numbers; PAGE_NONE marks "no page" in the fields that may hold one.
enum Page : std::uint8_t { PAGE_SEND = 0, PAGE_RECEIVE = 1, PAGE_CLOUD = 2, PAGE_CONNECTIONS = 3, PAGE_REQUESTS = 4, PAGE_NONE = 5 };

using Instant = std::chrono::steady_clock::time_point;

// The frame's rate meter: the running transfer's byte counter as a smoothed speed.
struct RateMeter {
  double rate_ewma = 0;  // bytes per second; 0 when unknown
  std::optional<Instant> rate_started_at;
  std::uint64_t rate_start_bytes = 0;
  std::deque<std::pair<Instant, std::uint64_t>> rate_samples;  // the last 10 s, oldest first
  std::optional<double> rate_final_secs;  // the ended transfer's duration; empty while one runs
  double rate_average = 0;                // bytes per second over the ended transfer
};

// A transfer waiting behind the running one.
struct HostJob {
  std::string room_code;
  std::shared_ptr<SharedCatalog> files;
};

// What one scan of paths into the send list reports to the frame: notices in order, and the
// (file name, full path) of each file it added.
struct ScanReport {
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, std::string>> added_files;
};

// A room the next session uses, set by a person-to-person offer.
struct SessionTarget {
  std::string room;
  std::string peer;
  std::string offer_id;
  bool incoming = false;
};

// An offer accepted while no destination folder is set, waiting for the folder chooser.
struct OfferAwaitingFolder {
  records::IncomingOffer offer;
  bool trust_sender = false;
};

// The speed-test window, when it shows.
enum class SpeedtestWindow { Running, Finished };

// The diagnostics ledger's totals.
struct DiagStats {
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> since;  // Unix seconds of the oldest ledger file; none without one
};

// A decoded picture ready to become a texture on the UI thread.
struct AvatarImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  std::uintptr_t texture = 0;  // made on the UI thread from `rgba`, which then goes
  std::string source;          // the picture address it was fetched from
};

// A texture made on the UI thread and kept for the run.
struct KeptTexture {
  std::uintptr_t id = 0;  // ImTextureID
  int width = 0;
  int height = 0;
};

// What the status bar draws, built each frame.
struct StatusSnapshot {
  std::uint8_t state = SESSION_IDLE;
  std::string sas;  // the code to compare; empty while there is none
  std::string route;
  bool relayed = false;
  bool lan = false;
  std::uint8_t transport = 0;
  bool ipv6 = false;
  std::vector<LinkRate> links;
  double down_rate = 0;  // bytes per second
  double up_rate = 0;
  std::uint32_t link_count = 1;
};

class GuiApp {
 public:
  // The start values of every field, and the runtime: QUARN_WORKER_THREADS task threads, else the
  // processor count.
  GuiApp();
  ~GuiApp();
  GuiApp(const GuiApp&) = delete;
  GuiApp& operator=(const GuiApp&) = delete;

  // --- Settings and preferences ---
  AppSettings settings;
  std::string settings_written;  // the settings' text as last written (or loaded)
  // The settings file as last read or written here: another program's write changes it, and the
  // window then takes the file's values.
  std::optional<FileStamp> settings_stamp;
  AppSettings settings_seen;  // the file's record then: what another program changed is told from it
  std::string signal_url;
  std::optional<SecurityProfile> security_level;  // none: the first-run dialog asks
  std::optional<SecurityProfile> security_choice;
  // The level last chosen in a file; it stays when a file names none.
  SecurityProfile active_security_profile = SecurityProfile::Standard;
  // The enforce-verification switch; under Paranoid the settings box shows it ticked whatever it is.
  bool enforce_verification = false;
  // The level and switch every transfer the window starts runs under.
  SecurityOptions security() const { return {active_security_profile, enforce_verification}; }
  bool tag_enabled = false;
  bool gen_words = false;
  std::uint8_t last_compress_codec = 1;  // the codec compression turns back on with (zstd)

  // --- Sign-in, account and profile ---
  Shared<SignInState> sign_in;
  std::optional<std::string> account_id;
  bool profile_unlocked = false;
  std::uint32_t profile_key_gen = 0;
  bool profile_locked = false;
  bool locked_notice_shown = false;
  Shared<ProfileKeyFetch> profile_key_fetch;
  Shared<std::optional<std::string>> avatar_url;
  Shared<std::optional<AvatarImage>> avatar_texture;
  AccountUsage account_usage;

  // --- Transfer state shared with the transfer driver ---
  Shared<SessionStatus> transfer;
  std::shared_ptr<ProgressMeter> progress;
  // The running host's flags, where the Send page raises the receiver's speed-test invitation.
  std::shared_ptr<SenderFlags> host_flags;
  Shared<SasPrompts> sas_prompts;
  // How long a session's security-code question waits for the user (tests shorten it).
  std::chrono::milliseconds sas_answer_bound = std::chrono::minutes(5);
  std::uint32_t seen_connection_requests = 0;
  Shared<TransferPeer> transfer_peer;
  std::shared_ptr<jobs::JobHandle> transfer_task;
  // The sending ends of the running session's file-request (64) and pause (8) queues.
  std::shared_ptr<BoundedQueue<std::vector<std::uint32_t>>> file_requests;
  std::shared_ptr<BoundedQueue<std::uint32_t>> pause_requests;
  std::uint8_t transfer_page = PAGE_NONE;
  bool local_network = false;       // the transfer pages' local-network switch
  bool local_network_mode = false;  // the switch as it applies to the transfer last started
  RateMeter rate_meter;
  std::vector<NetInterface> interfaces;  // usable interfaces, refreshed every 2 s
  std::function<std::vector<NetInterface>()> interface_source = [] { return usable_interfaces(); };
  std::optional<Instant> interfaces_refreshed_at;
  std::deque<HostJob> job_queue;
  bool queue_running = false;
  std::string room_code;
  std::string save_dir;
  std::shared_ptr<SharedCatalog> send_catalog;
  std::vector<std::pair<std::string, std::string>> scan_notices;  // (path, error)
  std::vector<std::pair<std::string, std::string>> send_added_files;  // (file name, full path), as added
  Shared<std::vector<ScanReport>> scan_reports;  // finished scans the frame has not taken yet
  platform::FilePicker send_picker;              // the Send page's Add files… and Add folder… chooser
  platform::FilePicker save_dir_picker;          // the Receive page's folder chooser
  std::optional<PeerTestInfo> peer_test_info;  // the last peer speed test's record

  // --- Person-to-person offers ---
  std::deque<records::IncomingOffer> incoming_offers;
  // The offer window's "Add as trusted contact": the offer it was set up for, and its value.
  std::optional<std::string> add_trusted_offer;
  bool add_trusted = false;
  std::optional<SessionTarget> session_target;
  std::optional<records::OutgoingOffer> outgoing_offer;
  platform::FilePicker accept_dir_picker;  // the folder an offer goes to when none is set
  std::optional<OfferAwaitingFolder> offer_awaiting_folder;
  bool offer_sending = false;  // from the click that prepares an offer until the hub's answer
  platform::FilePicker chat_files_picker;       // the files a conversation offers to its peer
  std::optional<std::string> chat_offer_peer;  // whose offer that chooser, then the scan, prepares
  Shared<std::shared_ptr<SharedCatalog>> chat_offer_scanned;  // the offer's list once its scan ran
  bool offer_start_pending = false;
  std::optional<std::string> target_tag;
  std::optional<std::string> own_tag;  // the user's claimed handle, when known
  bool send_to_person = false;         // the Send page sends to a handle instead of by a code
  std::vector<std::string> closed_offer_ids;
  bool session_reset_requested = false;
  std::uint32_t receive_badge = 0;  // the tag view's unseen_offers, copied after each drain

  // --- The hosted-storage view (the UI thread only) ---
  CloudTab cloud;

  // --- The requests view (the UI thread only) ---
  RequestTab requests;

  // --- The settings page's branding section (the UI thread only) ---
  BrandState brand;

  // --- The storage connections' page (the UI thread only; never null) ---
  std::unique_ptr<StorageView> storage;

  // --- Identity tags and chat (the UI thread only) ---
  TagState tag_view;
  ChatState chat;

  // --- Dialogs and windows of the frame loop ---
  bool window_fitted = false;
  bool stop_dialog_open = false;
  bool reset_dialog_open = false;
  bool clear_diag_dialog_open = false;
  bool account_window_open = false;
  bool firewall_window_open = false;
  bool connection_window_open = false;
  std::uint8_t connection_window_state = 0;
  std::optional<DiagStats> diag_stats;
  std::optional<Instant> diag_computed_at;  // when the last count of the ledger started
  bool diag_counting = false;               // a count runs off the frame
  Shared<std::optional<DiagStats>> diag_counted;  // a finished count the frame has not taken yet
  std::optional<SpeedtestWindow> speedtest_window;
  std::optional<Instant> speedtest_opened_at;
  std::int64_t speedtest_baseline = 0;  // the progress meter's result counter when the window opened
  double speedtest_result = 0;          // the measured rate, once the run has ended
  std::string speedtest_label;
  bool speedtest_seen_running = false;
  Shared<std::array<std::string, 3>> speedtest_texts;
  Shared<FirewallState> firewall_state;
  std::optional<std::pair<std::string, std::string>> page_prompt;

  // --- Notices and toasts ---
  std::optional<std::pair<std::string, Instant>> toast;
  std::optional<std::string> tag_toast, requests_toast, brand_toast;
  std::vector<std::string> notices;
  std::vector<std::string> tag_notices;
  std::vector<NoticeCard> notice_cards;
  std::vector<TagEvent> tag_other_events;  // contact and offer events the tag view's handler left
  std::set<std::string> muted_chats;       // handles whose conversation the chat preferences mute
  std::optional<std::string> chat_to_open; // a card's conversation, for the contacts view to open
  bool update_notice_shown = false;
  bool advised_notice_shown = false;
  bool required_notice_shown = false;

  // --- Background work and its results ---
  // The hardware test: the run's outcome (a report or the failure), drained at frame start into
  // `last_bench` or `bench_error`; the stage it is in; the stop flag (false at creation and at every
  // start, set by the exit notice).
  Shared<std::optional<Result<BenchReport>>> bench_result;
  BenchCancel bench_stop = std::make_shared<std::atomic<bool>>(false);
  Shared<std::string> bench_stage;
  std::optional<BenchReport> last_bench;
  std::optional<std::string> bench_error;
  bool bench_running = false;  // from the start click until the outcome is drained
  std::shared_ptr<const std::atomic<bool>> bench_task;  // the last run started, set once it has ended
  std::string bench_dir;        // the folder to test; empty: the receive folder or a default one
  std::uint8_t bench_sort = 0;  // the rows' order: 0 default, 1 by speed, 2 by name
  HwBenchSeams bench_seams;
  Shared<UpdateState> update_state;
  Shared<bool> close_requested;  // set by a task (the installer's start); the next frame closes the window

  // --- Pages ---
  std::uint8_t page = PAGE_SEND;
  bool show_settings = false;
  std::uint8_t settings_section = 0;  // the settings view's section, kept while it is closed
  std::uint8_t autostart_cached = 2;  // the two desktop integrations: 0 off, 1 on, 2 not yet read
  std::uint8_t send_menu_cached = 2;
  bool show_activity = false;
  bool show_start = false;
  bool show_speedtest = false;
  bool show_contacts = false;
  bool speedtest_hardware_tab = false;  // the speed-test page opens on its hardware benchmark
  // The speed-test page's network test. The client's live record (phase, live rate, and `cancel`,
  // the stop request), the task's figures and the history (newest first) are made once with the
  // record and every run writes into the same ones.
  std::shared_ptr<SpeedtestProgress> speedtest_live = std::make_shared<SpeedtestProgress>();
  Shared<SpeedTestProgress> speedtest_progress;
  Shared<std::vector<SpeedtestReport>> speedtest_history;
  // The last run started, set once it has ended; dropping it leaves a run going.
  std::shared_ptr<const std::atomic<bool>> speedtest_task;
  // The last run's job, which the stop button cancels.
  std::shared_ptr<SpeedtestJob> speedtest_job;
  std::optional<std::uint32_t> speedtest_selected;  // the history row the result card shows
  bool speedtest_custom_server = false;
  std::vector<std::string> speedtest_ifaces;  // the links chosen for multiconnect, as address texts
  std::string speedtest_filter;
  std::uint8_t speedtest_filter_transport = 0;  // 0 any, 1 QUIC, 2 HTTPS
  std::uint8_t speedtest_sort_column = 0;       // Date, Transport, Download, Upload, Ping
  bool speedtest_sort_descending = true;
  HistorySearchCache speedtest_search;  // what the filter looks in, row by row
  platform::FilePicker speedtest_export_picker;  // the history's save chooser
  bool speedtest_export_html = false;            // what the open chooser exports: HTML, else CSV
  std::optional<std::pair<std::string, Instant>> speedtest_message;  // the last export's outcome
  SpeedtestSeams speedtest_seams;  // the programs' defaults; tests keep the runs on loopback
  bool sidebar_collapsed = false;
  bool vpn_notice_dismissed = false;
  std::uint32_t unread_chat_badge = 0;  // unread messages of unmuted conversations, kept by the contacts view
  std::uint32_t new_packages_badge = 0; // new packages through upload portals, kept by the requests view
  std::optional<KeptTexture> app_icon;  // made on first use
  std::uint8_t conflict_kept_page = PAGE_NONE;
  std::string tag_input;

  // --- The palette and the frame ---
  bool dark_palette = false;
  float scale = 1;  // pixels per point, as the fonts were made
  bool window_focused = true;  // this frame, read at its step
  std::uint64_t frame_number = 0;
  std::string debug_items_written;  // items.json as last written to the debug folder, less its frame number
  bool dialog_in_front = false;    // this frame: a dialog or a confirmation is in front
  bool transfer_running = false;   // this frame: transfer_active, taken once
  StatusSnapshot status;           // this frame's status bar input
  ItemTable items;                 // this frame's interactive kit items and drawn labels
  std::vector<unsigned> dialog_windows;  // this frame's dialog windows (ImGuiID), in step order
  RepaintHandle repaint;

  // Last, so it stops (and its tasks let go of the cells above) before anything else goes.
  std::unique_ptr<Runtime> runtime;
};

// How the shell starts the application object, after the window and its GL context exist and the
// ImGui context is current.
struct AppStart {
  float content_scale = 1;  // pixels per point: fonts are made at points x scale
};

// Fonts and style into the current ImGui context, then the application record. Never fails.
std::unique_ptr<GuiApp> create_app(const AppStart& start);

// A launch with a room code: the Receive page with that code, whatever the record held.
void open_receive(GuiApp& app, std::string code);
// A launch with paths to send: the Send page, the paths scanned into the send list.
void open_send(GuiApp& app, std::vector<std::string> paths);

// The window is closing: a running benchmark is told to stop, then the settings are written when
// they changed.
void exit_notice(GuiApp& app);

// The shell saves its own state (window geometry, the ini) this often.
inline constexpr std::chrono::seconds AUTO_SAVE_INTERVAL{30};

// The panel fill of the palette in force, in linear light (alpha straight).
std::array<float, 4> clear_colour(const GuiApp& app);

// Whether a transfer runs (the status is connecting or connected).
bool transfer_active(const GuiApp& app);
// The running transfer's counts, as its job last sampled them.
TransferCounts transfer_counts(const GuiApp& app);

}  // namespace quarn::gui
