#include "agent/jobs/send_paths.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "agent/catalog/catalog_offer.hpp"
#include "agent/catalog/peer_records.hpp"
#include "agent/control/control_reads.hpp"
#include "agent/control/control_records.hpp"
#include "agent/jobs/offer_scan.hpp"
#include "agent/jobs/selection_totals.hpp"
#include "agent/jobs/transfer_abort.hpp"
#include "agent/ledger/ledger_route.hpp"
#include "agent/ledger/ledger_verdict.hpp"
#include "agent/send/send_file.hpp"
#include "core/error_class.hpp"
#include "core/proto.hpp"
#include "core/runtime.hpp"
#include "signal/message.hpp"
#include "transport/frame.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;

class LedgerReport final : public TransferReport {
 public:
  ledger::Bottleneck report_bottleneck(ProgressMeter& meter, bool sending, double elapsed_secs,
                                       std::string_view route_label) override {
    return quarn::report_bottleneck(meter, sending, elapsed_secs, route_label);
  }
  void nic_hint(ProgressMeter& meter, bool applies, bool direct) override { quarn::nic_hint(meter, applies, direct); }
  void record_transfer(const LedgerRoute& route, const ProgressMeter& meter, TransferSummary summary) override {
    quarn::record_transfer(route, meter, std::move(summary));
  }
};

ByteView text_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

bool has_word(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Finishes a sending half and waits for it; the outcome changes nothing.
asio::awaitable<void> finish_quietly(DataStream& send) {
  auto finished = co_await send.finish();
  (void)finished;
}

// Refuses a selection that names a file outside the offer, then ends this side.
asio::awaitable<std::unexpected<Error>> refuse_selection(DataStream& control_send, Error error) {
  const std::string refusal = encode_proto_error(ProtoError{"bad_selection", error.message});
  const ByteView refusal_view = text_bytes(refusal);
  auto write_refusal = write_frame(control_send, FRAME_PROTO_ERROR, refusal_view);
  auto sent = co_await std::move(write_refusal);
  (void)sent;
  co_await finish_quietly(control_send);
  Error refused = std::move(error).context("bad selection");
  refused.wire = WireErrorKind::BadSelection;
  co_return std::unexpected(std::move(refused));
}

// The receiver's next selection after a served one: none when it ended its side or went away
// (frames it may send meanwhile, such as an address note, are passed over; `orderly` says which);
// its error report or an unreadable selection ends the attempt.
asio::awaitable<Result<std::optional<Select>>> next_selection(ControlReads& reads, bool& orderly) {
  for (;;) {
    auto reading = reads.next();
    auto frame = co_await std::move(reading);
    if (!frame) {
      orderly = frame.error().kind == IoErrorKind::UnexpectedEof;
      co_return std::optional<Select>{};
    }
    const std::string_view body(reinterpret_cast<const char*>(frame->body.data()), frame->body.size());
    if (frame->kind == FRAME_PROTO_ERROR) {
      if (is_pause_report(body)) continue;  // nothing is under way between selections
      co_return std::unexpected(peer_error_of(body));
    }
    if (frame->kind != FRAME_SELECT) continue;
    auto select = decode_select(body);
    if (!select) co_return fail(ErrorKind::Invalid, select.error().text());
    co_return std::optional<Select>(std::move(*select));
  }
}

}  // namespace

std::shared_ptr<TransferReport> ledger_transfer_report() { return std::make_shared<LedgerReport>(); }

Result<std::vector<std::uint32_t>> validate_selection(const Select& select, std::size_t n) {
  std::vector<std::uint32_t> out;
  if (select.all) {
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint32_t>(i));
    return out;
  }
  std::set<std::uint32_t> taken;
  for (std::int64_t i : select.indices) {
    if (i < 0 || static_cast<std::uint64_t>(i) >= n)
      return fail(ErrorKind::Invalid, fmt::format("index {} out of range 0..{}", i, n));
    taken.insert(static_cast<std::uint32_t>(i));
  }
  out.assign(taken.begin(), taken.end());
  return out;
}

asio::awaitable<Result<void>> send_paths(std::vector<std::filesystem::path> paths, EstablishedSession session,
                                         std::shared_ptr<ProgressMeter> progress, CompressionChoice compression,
                                         SendPathsOptions options) {
  // The scan and the hashing run on the blocking pool: the runtime may have one task thread, and
  // the session's packets (a subflow's handshake, acknowledgements, keep-alives) must keep moving
  // meanwhile. A handshake answer left unread for the length of the hashing would be taken as the
  // path's round trip, and the congestion controller would pace the first second of the transfer
  // by it.
  struct ScannedOffer {
    SendOffer scanned;
    HashedOffer hashed;
  };
  auto scan_and_hash = [paths, progress, multiconnect = session.multiconnect,
                        hashing = options.hashing]() -> Result<ScannedOffer> {
    auto scanned = scan_offer(paths, *progress);
    if (!scanned) return std::unexpected(scanned.error());
    auto hashed = hash_offer(scanned->entries, multiconnect, hashing);
    if (!hashed) return std::unexpected(hashed.error());
    return ScannedOffer{std::move(*scanned), std::move(*hashed)};
  };
  auto offered = co_await spawn_blocking(std::move(scan_and_hash));
  if (!offered) co_return std::unexpected(offered.error());
  SendOffer* const scanned = &offered->scanned;
  HashedOffer* const hashed = &offered->hashed;
  if (!hashed->skipped.empty()) queue_notices(*progress, hashed->skipped);
  const std::vector<PreparedFile>& prepared = hashed->files;
  std::vector<FileManifest> manifests;
  manifests.reserve(prepared.size());
  for (const PreparedFile& f : prepared) manifests.push_back(f.manifest);
  if (auto allowed = check_offer_plan_limit(manifests); !allowed) co_return std::unexpected(allowed.error());

  const std::uint32_t streams = stream_count_from_env();
  const std::string transfer_id = new_transfer_id();

  Result<BiStream> control = co_await session.conn->open_bi();
  if (!control) co_return std::unexpected(std::move(control.error()));
  std::shared_ptr<DataStream> control_send(std::move(control->send));
  std::shared_ptr<DataRecvStream> control_recv(std::move(control->recv));
  // An interrupt of this program reaches the receiver on the control stream, as one whole frame.
  TransferAbort::Scope abortable(options.abort,
                                 AbortTarget{session.conn, [control_send](ProtoError e) -> asio::awaitable<bool> {
                                               const std::string body = encode_proto_error(e);
                                               auto writing = write_frame(*control_send, FRAME_PROTO_ERROR, text_bytes(body));
                                               (void)co_await std::move(writing);
                                               co_return true;
                                             }});

  Catalog catalog;
  catalog.transfer_id = transfer_id;
  catalog.files = manifests;
  catalog.features = {std::string(FEATURE_REDIAL), std::string(FEATURE_SKIP_CHANGED)};
  catalog.empty_dirs = std::move(scanned->empty_dirs);
  catalog.web_seeds = web_seed_urls(options.web_seeds, manifests);
  // The receiver's user learns what did not come along, not only ours.
  add_skip_notices(catalog, scanned->skipped);
  add_skip_notices(catalog, hashed->skipped);
  const std::string body = encode_catalog(catalog);
  const ByteView body_view = text_bytes(body);
  auto write_catalog = write_frame(*control_send, FRAME_CATALOG, body_view);
  auto written = co_await std::move(write_catalog);
  if (!written) co_return std::unexpected(control_failure("send catalog", written.error()));

  auto read_select = read_frame(*control_recv);
  auto frame = co_await std::move(read_select);
  if (!frame) co_return std::unexpected(control_failure("read select", frame.error()));
  if (frame->kind == FRAME_PROTO_ERROR) {
    const std::string_view payload(reinterpret_cast<const char*>(frame->body.data()), frame->body.size());
    co_return std::unexpected(peer_error_of(payload));
  }
  if (frame->kind != FRAME_SELECT) co_return fail(ErrorKind::Invalid, "expected Select");
  const std::string_view select_text(reinterpret_cast<const char*>(frame->body.data()), frame->body.size());
  auto select = decode_select(select_text);
  if (!select) co_return fail(ErrorKind::Invalid, select.error().text());

  auto selection = validate_selection(*select, manifests.size());
  if (!selection) co_return co_await refuse_selection(*control_send, std::move(selection.error()));
  if (selection->empty()) {
    co_await finish_quietly(*control_send);
    co_return Result<void>{};
  }

  double elapsed = 0;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const LoopCpuMark loop_mark = loop_cpu_mark(executor);
  auto links = std::make_shared<LinkTable>();
  auto batch = std::make_shared<BatchList>();
  // The files take turns at the control stream through one reader.
  auto control_reads = std::make_shared<ControlReads>(control_recv);
  auto send_file = options.send_file;
  if (!send_file) send_file = [](FileSend f) { return send_file_blocks(std::move(f)); };
  std::vector<bool> served(manifests.size(), false);
  std::uint64_t largest_chunk = 0;
  bool first = true;
  // A file the receiver paused and has not asked for again.
  bool paused_unsent = false;

  // A receiver that stays open asks for its files one selection at a time: each is served in turn,
  // until every offered file was served once or the receiver ends its side.
  for (;;) {
    const NegotiatedOptions modes = negotiate_options(select->features, static_cast<std::uint8_t>(compression.codec),
                                                      fec_switch_from_env(), session.relayed);
    const bool cv_layer = has_word(select->features, "cvlayer");
    const bool skip_changed = has_word(select->features, FEATURE_SKIP_CHANGED);

    // A later selection adds to the totals, as the counters of the files before it stay.
    const std::uint64_t chunks_so_far = first ? 0 : progress->total_chunks.load();
    const std::uint64_t bytes_so_far = first ? 0 : progress->total_bytes.load();
    first = false;
    progress->total_chunks.store(chunks_so_far + selected_total_chunks(manifests, *selection));
    progress->total_bytes.store(bytes_so_far + selected_total_bytes(manifests, *selection));
    const auto start = std::chrono::steady_clock::now();

    for (std::size_t at = 0; at < selection->size(); ++at) {
      const std::uint32_t index = (*selection)[at];
      const PreparedFile& file = prepared[index];
      largest_chunk = std::max(largest_chunk, file.manifest.chunk_size);
      served[index] = true;
      FileSend one;
      one.manifest = file.manifest;
      one.source = file.reader;
      one.index = index;
      one.streams = streams;
      one.transfer_id = transfer_id;
      one.codec = modes.codec;
      one.level = static_cast<std::uint8_t>(compression.level);
      one.redial = modes.redial;
      one.cv = modes.cv;
      one.fec = modes.fec;
      one.conn = session.conn;
      one.control_send = control_send.get();
      one.control_recv = control_recv.get();
      one.control_reader = control_recv;
      one.control_reads = control_reads;
      one.progress = progress;
      one.batch = batch;
      one.links = links;
      one.notice = options.notice;
      if (cv_layer) one.chunk_cvs = file.cvs;
      const std::uint64_t bytes_before = progress->done_bytes.load(), chunks_before = progress->done_chunks.load();
      auto sent = co_await send_file(std::move(one));
      if (!sent && sent.error().kind == ErrorKind::Paused) {
        // The receiver paused the file: the batch stops here, and the file counts again when the
        // receiver selects it again (it goes on where it stopped).
        served[index] = false;
        paused_unsent = true;
        drop_file_from_totals(*progress, file.manifest.size, file.manifest.chunk_count, bytes_before, chunks_before);
        // Nor do the files of the batch after it, which were not sent.
        const std::vector<std::uint32_t> rest(selection->begin() + static_cast<std::ptrdiff_t>(at) + 1, selection->end());
        progress->total_chunks -= selected_total_chunks(manifests, rest);
        progress->total_bytes -= selected_total_bytes(manifests, rest);
        break;
      }
      if (!sent) {
        // The receiver only sees chunks or a root that do not match; the cause is known here.
        if (!source_changed(file)) co_return sent;
        const std::string& shown = file.manifest.rel_path.empty() ? file.manifest.name : file.manifest.rel_path;
        if (!skip_changed || sent.error().wire != WireErrorKind::HashMismatch)
          co_return fail(ErrorKind::Io,
                         fmt::format("{} changed while it was being sent ({})", shown, sent.error().message));
        // The receiver waits for this answer to its report; then the offer goes on without the file.
        const std::string answer = encode_proto_error(
            ProtoError{std::string(CODE_SOURCE_CHANGED), fmt::format("{} changed while it was being sent", shown)});
        const ByteView answer_view = text_bytes(answer);
        auto write_answer = write_frame(*control_send, FRAME_PROTO_ERROR, answer_view);
        auto answered = co_await std::move(write_answer);
        if (!answered) co_return std::unexpected(control_failure("send source changed", answered.error()));
        queue_notices(*progress, {changed_while_sent_notice(shown)});
        drop_file_from_totals(*progress, file.manifest.size, file.manifest.chunk_count, bytes_before, chunks_before);
      }
    }
    // Only the time spent sending counts, not the waits for the receiver's next choice.
    elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (std::all_of(served.begin(), served.end(), [](bool b) { return b; })) break;

    bool orderly = false;
    auto next = co_await next_selection(*control_reads, orderly);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) {
      // A receiver that leaves with a paused file unsent stopped the transfer before it was
      // delivered: never a completed send. Ending its side on purpose is its cancel; a broken
      // stream is a lost connection, waited for as any other.
      if (paused_unsent && orderly) co_return fail(ErrorKind::Cancelled, std::string(PEER_CANCELLED_TEXT));
      if (paused_unsent)
        co_return std::unexpected(Error(ErrorKind::ConnectionLost, WireErrorKind::ControlStream,
                                        "the receiver left before the paused file arrived"));
      break;  // the receiver ended its side or went away: what it asked for was delivered
    }
    paused_unsent = false;
    *select = std::move(**next);
    selection = validate_selection(*select, manifests.size());
    if (!selection) co_return co_await refuse_selection(*control_send, std::move(selection.error()));
    if (selection->empty()) break;
  }

  auto report = options.report ? options.report : ledger_transfer_report();
  record_loop_cpu(*progress, loop_mark, executor);
  TransferSummary summary = meter_summary(*progress, elapsed);
  LedgerRoute route = ledger_route(session);
  summary.verdict = report->report_bottleneck(*progress, true, elapsed, route.label);
  report->nic_hint(*progress, nic_hint_applies(session), !session.relayed);
  summary.chunk_size = largest_chunk;
  summary.streams = streams;
  {
    std::lock_guard lock(links->mutex);
    for (const LinkStat& link : links->links) summary.link_rates.push_back(link.rate);
  }
  // The subflows' counts as they stand now, after the verdict.
  route = ledger_route(session);
  report->record_transfer(route, *progress, std::move(summary));

  co_await finish_quietly(*control_send);
  co_return Result<void>{};
}

}  // namespace quarn
