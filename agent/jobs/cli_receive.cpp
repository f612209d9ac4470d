/*
 * Receives the files of one session over a peer's connection. An `Attempt` takes the control
 * stream, checks the catalog, answers with the selection, then takes a Hello for each file and
 * hands the file to the receiver; at the end it drains the stream and writes a receipt. Reads of
 * the control stream cannot be cancelled, so they run as tasks that deliver through `ahead`, and a
 * new read must not start while one is pending. Catalog updates come on other streams and only
 * decide which selected files are still expected.
 */
#include "agent/jobs/cli_receive.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/catalog/catalog_offer.hpp"
#include "agent/catalog/cv_layer.hpp"
#include "agent/control/control_records.hpp"
#include "agent/jobs/cli_receive_checks.hpp"
#include "agent/jobs/transfer_abort.hpp"
#include "agent/ledger/ledger_verdict.hpp"
#include "agent/receive/receive.hpp"
#include "agent/receive/receive_session.hpp"
#include "agent/receive/control_break.hpp"
#include "agent/receive/stream_acceptor.hpp"
#include "agent/webseed/webseed.hpp"
#include "core/async/queue.hpp"
#include "core/display_text.hpp"
#include "core/error_class.hpp"
#include "core/on_strand.hpp"
#include "core/proto.hpp"
#include "core/text.hpp"
#include "signal/message.hpp"
#include "transport/frame.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

using Paths = std::vector<std::string>;
using Outcome = Result<Paths>;

// The view points into the frame's body, so it must not outlive the frame.
std::string_view text_of(const ControlFrame& f) {
  return {reinterpret_cast<const char*>(f.body.data()), f.body.size()};
}


// The selection as the sender will see it: indices inside the catalog, first occurrence kept, then
// ascending.
std::vector<std::uint32_t> selected_list(const std::vector<std::uint32_t>& returned, std::size_t n) {
  // With four files, a returned list of 3, 1, 3, 9 becomes 1, 3: the 9 is out of range and the
  // second 3 is already taken.
  std::vector<bool> taken(n, false);
  std::vector<std::uint32_t> out;
  for (std::uint32_t i : returned) {
    if (i >= n || taken[i]) continue;
    taken[i] = true;
    out.push_back(i);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The lock is held across the finish, so the stream does not end in the middle of another task's
// frame. Without the lock or a stream nothing happens, and a failed finish is ignored.
asio::awaitable<void> close_control_send(SharedControlSend& control) {
  if (auto held = co_await acquire_control(control); held && control.send) (void)co_await control.send->finish();
}

// Reads the sender's side to its end; the read cannot be cancelled, so it runs as its own task and
// only rings when it is done.
asio::awaitable<void> read_to_end(std::shared_ptr<DataRecvStream> recv, std::shared_ptr<detail::AsyncQueue<bool>> done) {
  std::array<std::uint8_t, 64> buffer{};
  for (;;) {
    auto n = co_await recv->read(buffer);
    // A read error ends the loop just like the orderly end; what was read is thrown away.
    if (!n || *n == 0) break;
  }
  done->push(true);
}

using FrameResult = IoResult<ControlFrame>;

// While a file arrives nobody else reads the sender's side of the control stream, so its next frame
// is read ahead: the next Hello (kept for the loop), or a cancellation, which ends the file at once
// (the connection is closed, so the file's receiver stops) instead of when the streams run dry.
// A control stream that breaks (not its orderly end) ends the connection the same way.
asio::awaitable<void> read_ahead(std::shared_ptr<DataRecvStream> recv, std::shared_ptr<const DataConn> conn,
                                 std::shared_ptr<std::atomic<bool>> cancelled,
                                 std::shared_ptr<detail::AsyncQueue<FrameResult>> out) {
  FrameResult frame = io_fail(IoErrorKind::Other, "control closed");
  ControlEndSeen control{*recv};
  do {  // address notes are only noted, as between files
    auto reading = read_frame(control);
    frame = co_await std::move(reading);
  } while (frame && frame->kind == FRAME_PEER_INFO);
  // Only the bye code is acted on here. Other peer errors are passed on as ordinary frames for the
  // next reader to judge.
  if (frame && frame->kind == FRAME_PROTO_ERROR) {
    auto err = decode_proto_error(text_of(*frame));
    if (err && err->code == CODE_BYE) {
      // The flag is set before the close, because the close makes the file's receiver return and
      // `run` looks at the flag right after. The other way round, a cancellation could be reported
      // as a broken connection.
      cancelled->store(true);
      const std::string_view why = "bye";
      conn->close(0, ByteView(reinterpret_cast<const std::uint8_t*>(why.data()), why.size()));
    }
  } else if (!frame && !control.ended) {
    end_file_on_control_break(*conn);
  }
  // Pushed on every path, errors included, since the next reader waits on this queue.
  out->push(std::move(frame));
}

// One frame of the sender's side, read as its own task so that the wait for it can be bounded.
asio::awaitable<void> read_next_frame(std::shared_ptr<DataRecvStream> recv,
                                      std::shared_ptr<detail::AsyncQueue<FrameResult>> out) {
  auto reading = read_frame(*recv);
  out->push(co_await std::move(reading));
}

asio::awaitable<void> drain_control(std::shared_ptr<DataRecvStream> recv,
                                    const std::function<asio::awaitable<void>(std::chrono::milliseconds)>& sleep) {
  auto ex = co_await asio::this_coro::executor;
  auto done = detail::AsyncQueue<bool>::create();
  asio::co_spawn(ex, read_to_end(std::move(recv), done), asio::detached);
  auto finished = done->wait();
  auto waited = sleep(std::chrono::duration_cast<std::chrono::milliseconds>(CONTROL_DRAIN_WAIT));
  // The wait is bounded by the sleep. If the sleep wins, the reading task goes on alone; it owns
  // the stream and the queue through its shared pointers, so nothing it uses goes away.
  auto race = on_strand(std::move(finished) || std::move(waited));
  co_await std::move(race);
  done->close_consumer();
}

// Everything one attempt holds; released on every exit, cancellation included.
struct Attempt {
  // The first six members are filled by position in `cli_receive_loop`, so their order has to
  // match the braces there.
  CliReceiveSession session;
  std::shared_ptr<FileSink> sink;
  SelectStep select;
  std::shared_ptr<FinishedFiles> finished;
  std::shared_ptr<ProgressMeter> progress;
  CliReceiveOptions options;

  std::shared_ptr<SharedControlSend> control = std::make_shared<SharedControlSend>();
  std::shared_ptr<DataRecvStream> recv;
  Catalog catalog;
  // The frame read ahead during the last file, when one was; and whether it cancelled the transfer.
  std::shared_ptr<detail::AsyncQueue<FrameResult>> ahead;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // The host's catalog updates, read on their own streams, and the files its latest offer holds;
  // the selection stays the first catalog's.
  std::shared_ptr<BoundedQueue<Catalog>> updates;
  // A ring carries no data; it only wakes a wait for a frame so that the updates are looked at.
  std::shared_ptr<detail::AsyncQueue<bool>> update_bell = detail::AsyncQueue<bool>::create();
  std::vector<FileManifest> host_files;

  ~Attempt() {
    // The reader stops at its next hand-over; its accept ends with the connection.
    if (updates) updates->close_consumer();
  }

  void start_update_reader(const asio::any_io_executor& ex) {
    // Starts as the first catalog's files, so without an update each selected file counts as still
    // offered.
    host_files = catalog.files;
    updates = std::make_shared<BoundedQueue<Catalog>>(SESSION_QUEUE_DEPTH);
    // The bell is attached before the reader starts, so no update can arrive without a ring.
    updates->attach_bell([bell = update_bell] { bell->push(true); });
    asio::co_spawn(ex, catalog_update_reader(session.conn, updates), asio::detached);
  }

  // Takes the updates that arrived; each replaces the offer as a whole.
  void take_updates() {
    // The rings are cleared before the queue is emptied. An update that arrives in between leaves
    // its ring behind, which costs one needless wake; clearing last could swallow the ring of an
    // update not yet taken.
    while (update_bell->try_pop()) {
    }
    if (!updates) return;
    while (std::optional<Catalog> c = updates->try_pop()) host_files = std::move(c->files);
  }

  asio::awaitable<FrameResult> next_frame() {
    // With no read pending the stream is free and is read directly. Otherwise the pending read
    // will take the next frame, and a second read beside it would compete for the same bytes.
    if (!ahead) {
      auto reading = read_frame(*recv);
      co_return co_await std::move(reading);
    }
    // The member is cleared first, so the call after this one starts a read of its own.
    auto queue = std::exchange(ahead, nullptr);
    auto waiting = queue->wait();
    co_await std::move(waiting);
    // A wake without a frame is reported like a closed stream.
    std::optional<FrameResult> got = queue->try_pop();
    queue->close_consumer();
    if (!got) co_return io_fail(IoErrorKind::Other, "control closed");
    co_return std::move(*got);
  }

  // The next frame, or none when `deadline` passed first (`ran_out`) or a catalog update came; the
  // read then stays pending for the next call.
  asio::awaitable<std::optional<FrameResult>> next_frame_until(std::chrono::steady_clock::time_point deadline,
                                                               bool& ran_out) {
    // A read left over from an earlier call, or from the last file, is used again instead of
    // starting another.
    if (!ahead) {
      ahead = detail::AsyncQueue<FrameResult>::create();
      const asio::any_io_executor here = co_await asio::this_coro::executor;
      asio::co_spawn(here, read_next_frame(recv, ahead), asio::detached);
    }
    // Rounded up, so that 0.4 ms left becomes a sleep of 1 ms and not of 0, and held at zero once
    // the deadline has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    auto sleep = options.hello_sleep ? options.hello_sleep : steady_receiver_clock().sleep;
    auto arrived = ahead->wait();
    auto waited = sleep(left);
    auto updated = update_bell->wait();
    auto race = on_strand(std::move(arrived) || std::move(waited) || std::move(updated));
    const auto won = co_await std::move(race);
    // The queue is asked whatever won the race: a frame that arrived together with the timeout or
    // a ring is still taken, and `ran_out` then stays false.
    std::optional<FrameResult> got = ahead->try_pop();
    ran_out = !got && won.index() == 1;
    // `ahead` is kept here, which leaves the read pending for the next call. It is dropped only
    // once its frame has been taken.
    if (!got) co_return std::nullopt;
    std::exchange(ahead, nullptr)->close_consumer();
    co_return std::move(*got);
  }

  void print(std::string_view line) const {
    if (options.print) options.print(line);
  }

  // Tells the sender why its offer is refused; `error` is this side's failure.
  asio::awaitable<std::unexpected<Error>> refuse(std::string_view code, std::string_view message, std::string error,
                                                  WireErrorKind wire = WireErrorKind::Unknown) {
    // The code and the text are copied for the frame to the sender. The outcome of that send is
    // not looked at, so the caller gets `error` whether or not the refusal arrived.
    std::string code_text(code), message_text(message);
    auto sending = send_proto_error(control, std::move(code_text), std::move(message_text));
    co_await std::move(sending);
    co_return std::unexpected(Error(ErrorKind::Invalid, wire, std::move(error)));
  }

  // The catalog frame, decoded and checked.
  asio::awaitable<Result<void>> take_catalog() {
    auto frame = co_await read_frame(*recv);
    if (!frame) co_return std::unexpected(control_failure("read catalog", frame.error()));
    if (frame->kind == FRAME_PROTO_ERROR) co_return std::unexpected(peer_error_of(text_of(*frame)));
    if (frame->kind != FRAME_CATALOG) co_return co_await refuse(CODE_BAD_FRAME, "expected catalog", "expected Catalog");
    auto decoded = decode_checked_catalog(text_of(*frame));
    if (!decoded) {
      // A refusal has two sides: the code and text in `send` go to the sender, while `error` and
      // `wire` describe the failure on this side.
      CheckRefusal refusal = std::move(decoded.error());
      co_return co_await refuse(refusal.send->code, refusal.send->message, std::move(refusal.error), refusal.wire);
    }
    catalog = std::move(*decoded);
    if (auto within = co_await check_plan_limit(control, catalog); !within) co_return within;
    if (const auto notices = sender_skip_notices(catalog); !notices.empty()) queue_notices(*progress, notices);
    co_return Result<void>{};
  }

  // The next Hello, address notes skipped; none when it did not come within the wait, or when the
  // host's latest offer leaves none of the selected files from `next` on to send.
  asio::awaitable<Result<std::optional<Hello>>> take_hello(const std::vector<std::uint32_t>& selected,
                                                           std::size_t next) {
    // One deadline covers the whole wait, so address notes and catalog updates do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + options.hello_wait;
    for (;;) {
      // Done on each turn, because a ring ends the wait without a frame and the new offer may have
      // dropped the very files being waited for.
      take_updates();
      if (!selected_file_still_coming(catalog, selected, next, host_files)) co_return std::nullopt;
      bool ran_out = false;
      auto reading = next_frame_until(deadline, ran_out);
      auto arrived = co_await std::move(reading);
      // An empty result means one of two things: the time is up, and the file is passed over, or
      // an update came, and the loop looks again.
      if (!arrived && ran_out) co_return std::nullopt;
      if (!arrived) continue;
      FrameResult& frame = *arrived;
      if (!frame) co_return std::unexpected(control_failure("read hello", frame.error()));
      if (frame->kind == FRAME_PEER_INFO) continue;
      if (frame->kind == FRAME_PROTO_ERROR) co_return std::unexpected(peer_error_of(text_of(*frame)));
      if (frame->kind != FRAME_HELLO)
        co_return co_await refuse(CODE_BAD_FRAME, "expected hello", "expected Hello");
      auto hello = decode_checked_hello(text_of(*frame));
      if (!hello) {
        CheckRefusal refusal = std::move(hello.error());
        co_return co_await refuse(refusal.send->code, refusal.send->message, std::move(refusal.error), refusal.wire);
      }
      co_return std::move(*hello);
    }
  }

  // After this side reported a mismatch: whether the sender answers that the file changed at its
  // source. Any other frame, or the end of the stream, leaves the report as the attempt's failure.
  asio::awaitable<bool> sender_says_source_changed() {
    // This takes the frame read ahead during the failed file, so afterwards no read is pending. An
    // answer that cannot be decoded counts as no.
    auto reading = next_frame();
    auto frame = co_await std::move(reading);
    if (!frame || frame->kind != FRAME_PROTO_ERROR) co_return false;
    auto answer = decode_proto_error(text_of(*frame));
    co_return answer && answer->code == CODE_SOURCE_CHANGED;
  }

  void end_of_transfer_advice(std::chrono::steady_clock::time_point start, const LoopCpuMark& loop_mark,
                              const asio::any_io_executor& executor, std::uint64_t largest_chunk,
                              std::uint64_t last_streams) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The loop's CPU time goes into the meter before the verdict is drawn from that same meter.
    record_loop_cpu(*progress, loop_mark, executor);
    const ledger::Bottleneck verdict = report_bottleneck(*progress, false, elapsed);
    // A copy, so whatever is filled in about the subflows leaves the session's own route as it
    // was.
    LedgerRoute route = session.route;
    if (session.conn) read_subflows(route, *session.conn);
    nic_hint(*progress, nic_hint_applies(route), !route.relayed);
    TransferSummary summary = meter_summary(*progress, elapsed);
    summary.chunk_size = largest_chunk;
    summary.streams = last_streams;
    summary.verdict = verdict;
    record_transfer(route, *progress, std::move(summary));
  }

  // `selected[k]` has to be the catalog index of `saved[k]`, so the caller passes the delivered
  // indices and not the full selection. If files 0, 2 and 5 were chosen and 2 was skipped, the
  // lists hold 0, 5 and their two paths. Without a receipt directory nothing is written, and a
  // failed write is only printed.
  void write_delivery_receipt(const std::vector<std::uint32_t>& selected, const Paths& saved) {
    auto dir = receipt_dir();
    if (!dir) return;
    std::vector<std::pair<FileManifest, std::string>> pairs;
    for (std::size_t k = 0; k < saved.size() && k < selected.size(); ++k)
      pairs.emplace_back(catalog.files[selected[k]], saved[k]);
    const ReceiptSession who{session.sas, session.peer_fingerprint, session.transport, session.route.relayed};
    const DeliveryReceipt receipt = build_receipt(who, catalog.transfer_id, pairs);
    auto written = write_receipt(*dir, receipt);
    if (written) print("[receipt] wrote delivery receipt: " + escape_unsafe_chars(*written));
    else print("[receipt] could not write receipt: " + escape_unsafe_chars(written.error().message));
  }

  asio::awaitable<Outcome> run();
};

asio::awaitable<Outcome> Attempt::run() {
  sink->reset();
  auto accepted = co_await session.conn->accept_bi();
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  control->send = std::move(accepted->send);
  // Shared, because the detached reading tasks hold the stream beyond the call that started them.
  recv = std::shared_ptr<DataRecvStream>(std::move(accepted->recv));
  // An interrupt of this program reaches the sender on the control stream, between other frames.
  TransferAbort::Scope abortable(options.abort,
                                 AbortTarget{session.conn, [control = control](ProtoError e) -> asio::awaitable<bool> {
                                               auto sending = send_proto_error(control, std::move(e.code), std::move(e.message));
                                               co_await std::move(sending);
                                               co_return true;
                                             }});

  // The update reader starts only after this, since it copies the catalog's files as the first
  // offer.
  if (auto taken = co_await take_catalog(); !taken) co_return std::unexpected(std::move(taken.error()));
  start_update_reader(co_await asio::this_coro::executor);

  if (options.check_selection) {
    if (std::optional<std::string> refused = options.check_selection(catalog.files)) {
      // `refuse` takes views and runs only when awaited; this copy lives in the frame until then.
      const std::string message = *refused;
      auto refusing = refuse(CODE_BAD_SELECTION, message, message);
      co_return co_await std::move(refusing);
    }
  }
  // The chooser gets a copy it may use up; the catalog's own list is still needed to look up each
  // index.
  std::vector<FileManifest> offered = catalog.files;
  auto chooser = select(std::move(offered));
  const std::vector<std::uint32_t> returned = co_await std::move(chooser);
  const std::vector<std::uint32_t> selected = selected_list(returned, catalog.files.size());

  Select request;
  for (std::uint32_t i : selected) request.indices.push_back(i);
  request.all = false;
  request.features = advertised_features();
  // Only announces that this side can handle skipped files. It acts on that further down only if
  // the sender's catalog lists the same feature.
  request.features.emplace_back(FEATURE_SKIP_CHANGED);
  std::string select_body = encode_select(request);
  auto writing = write_control_frame(*control, FRAME_SELECT, std::move(select_body));
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return std::unexpected(control_failure("send select", wrote.error()));

  // Comes before the return for an empty selection, so the empty directories are made even when no
  // file was chosen.
  if (!catalog.empty_dirs.empty()) {
    auto notices = sink->create_empty_dirs(catalog.empty_dirs);
    if (!notices.empty()) queue_notices(*progress, notices);
  }
  // The sender has had its Select with no indices by now, so ending this side is all that is left,
  // and the attempt succeeds with no paths.
  if (selected.empty()) {
    co_await close_control_send(*control);
    co_return Paths{};
  }

  std::uint64_t total_bytes = 0, total_chunks = 0;
  for (std::uint32_t i : selected) {
    total_bytes += catalog.files[i].size;
    total_chunks += catalog.files[i].chunk_count;
  }
  progress->total_bytes.store(total_bytes);
  progress->total_chunks.store(total_chunks);

  const bool redial = std::find(catalog.features.begin(), catalog.features.end(), "redial") != catalog.features.end();
  const bool skip_changed = std::find(catalog.features.begin(), catalog.features.end(), FEATURE_SKIP_CHANGED) !=
                            catalog.features.end();
  // With "redial" the sender may open data streams before a file's receiver is ready; the
  // connection's acceptor holds them until then. It lives as long as the connection.
  std::shared_ptr<StreamAcceptor> acceptor;
  if (redial) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    acceptor = StreamAcceptor::for_connection(executor, session.conn);
  }

  std::shared_ptr<WebSeedGate> gate = options.web_seeds;
  if (!gate) {
    WebSeedOptions seeding;
    // Captures the print function itself and not this object, because the gate is shared and may
    // outlive the attempt.
    seeding.print = [print = options.print](const std::string& line) {
      if (print) print(line);
    };
    gate = std::make_shared<HttpWebSeeds>(std::move(seeding));
  }
  // One set for the whole attempt, handed to each file's receiver, so what it holds carries over
  // from file to file.
  auto ejected = std::make_shared<EjectedSeeds>();
  // Captures this object, which stays in the frame of `cli_receive_loop` until `run` has finished.
  const std::function<void(std::string_view)> print_fn = [this](std::string_view line) { print(line); };
  Paths saved;
  saved.reserve(selected.size());
  std::vector<std::uint32_t> delivered;  // the catalog index of each saved path
  const auto start = std::chrono::steady_clock::now();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const LoopCpuMark loop_mark = loop_cpu_mark(executor);
  std::uint64_t largest_chunk = 0, last_streams = 0;

  std::vector<std::uint32_t> passed_over;
  // `next` is a position in `selected`, not a catalog index, and each turn moves it forward.
  for (std::size_t next = 0; next < selected.size();) {
    auto taken = co_await take_hello(selected, next);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    if (!*taken) {
      passed_over.push_back(selected[next++]);
      continue;
    }
    Hello& hello = **taken;
    const std::size_t at = hello_position(hello.manifest, catalog, selected, next);
    // The sender may leave files out. With 2, 4, 7 selected, `next` at 0 and a Hello for 7, `at`
    // is 2: files 2 and 4 are passed over and `next` becomes 3. The range needs `at` to be no less
    // than `next`.
    passed_over.insert(passed_over.end(), selected.begin() + static_cast<std::ptrdiff_t>(next),
                       selected.begin() + static_cast<std::ptrdiff_t>(at));
    const std::uint32_t index = selected[at];
    next = at + 1;
    // Copied out now, because the Hello is moved into the check below.
    const bool layer_follows = hello.cv_layer;
    const FileManifest& entry = catalog.files[index];
    auto params = co_await check_hello(control, std::move(hello), entry, *session.conn);
    if (!params) co_return std::unexpected(std::move(params.error()));
    largest_chunk = std::max(largest_chunk, params->hello.manifest.chunk_size);
    last_streams = params->streams;

    CvList layer;
    // The layer follows its Hello on the same stream, so it has to be read before the read-ahead
    // starts, which would otherwise take its frame.
    if (layer_follows) {
      auto read = co_await read_cv_layer(control, *recv, params->hello.manifest);
      if (!read) co_return std::unexpected(Error(ErrorKind::Other, std::move(read.error().message)));
      layer = std::move(*read);
    }
    auto choosing = web_seed_for_file(catalog, index, selected.size(), options.web_seed_override, *gate, print_fn);
    auto seed = co_await std::move(choosing);

    ReceiverArgs r;
    r.conn = session.conn;
    r.control = control;
    r.sink = sink;
    r.manifest = params->hello.manifest;
    r.progress = progress;
    r.web_seed = std::move(seed);
    r.ejected = ejected;
    r.web_seeds = gate;
    r.streams = params->streams;
    r.nonce = params->nonce;
    r.codec = params->codec;
    r.cv = params->cv;
    r.fec = params->fec;
    r.cv_layer = layer;
    r.mismatch_answered = skip_changed;
    r.notice = print_fn;
    // Marks from before the file. They tell how much the receiver credits itself, and let a
    // skipped file's share be taken out again.
    const std::uint64_t done_before = progress->done_bytes.load(), chunks_before = progress->done_chunks.load();
    // The Hello's read has already been taken and `ahead` cleared, so this starts the only read on
    // the stream.
    ahead = detail::AsyncQueue<FrameResult>::create();
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    asio::co_spawn(here, read_ahead(recv, session.conn, cancelled, ahead), asio::detached);
    auto receiving = run_receiver(std::move(r));
    auto stored = co_await std::move(receiving);
    // Tested before the receiver's own result: the cancellation closed the connection, so an error
    // in `stored` would only show the consequence.
    if (cancelled->load()) co_return fail(ErrorKind::Cancelled, std::string(PEER_CANCELLED_TEXT));
    if (!stored && skip_changed && stored.error().wire == WireErrorKind::HashMismatch) {
      auto asking = sender_says_source_changed();
      if (co_await std::move(asking)) {
        const std::string& shown = entry.rel_path.empty() ? entry.name : entry.rel_path;
        // Failing to remove the partial file is only printed; the file still counts as skipped.
        if (auto dropped = drop_partial_file(*sink, params->hello.manifest); !dropped)
          print("[recv] could not remove the partial file of a skipped file: " +
                escape_unsafe_chars(dropped.error().message));
        queue_notices(*progress, {"skipped by the sender: " + changed_while_sent_notice(to_valid_utf8(shown))});
        drop_file_from_totals(*progress, entry.size, entry.chunk_count, done_before, chunks_before);
        // The file goes neither into `delivered` nor into `passed_over`, so a skip alone does not
        // make the attempt fail.
        continue;
      }
    }
    if (!stored) co_return std::unexpected(std::move(stored.error()));

    // The stored file is held whole: count what the receiver did not already credit as it committed
    // or resumed chunks (a file that was already complete credits nothing), so done minus resumed is
    // what moved.
    const std::uint64_t credited = progress->done_bytes.load() - done_before;
    // A file of 1000 bytes with 600 credited gets the other 400 here; with all 1000 credited
    // nothing is added. The comparison also keeps the unsigned subtraction from wrapping.
    if (credited < entry.size) progress->done_bytes += entry.size - credited;
    std::string path = to_valid_utf8(stored->string());
    {
      std::lock_guard lock(finished->mu);
      // A file that was delivered before gets its new path in place of the old one. The block ends
      // the lock before the callback runs, so the callback may take it.
      finished->paths.insert_or_assign(index, path);
    }
    if (options.on_file_done)
      options.on_file_done(jobs::FileDone{to_valid_utf8(entry.rel_path.empty() ? entry.name : entry.rel_path), path,
                                          entry.size});
    saved.push_back(std::move(path));
    delivered.push_back(index);
  }
  // One file passed over fails the whole attempt, though the files already stored stay in
  // `finished`. The updates are taken once more so that the error rests on the latest offer.
  // `unfinished` is everything not delivered, which includes files the sender skipped.
  if (!passed_over.empty()) {
    co_await close_control_send(*control);
    take_updates();
    std::vector<std::uint32_t> unfinished;
    for (std::uint32_t i : selected)
      if (std::find(delivered.begin(), delivered.end(), i) == delivered.end()) unfinished.push_back(i);
    co_return std::unexpected(passed_over_error(catalog, passed_over, unfinished, host_files));
  }

  // Called before the stream is drained, so the wait for the sender's finish does not count in the
  // elapsed time.
  end_of_transfer_advice(start, loop_mark, executor, largest_chunk, last_streams);
  co_await close_control_send(*control);
  auto sleep = options.drain_sleep ? options.drain_sleep : steady_receiver_clock().sleep;
  if (ahead) {
    // The read ahead of the last file's end holds the stream: its outcome is the sender's finish,
    // or a frame after which the rest is drained as usual.
    auto queue = std::exchange(ahead, nullptr);
    auto finished = queue->wait();
    auto waited = sleep(std::chrono::duration_cast<std::chrono::milliseconds>(CONTROL_DRAIN_WAIT));
    auto race = on_strand(std::move(finished) || std::move(waited));
    co_await std::move(race);
    std::optional<FrameResult> got = queue->try_pop();
    queue->close_consumer();
    // Drains on only after a real frame. At the end of the stream or an error nothing is left to
    // read, and after a timeout the earlier read still holds the stream.
    if (got && *got) co_await drain_control(recv, sleep);
  } else {
    // No read is pending here when the last file was skipped, because the question about its
    // source took the frame read ahead.
    co_await drain_control(recv, sleep);
  }
  write_delivery_receipt(delivered, saved);
  co_return saved;
}

}  // namespace

SelectStep files_select_step(std::shared_ptr<SavedSelection> saved, SelectMode mode,
                             std::shared_ptr<FinishedFiles> finished, SelectionTerminal terminal) {
  // The returned step is a coroutine lambda: its captures live in the step object and not in the
  // coroutine's frame. Whoever calls it must keep the step alive until the result is in, as
  // `Attempt` does with its `select` member.
  return [saved, mode, finished,
          terminal = std::move(terminal)](std::vector<FileManifest> files) -> asio::awaitable<std::vector<std::uint32_t>> {
    auto step = select_files(saved, mode, finished, std::move(files), terminal);
    SelectionResult r = co_await std::move(step);
    co_return std::move(r.indices);
  };
}

SelectStep all_files_select_step(std::shared_ptr<SavedSelection> saved, std::shared_ptr<FinishedFiles> finished,
                                 SelectionTerminal terminal) {
  return files_select_step(std::move(saved), SelectAll{}, std::move(finished), std::move(terminal));
}

asio::awaitable<Result<std::vector<std::string>>> cli_receive_loop(
    CliReceiveSession session, std::shared_ptr<FileSink> sink, SelectStep select,
    std::shared_ptr<FinishedFiles> finished, std::shared_ptr<ProgressMeter> progress, CliReceiveOptions options) {
  // Lives in this coroutine's frame, so it is destroyed on each way out, after `run` is through
  // with it.
  Attempt attempt{std::move(session), std::move(sink), std::move(select), std::move(finished), std::move(progress),
                  std::move(options)};
  co_return co_await attempt.run();
}

// Reduces a URL to scheme and host for a printed notice, so that user names, passwords, paths and
// queries do not appear. After the separator, `u:p@host:81/x` becomes `host`. Text without a
// separator, or with nothing before it, is not echoed at all.
std::string seed_notice_target(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "(not a URL)";
  const std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  // The path goes first, so an @ or a colon inside it cannot be mistaken for part of the
  // authority.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ counts, so a user part that itself contains one is removed whole.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 host has colons of its own, so it is cut after its closing bracket and not at the
  // first colon. If the bracket is missing, the rest is kept as it is.
  if (!rest.empty() && rest.front() == '[') {
    rest = rest.substr(0, rest.find(']') == std::string_view::npos ? rest.size() : rest.find(']') + 1);
  } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  std::string out(scheme);
  out += "://";
  out += rest;
  return escape_unsafe_chars(out);
}

asio::awaitable<std::optional<std::string>> web_seed_for_file(const Catalog& catalog, std::uint32_t index,
                                                              std::size_t selected_count,
                                                              const std::optional<std::string>& override_url,
                                                              WebSeedGate& gate,
                                                              const std::function<void(std::string_view)>& print) {
  std::optional<std::string> candidate;
  // The seed list may be shorter than the file list, and a blank entry counts as no seed.
  if (index < catalog.web_seeds.size()) {
    const std::string_view trimmed = trim_white_space(catalog.web_seeds[index]);
    if (!trimmed.empty()) candidate.emplace(trimmed);
  }
  // The override is a single URL and so can stand for one file only; it is used when just one file
  // is selected and the catalog names no seed for it.
  if (!candidate && selected_count == 1 && override_url) candidate = override_url;
  if (!candidate) co_return std::nullopt;
  // The gate resolves on the blocking pool and vets every address the name gives.
  auto check = gate.seed_address_allowed(*candidate);
  // A refused seed is no error: the notice is printed and the file is received without a web seed.
  if (co_await std::move(check)) co_return candidate;
  print("[receiver] ignoring web-seed URL (blocked target): " + seed_notice_target(*candidate));
  co_return std::nullopt;
}

}  // namespace quarn
