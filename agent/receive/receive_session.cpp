/*
 * Runs the receiving side of one connection: it takes the sender's catalog, asks for the selected
 * files one at a time and receives each before asking for the next. Session::run is a loop around
 * a bell: the reader coroutines, the front end's selection queue and the alarms leave their news
 * in queues or flags and ring, and the loop handles one item per round. A handler returns a Step,
 * empty to go on or holding the session's result. At most one Select is open at a time, tracked by
 * in_flight and requested, and settling it sends the next from pending.
 */
#include "agent/receive/receive_session.hpp"

#include "agent/webseed/webseed.hpp"

#include <algorithm>
#include <array>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/control/control_records.hpp"
#include "agent/receive/control_break.hpp"
#include "agent/receive/receive.hpp"
#include "agent/receive/receive_checks.hpp"
#include "agent/receive/receive_speedtest.hpp"
#include "core/error_class.hpp"
#include "core/random.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace {

using Bell = detail::AsyncQueue<bool>;
using FileOutcome = Result<std::filesystem::path>;

// Gives a view, not a copy, so the text must outlive its use.
ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Nothing means that a request is already open or that no usable index is left, which is no error;
// Failed means the control stream write failed.
enum class SelectSent { Nothing, Sent, Failed };

// A wait that rings the session's bell when it runs out. Each arming replaces the one before, so
// only the latest can run out: that is what the session asks.
class SessionAlarm {
 public:
  void arm(const asio::any_io_executor& ex, std::chrono::steady_clock::duration after, std::shared_ptr<Bell> bell) {
    if (!timer_) timer_ = std::make_shared<asio::steady_timer>(ex);
    // The number tells one arming from another. A wait that has already run out can no longer be
    // cancelled, so its handler may still come with success after a new arming; it then stores 1
    // while armed_ is 2, and ran_out() stays false.
    const std::uint64_t id = ++armed_;
    timer_->expires_after(after);
    // The handler holds ran_out_ and the bell by shared pointer and does not touch the alarm
    // itself, so it may run after the Session is gone.
    timer_->async_wait([id, ran_out = ran_out_, bell = std::move(bell)](const boost::system::error_code& ec) {
      if (ec) return;
      ran_out->store(id);
      bell->push(true);
    });
  }
  void cancel() {
    if (timer_) timer_->cancel();
  }
  // Stays true until the next arm(), even after cancel(), so callers pair it with a state of their
  // own such as in_flight or address_sent.
  bool ran_out() const { return armed_ != 0 && ran_out_->load() == armed_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<std::atomic<std::uint64_t>> ran_out_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t armed_ = 0;
};

// The state of one run_receive_session call.
struct Session {
  ReceiveSessionArgs a;
  asio::any_io_executor ex;
  std::shared_ptr<SharedControlSend> control = std::make_shared<SharedControlSend>();
  Catalog catalog;
  // Indices into catalog, asked for from the front. A new catalog leaves them as they are, so
  // send_select tests each one when it takes it out.
  std::deque<std::uint32_t> pending;
  // True from a written Select until its file is settled; requested holds the index over the same
  // span. Both must be cleared together before send_select can ask for another file.
  bool in_flight = false;
  std::optional<std::uint32_t> requested;
  bool invited = false;
  bool address_sent = false;
  std::shared_ptr<EjectedSeeds> ejected = std::make_shared<EjectedSeeds>();
  // These queues, reader_end and the bell are shared because the detached readers hold them too
  // and can outlive the Session.
  std::shared_ptr<BoundedQueue<Catalog>> catalogs = std::make_shared<BoundedQueue<Catalog>>(SESSION_QUEUE_DEPTH);
  std::shared_ptr<BoundedQueue<ControlFrame>> frames = std::make_shared<BoundedQueue<ControlFrame>>(SESSION_QUEUE_DEPTH);
  std::shared_ptr<ReaderEnd> reader_end = std::make_shared<ReaderEnd>();
  std::shared_ptr<Bell> bell = Bell::create();
  // The quiet spell before this side's address goes to an inviting host, armed anew at each step.
  SessionAlarm address_quiet;
  // The wait for the requested file's Hello, armed with each Select written.
  SessionAlarm hello_wait;
  std::minstd_rand rng{static_cast<std::uint32_t>(random_below(0xFFFFFFFFu)) + 1u};
  // Kept by write(), whose bool result drops the cause, so that write_failure() can name it.
  IoError last_write_error;

  ~Session() {
    // The readers stop at their next hand-over; their reads end with the stream or connection.
    catalogs->close_consumer();
    frames->close_consumer();
    address_quiet.cancel();
    hello_wait.cancel();
    // The front end learns that nobody takes its selections any more.
    if (a.selections) a.selections->close_consumer();
  }

  void on_catalog() {
    if (a.hooks) a.hooks->on_catalog(catalog.files);
    if (a.progress)
      if (const auto notices = sender_skip_notices(catalog); !notices.empty()) queue_notices(*a.progress, notices);
  }

  Error write_failure() const { return control_failure("control stream write", last_write_error); }

  asio::awaitable<bool> write(std::uint8_t kind, std::string body) {
    auto wrote = co_await write_control_frame(*control, kind, std::move(body));
    if (!wrote) last_write_error = wrote.error();
    co_return wrote.has_value();
  }

  asio::awaitable<SelectSent> send_select() {
    if (in_flight) co_return SelectSent::Nothing;
    std::optional<std::uint32_t> index;
    // Indices beyond the end of the present catalog are dropped on the way. With pending {7, 2}
    // and a catalog of five files, 7 is discarded and 2 is asked for.
    while (!pending.empty()) {
      const std::uint32_t i = pending.front();
      pending.pop_front();
      if (i < catalog.files.size()) {
        index = i;
        break;
      }
    }
    if (!index) co_return SelectSent::Nothing;
    std::string body = encode_select(Select{{static_cast<std::int64_t>(*index)}, false, advertised_features()});
    if (!co_await write(FRAME_SELECT, std::move(body))) co_return SelectSent::Failed;
    // The request counts as open only once its Select is written. A failed write leaves the state
    // as it was, though the index is already out of pending; the caller ends the session then.
    in_flight = true;
    requested = index;
    hello_wait.arm(ex, a.hello_wait, bell);
    co_return SelectSent::Sent;
  }

  // The control reader ended on a reset or failure, not on the sender's orderly finish.
  std::optional<Error> control_break() const {
    // The control reader writes the error from its own coroutine, so it is copied out under the
    // lock.
    std::lock_guard lock(reader_end->mu);
    return reader_end->error;
  }

  bool hello_overdue_now() const { return in_flight && hello_wait.ran_out(); }

  asio::awaitable<void> refuse(CheckRefusal refusal) {
    if (refusal.send) co_await send_proto_error(control, refusal.send->code, refusal.send->message);
  }

  // False when the SpeedTest write failed.
  asio::awaitable<bool> speed_test() {
    std::string body = encode_speed_test(SpeedTest{static_cast<std::int64_t>(SESSION_SPEED_TEST_BYTES),
                                                   static_cast<std::int64_t>(SESSION_SPEED_TEST_STREAMS)});
    if (!co_await write(FRAME_SPEED_TEST, std::move(body))) co_return false;
    SpeedTestPhase phase = a.speed_test;
    if (!phase) {
      phase = [](std::shared_ptr<const DataConn> conn, std::uint64_t size, std::uint64_t streams,
                 std::shared_ptr<ProgressMeter> progress) {
        return drive_receive_phase(std::move(conn), size, streams, std::move(progress));
      };
    }
    co_await phase(a.conn, SESSION_SPEED_TEST_BYTES, SESSION_SPEED_TEST_STREAMS, a.progress);
    // The test's figures are wiped so that they do not show up as progress of the next file.
    if (a.progress) clear_progress(*a.progress);
    co_return true;
  }

  void arm_timer() {
    // Called at the top of each step, so the quiet spell is counted anew from the latest event. It
    // is not armed without an invitation or once the address has gone out.
    if (!invited || address_sent) return;
    address_quiet.arm(ex, ADDRESS_QUIET, bell);
  }

  // Receives one file; catalog updates are still taken meanwhile.
  asio::awaitable<FileOutcome> receive_file(FileParams params) {
    ReceiverArgs r;
    r.conn = a.conn;
    r.control = control;
    r.sink = a.sink;
    r.manifest = params.hello.manifest;
    r.progress = a.progress;
    r.pauses = a.pauses;
    r.web_seed = params.web_seed;
    r.ejected = ejected;
    r.web_seeds = a.web_seeds;
    r.streams = params.streams;
    r.nonce = params.nonce;
    r.codec = params.codec;
    r.cv = params.cv;
    r.fec = params.fec;
    r.clock = a.clock;
    // The outcome and its mutex are shared with the task, which runs detached and holds its own
    // references.
    auto slot = std::make_shared<std::optional<FileOutcome>>();
    auto slot_mu = std::make_shared<std::mutex>();
    auto task = [](ReceiverArgs r, std::shared_ptr<std::optional<FileOutcome>> slot, std::shared_ptr<std::mutex> mu,
                   std::shared_ptr<Bell> bell) -> asio::awaitable<void> {
      FileOutcome out = co_await run_receiver(std::move(r));
      {
        std::lock_guard lock(*mu);
        slot->emplace(std::move(out));
      }
      // The outcome is stored before the bell rings, so the woken loop finds it.
      bell->push(true);
    };
    // The file runs as its own task so that this loop can go on taking catalogs and watch for a
    // control break. Selections and other control frames wait in their queues until the file has
    // ended.
    asio::co_spawn(ex, task(std::move(r), slot, slot_mu, bell), asio::detached);
    bool ended_on_break = false;
    for (;;) {
      // The bell is emptied before anything is looked at. A ring that comes during the checks is
      // then still there for wait(), and no news is slept through.
      while (bell->try_pop()) {
      }
      // The control reader's break (its end rings the bell) stops the file at once, as in the command
      // line's receive: the file's data streams may not fail for a long while.
      if (!ended_on_break && control_break()) {
        // The break stays set once it has happened, so this flag keeps the file from being ended
        // again in each later round. The loop still waits for the task's own outcome.
        ended_on_break = true;
        end_file_on_control_break(*a.conn);
      }
      // A random bit picks which of the two is looked at first; both are looked at in each round
      // unless the outcome returns.
      const bool catalog_first = (rng() & 1) != 0;
      for (int k = 0; k < 2; ++k) {
        if ((k == 0) == catalog_first) {
          if (auto c = catalogs->try_pop()) {
            // The file under way keeps its own manifest copy, so replacing the catalog does not
            // disturb it. Indices still in pending now refer to the new list.
            catalog = std::move(*c);
            on_catalog();
          }
        } else {
          std::lock_guard lock(*slot_mu);
          if (*slot) co_return std::move(**slot);
        }
      }
      co_await bell->wait();
    }
  }

  // Some(failure) ends the session with that failure, Some(success) with success; none goes on.
  using Step = std::optional<Result<void>>;
  static Step end_ok() { return Step(Result<void>{}); }
  static Step end_with(Error e) { return Step(std::unexpected(std::move(e))); }

  asio::awaitable<Step> after_select(SelectSent sent) {
    if (sent == SelectSent::Failed) co_return end_with(write_failure());
    co_return std::nullopt;
  }

  // The requested file is not coming: it is settled as not received and the next one is asked.
  asio::awaitable<Step> pass_over_request() {
    if (a.hooks && requested) a.hooks->on_file_settled(*requested);
    in_flight = false;
    requested.reset();
    co_return co_await after_select(co_await send_select());
  }

  // A catalog between files. The host looks up a selected index in its own offer when it comes to
  // it and passes over one that is no longer there without a word, so a requested file beyond the
  // end of the new catalog never comes.
  asio::awaitable<Step> take_catalog(Catalog c) {
    catalog = std::move(c);
    on_catalog();
    // With file 5 requested, a new catalog of six or more files changes nothing, while one of five
    // files or fewer passes the request over.
    if (!in_flight || !requested || *requested < catalog.files.size()) co_return std::nullopt;
    co_return co_await pass_over_request();
  }

  asio::awaitable<Step> on_hello(const ControlFrame& frame) {
    // The wait is for the Hello alone; the file itself may take longer than that.
    hello_wait.cancel();
    HelloContext ctx{&catalog, requested, a.conn->quic_connection() != nullptr, a.web_seeds.get(), a.progress.get()};
    auto checked = co_await check_hello(text_of(frame.body), ctx);
    if (!checked) {
      // The error is built first because the refusal is moved into refuse() on the next line. The
      // peer is told before the session ends.
      Error error = refusal_error(checked.error());
      co_await refuse(std::move(checked.error()));
      co_return end_with(std::move(error));
    }
    FileOutcome out = co_await receive_file(std::move(*checked));
    // A paused file counts as settled just like a received one, and the session goes on to the
    // next. A failure that ends the session leaves the file unsettled.
    if (a.hooks && requested && (out || !file_failure_ends_session(out.error()))) a.hooks->on_file_settled(*requested);
    if (out) {
      if (a.hooks) a.hooks->on_file_ready(*out);
    } else if (file_failure_ends_session(out.error())) {
      // A file stopped by the control stream's break ends with its own failure ("incomplete
      // transfer"), which is what the front ends and the command line's receive say of it.
      co_return end_with(out.error());
    }
    if (a.progress) clear_progress(*a.progress);
    in_flight = false;
    requested.reset();
    co_return co_await after_select(co_await send_select());
  }

  asio::awaitable<Step> on_frame(const ControlFrame& frame) {
    switch (frame.kind) {
      case FRAME_HELLO: co_return co_await on_hello(frame);
      case FRAME_PROTO_ERROR: co_return end_with(peer_error_of(text_of(frame.body)));
      case FRAME_CATALOG:
        // An update that fails its checks is passed over and the present catalog stays in force.
        // The same kind of update can also come on a stream of its own, through
        // catalog_update_reader.
        if (auto c = check_catalog_update(text_of(frame.body))) co_return co_await take_catalog(std::move(*c));
        co_return std::nullopt;
      case FRAME_ST_INVITE:
        // An invitation is taken up only while idle; with a file requested or waiting it is
        // ignored, not put off.
        if (!in_flight && pending.empty() && !co_await speed_test()) co_return end_with(write_failure());
        co_return std::nullopt;
      case FRAME_PEER_INFO: {
        auto info = decode_pub_ip(text_of(frame.body));
        // The address is shown to the user, so it is kept only when it is nothing but an IP.
        if (info && is_bare_ip(info->pub_ip) && a.progress) set_peer_pub_ip(*a.progress, info->pub_ip);
        co_return std::nullopt;
      }
      // Kinds not handled here are ignored, so a sender may use further ones without ending the
      // session.
      default: co_return std::nullopt;
    }
  }

  asio::awaitable<Step> on_selection(const Selection& selection) {
    // This value asks for a speed test only when it stands alone; among other indices it is
    // treated as a file number.
    if (selection.size() == 1 && selection[0] == SPEED_TEST_SELECTION) {
      if (!in_flight && pending.empty() && !co_await speed_test()) co_return end_with(write_failure());
      co_return std::nullopt;
    }
    std::vector<std::uint32_t> added;
    // Indices out of range, repeated or already waiting are dropped. With six files and pending
    // {3}, the selection {4, 1, 4, 3, 9} adds 1 and 4, and pending becomes {3, 1, 4}: each
    // selection is sorted by itself and goes behind the earlier ones.
    for (std::uint32_t i : selection) {
      if (i >= catalog.files.size()) continue;
      if (std::find(added.begin(), added.end(), i) != added.end()) continue;
      if (std::find(pending.begin(), pending.end(), i) != pending.end()) continue;
      added.push_back(i);
    }
    std::sort(added.begin(), added.end());
    // The empty folders are made when a selection adds at least one file, not when the catalog
    // comes, so a user who picks nothing gets none.
    if (!added.empty() && !catalog.empty_dirs.empty() && a.sink) {
      auto notices = a.sink->create_empty_dirs(catalog.empty_dirs);
      if (!notices.empty() && a.progress) queue_notices(*a.progress, notices);
    }
    pending.insert(pending.end(), added.begin(), added.end());
    // Sends nothing while a request is open; the new indices are then asked for as the files
    // before them settle.
    co_return co_await after_select(co_await send_select());
  }

  asio::awaitable<Step> on_timer() {
    // Returning without setting address_sent makes the loop arm the alarm again, so a busy session
    // or an address not yet known only delays the sending.
    if (in_flight || !pending.empty() || !a.progress) co_return std::nullopt;
    auto own = own_pub_ip(*a.progress);
    if (!own) co_return std::nullopt;
    std::string body = encode_pub_ip(*own);
    if (!co_await write(FRAME_PEER_INFO, std::move(body))) co_return end_with(write_failure());
    address_sent = true;
    co_return std::nullopt;
  }

  asio::awaitable<Result<void>> control_ended() {
    std::optional<Error> error;
    {
      std::lock_guard lock(reader_end->mu);
      error = reader_end->error;
    }
    // A broken control stream is a failure only when a file is requested or still waiting. With
    // nothing left to fetch it ends the session like an orderly finish.
    if (error && (in_flight || !pending.empty()))
      co_return std::unexpected(control_failure("control closed", *error));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> orderly_end() {
    // Taking the control stream first keeps the finish from cutting into a frame that another task
    // is writing.
    if (auto held = co_await acquire_control(*control); held && control->send) co_await control->send->finish();
    constexpr std::string_view reason = "bye";
    a.conn->close(0, bytes_of(reason));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> run();
};

asio::awaitable<Result<void>> Session::run() {
  if (a.sink) a.sink->reset();
  Result<BiStream> accepted = co_await a.conn->accept_bi();
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  control->send = std::move(accepted->send);
  std::shared_ptr<DataRecvStream> recv(std::move(accepted->recv));
  // A cancel of the job reaches the sender on the control stream, between other frames.
  std::shared_ptr<void> published;
  // The returned handle is held until run() ends. The callback captures the control stream and not
  // the Session, so it does not depend on the Session's lifetime.
  if (a.publish_control)
    published = a.publish_control([control = control](ProtoError e) -> asio::awaitable<bool> {
      auto sending = send_proto_error(control, std::move(e.code), std::move(e.message));
      co_await std::move(sending);
      co_return true;
    });

  // The first frame is read here, before control_frame_reader starts, because both read the same
  // stream and it must have one reader at a time.
  auto first = co_await read_frame(*recv);
  if (!first) co_return std::unexpected(control_failure("read catalog", first.error()));
  auto checked = check_first_catalog(*first);
  if (!checked) {
    Error error = refusal_error(checked.error());
    co_await refuse(std::move(checked.error()));
    co_return std::unexpected(std::move(error));
  }
  catalog = std::move(*checked);
  on_catalog();

  auto ring = [bell = bell] { bell->push(true); };
  // The bells are attached before the readers start. Selections queued earlier are found without a
  // ring, since the loop tries its queues before it first waits.
  catalogs->attach_bell(ring);
  frames->attach_bell(ring);
  a.selections->attach_bell(ring);
  asio::co_spawn(ex, control_frame_reader(recv, frames, reader_end), asio::detached);
  asio::co_spawn(ex, catalog_update_reader(a.conn, catalogs), asio::detached);

  if (std::find(catalog.features.begin(), catalog.features.end(), "st-invite") != catalog.features.end()) {
    invited = true;
    // An empty Select tells the inviting host this side's features early. It asks for no file, so
    // in_flight stays false and no Hello wait is armed, and a failed write is not acted on here.
    std::string early = encode_select(Select{{}, false, advertised_features()});
    (void)co_await write(FRAME_SELECT, std::move(early));
  }

  std::array<int, 4> order = {0, 1, 2, 3};
  for (;;) {
    arm_timer();
    Step step;
    bool handled = false;
    while (!handled) {
      // As in receive_file, the bell is emptied before the sources are checked, so that a ring
      // during the checks still ends the wait below.
      while (bell->try_pop()) {
      }
      // A host that passed over the requested file (not ready in time, its hashing failed) says
      // nothing: its Hello not coming in time is all there is to go by.
      if (hello_overdue_now() && frames->size() == 0) {
        step = co_await pass_over_request();
        break;
      }
      // The order is drawn anew each round and one item is handled per round, so a source that
      // always has something cannot starve the others.
      std::shuffle(order.begin(), order.end(), rng);
      for (int source : order) {
        if (source == 0) {
          if (auto c = catalogs->try_pop()) {
            step = co_await take_catalog(std::move(*c));
            handled = true;
          }
        } else if (source == 1) {
          if (auto f = frames->try_pop()) {
            step = co_await on_frame(*f);
            // The end is looked at only after the queue gave nothing, so frames that arrived
            // before the stream ended are still handled.
            handled = true;
          } else if (frames->finished()) {
            co_return co_await control_ended();
          }
        } else if (source == 2) {
          if (invited && !address_sent && address_quiet.ran_out()) {
            step = co_await on_timer();
            handled = true;
          }
        } else {
          if (auto s = a.selections->try_pop()) {
            step = co_await on_selection(*s);
            handled = true;
          } else if (a.selections->finished()) {
            // The front end closing its selection queue is the normal way to finish.
            co_return co_await orderly_end();
          }
        }
        if (handled) break;
      }
      if (!handled) co_await bell->wait();
    }
    // An empty Step goes round again; a filled one is the session's result.
    if (step) co_return std::move(*step);
  }
}

}  // namespace

asio::awaitable<void> control_frame_reader(std::shared_ptr<DataRecvStream> control,
                                           std::shared_ptr<BoundedQueue<ControlFrame>> out,
                                           std::shared_ptr<ReaderEnd> ended) {
  ControlEndSeen seen{*control};
  for (;;) {
    auto frame = co_await read_frame(seen);
    if (!frame) {
      // A finished stream brings a read of nothing; anything else is a reset or a failure.
      if (!seen.ended) {
        // Stored before close_producer() below, so that whoever sees the queue finished also finds
        // the error.
        std::lock_guard lock(ended->mu);
        ended->error = to_error(frame.error());
      }
      break;
    }
    // The push fails once the Session has closed its end, which is how this detached reader stops.
    if (!co_await out->push(std::move(*frame))) break;
  }
  out->close_producer();
}

asio::awaitable<void> catalog_update_reader(std::shared_ptr<const DataConn> conn,
                                            std::shared_ptr<BoundedQueue<Catalog>> out) {
  for (;;) {
    auto stream = co_await conn->accept_uni();
    if (!stream) break;
    auto frame = co_await read_frame(**stream);
    // A stream that fails, holds another kind of frame or carries a bad catalog costs only itself;
    // the loop ends when the connection accepts no more streams or the Session is gone.
    if (!frame || frame->kind != FRAME_CATALOG) continue;
    auto catalog = check_catalog_update(text_of(frame->body));
    if (!catalog) continue;
    if (!co_await out->push(std::move(*catalog))) break;
  }
  out->close_producer();
}

// A pause is the one failure after which the session goes on to the next file.
bool file_failure_ends_session(const Error& failure) { return failure.kind != ErrorKind::Paused; }

asio::awaitable<Result<void>> run_receive_session(ReceiveSessionArgs args) {
  auto ex = co_await asio::this_coro::executor;
  // Missing parts get defaults here, before the Session takes the arguments, so run() can use
  // selections and the clock without testing them. A default selection queue has no outside
  // holder, so such a session ends from the sender's side or on a failure.
  if (!args.selections) args.selections = std::make_shared<SelectionQueue>(SESSION_QUEUE_DEPTH);
  if (!args.web_seeds) args.web_seeds = std::make_shared<HttpWebSeeds>();
  if (!args.clock.sleep) args.clock = steady_receiver_clock();
  if (!args.progress) args.progress = std::make_shared<ProgressMeter>();
  auto session = std::make_shared<Session>();
  session->a = std::move(args);
  session->ex = ex;
  // This coroutine holds the Session until run() has returned; its destructor then closes the
  // queues and stops the alarms.
  co_return co_await session->run();
}

}  // namespace quarn
