// The driver's connections, shared by the files of the driver only: the
// driver's state (Driver::Impl) and one client's connection, whose read and
// parse path (driver_connection_read.cpp), write path
// (driver_connection_write.cpp) and requests (driver_verbs.cpp) live apart.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include "shell/driver.hpp"
#include "shell/read_buffer.hpp"
#include "util/json.hpp"
#include "util/json_budget.hpp"
#include "util/json_footprint.hpp"
#include "util/reclaimer.hpp"
#include "util/result.hpp"

namespace shell {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using util::Json;
using util::OrderedJson;

namespace driver_detail {

inline constexpr std::string_view kLogTarget = "shell::driver";
// A longer line closes the connection.
inline constexpr std::size_t kMaxLineBytes = 64u << 20;
// Requests read and not yet run (parsed or not), past which a connection
// is not read until some of them have run.
inline constexpr std::size_t kMaxWaitingRequestBytes = 1u << 20;
// Lines longer than this are parsed on the long-line lane (a line of this
// size takes a few milliseconds).
inline constexpr std::size_t kLongLineBytes = 64u << 10;
// Lines one connection parses in one turn on a lane before the turns of
// other connections there.
inline constexpr int kLinesPerTurn = 64;
// Buffers handed to one gathered write.
inline constexpr std::size_t kMaxGather = 64;
// A reply value shorter than this is copied into its line, so that a line
// is one buffer of a gathered write; a longer one is written where it is.
inline constexpr std::size_t kCopyBelowBytes = 4096;
// How long the application's end waits for its last answers to be taken.
inline constexpr std::chrono::seconds kEndWriteLimit{2};
// After a write of at least this much, freed memory goes back to the
// system (the reclaimer trims): the allocator keeps the pages of large
// replies otherwise, in every thread's arena that built one.
inline constexpr std::size_t kTrimAfterBytes = 1u << 20;

} // namespace driver_detail

class Connection;

struct Driver::Impl {
  Impl(DriverHost &h, fs::path p, std::size_t cap, std::size_t budget_bytes)
      : host(h), path(std::move(p)), max_queued_bytes(cap),
        pause_bytes(std::max<std::size_t>(cap / 8, 1)),
        budget(budget_bytes == 0 ? util::JsonBudget::process()
                                 : util::JsonBudget::lasting(budget_bytes)) {}

  DriverHost &host;
  fs::path path;
  std::size_t max_queued_bytes;
  // Unwritten bytes at which a connection's next invoke waits.
  std::size_t pause_bytes;
  // What the connections hold, counted in the budget that every way in
  // shares (see kDriverBudgetBytes), or in one of the driver's own. Either
  // outlives the driver: a value charged to it may be freed after the
  // driver has gone (by the reclaimer, or by a command still running).
  util::JsonBudget &budget;
  asio::io_context io;
  std::optional<local::acceptor> acceptor;
  std::thread thread;
  std::mutex connections_mutex;
  std::vector<std::weak_ptr<Connection>> connections;
  std::atomic<bool> budget_check_posted{false};
  // Parse turns of the connections that are on a lane or on their way.
  std::mutex turns_mutex;
  std::condition_variable turns_done;
  int turns = 0;

  void accept_next(std::shared_ptr<Impl> self);

  // Counts bytes a connection has taken; past the budget, a check is
  // posted to the driver's thread. Any thread.
  void hold(std::size_t bytes) {
    budget.add(bytes);
    check_budget();
  }
  void release(std::size_t bytes) { budget.give_back(bytes); }
  // Past the budget (what the connections hold was added to it, or a small
  // line's value), the driver's thread closes the connections that hold
  // the most.
  void check_budget() {
    if (budget.over() && !budget_check_posted.exchange(true)) {
      asio::post(io, [this] { enforce_budget(); });
    }
  }

  // Closes the connections that hold the most until the sum is within the
  // budget; the driver's thread.
  void enforce_budget();

  // Answers every open call of every connection with `why`, then waits
  // until the clients have taken what was written for them (a limited
  // while); any thread but the driver's.
  void end_calls(const std::string &why);

  void turn_started() {
    std::lock_guard<std::mutex> lock(turns_mutex);
    ++turns;
  }
  void turn_ended() {
    std::lock_guard<std::mutex> lock(turns_mutex);
    if (--turns == 0) {
      turns_done.notify_all();
    }
  }
  // Until no turn runs; the connections are closed already, so that a
  // turn on its way ends at once.
  void wait_turns() {
    std::unique_lock<std::mutex> lock(turns_mutex);
    turns_done.wait(lock, [this] { return turns == 0; });
  }
};

// One client. The driver's thread only moves bytes: it reads, cuts the
// lines and writes what was queued. Each line is parsed and turned into
// its request on a parse lane, in the connection's own turn there (one at a
// time, in the order of the lines), so that a long or broken line costs
// only its own client. Each request in flight holds the connection, so
// that a client that has shut down its side still gets every answer; the
// socket closes when the last one is written.
//
// What a request does on the main thread (an invoke, a verb) waits in the
// connection's own queue, in the order of the requests; the main thread
// takes one item per turn of its loop, so that one client's burst costs
// another at most the item that is running.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  // `process` names the peer's process (see Caller::process).
  Connection(std::shared_ptr<Driver::Impl> driver, local::socket socket,
             std::string process)
      : driver_(std::move(driver)), host_(driver_->host),
        app_(host_.host_app()), socket_(std::move(socket)),
        caller_(Caller::unique("driver connection", std::move(process))) {}

  ~Connection() {
    close();
    driver_->release(held_.exchange(0));
  }

  void start();

  // Queues one line, given as pieces that are written one after the other
  // (a large reply is never copied into its line); callable from any
  // thread. Lines queued while the driver's thread is busy wait in
  // `pending_` and go out together, in one gathered write. Past the cap of
  // unwritten bytes the connection is closed.
  void queue(std::vector<std::string> pieces);

  // A line and its line feed; the line is moved in, never copied.
  void send(std::string line);

  // At the application's end: every call still open (queued or running) is
  // answered with `why` now, and its own answer, should it come later, is
  // not sent.
  void end_calls(const std::string &why);

  // Bytes of replies and events not yet taken by the client.
  std::size_t unwritten() const { return unwritten_.load(); }

  // Bytes this connection holds: unwritten lines, requests waiting for the
  // main thread, the unfinished line.
  std::size_t held() const { return held_.load(); }
  bool closed() const { return closed_.load(); }

  // Closes the socket and lets go of what waits; runs on the driver's
  // thread, or on the last holder's when the connection goes away.
  void close();

  // Past the driver's budget: the unfinished line and the lines that wait
  // for their parse are refused in words and let go (the rest of the
  // unfinished line is read and dropped), so that the client hears why and
  // the connection serves on. Returns the bytes let go; the driver's
  // thread.
  std::size_t refuse_waiting_lines();
  // The bytes of those lines; the driver's thread.
  std::size_t unparsed_bytes() {
    std::lock_guard<std::mutex> lock(work_mutex_);
    std::size_t bytes = in_.size();
    for (const auto &l : lines_) {
      bytes += l.bytes;
    }
    return bytes;
  }

  // Runs on the main thread: the next item of this connection, then the
  // rest wait for another turn of the loop. While the client has not read
  // enough of what was written for it, the items wait for the writes; while
  // the reclaimer frees the value of one of its long lines, for that.
  void run_next();

private:
  // A request's work on the main thread, with the size of its line and
  // what it holds of the budget (a long line's value is charged apart).
  struct MainItem {
    std::function<void()> run;
    std::size_t bytes = 0;
    std::size_t held = 0;
    // When it came in (shell::request_order): what it reads may be answered
    // from a look at a file taken since.
    std::uint64_t received = 0;
    // The connection is kept while its requests wait: a verb's item holds
    // no other reference to it while reading waits for the queue to shrink.
    std::shared_ptr<Connection> keep;
  };
  // A line read and not yet parsed, with the bytes it took of the input
  // (its line feed too).
  struct Line {
    ReadBuffer text;
    std::size_t bytes = 0;
  };

  // Kept with the value of a long line until it is freed: its charge, and,
  // once the value has gone to the reclaimer, the wait of the connection's
  // next request for its free.
  class FreeWait final : public util::FreeWatch {
  public:
    FreeWait(std::weak_ptr<Connection> owner,
             std::unique_ptr<util::FreeWatch> charge)
        : owner_(std::move(owner)), charge_(std::move(charge)) {}
    ~FreeWait() override;
    void handed() override;

  private:
    std::weak_ptr<Connection> owner_;
    std::unique_ptr<util::FreeWatch> charge_;
    bool handed_ = false;
  };
  // The watch of a value of the line being handled, with its charge: a
  // FreeWait for a long line, the charge alone for a short one.
  std::unique_ptr<util::FreeWatch>
  free_wait(std::unique_ptr<util::FreeWatch> charge);

  // Requests read and not yet run, parsed or not; under work_mutex_.
  std::size_t waiting_bytes() const { return work_bytes_ + lines_bytes_; }

  // Whether reading waited for the requests to shrink and may go on now;
  // then it no longer waits. Under work_mutex_.
  bool take_read_pause() {
    if (!read_paused_ || closed_.load() ||
        waiting_bytes() >= driver_detail::kMaxWaitingRequestBytes) {
      return false;
    }
    read_paused_ = false;
    return true;
  }
  // Whether a run_next() is on its way to the main thread, or the items
  // wait for the client to read.
  enum class Runner { Idle, Scheduled, Waiting };

  void hold(std::size_t bytes) {
    held_.fetch_add(bytes);
    driver_->hold(bytes);
  }
  // Lets go of `bytes`, or of what is left when a close let go of all the
  // connection held already.
  void release(std::size_t bytes) {
    std::size_t held = held_.load();
    std::size_t taken = 0;
    do {
      taken = std::min(held, bytes);
    } while (!held_.compare_exchange_weak(held, held - taken));
    driver_->release(taken);
  }
  template <class Lines> void drop_unwritten(Lines &lines) {
    std::size_t bytes = 0;
    for (const auto &l : lines) {
      bytes += l.size();
    }
    lines.clear();
    unwritten_.fetch_sub(bytes);
    release(bytes);
  }

  // Queues work for the main thread behind this connection's earlier
  // requests; the connection's parse turn.
  void to_main(std::function<void()> run, std::size_t bytes);

  // After a write or a free: items that waited for the client to read, or
  // for the arguments of a long line to be freed, go on once the unwritten
  // bytes are below the mark again and nothing is left to free.
  void resume_runner();

  // A value of a long line went to the reclaimer, and is freed: the
  // connection's next request waits between the two.
  void value_handed();
  void value_freed();

  // Moves what was queued to the lines being written; the driver's thread.
  void flush();

  // Reads what the client has sent and handles every whole line in it.
  // While many requests wait for the main thread, the client is not read.
  void read_next();

  // The client has shut down its sending side: what it sent before is
  // still answered (a last line without its line feed as well); the
  // holders of the connection keep it until then. When it has closed its
  // socket, nobody can read the answer to an unfinished line: that line
  // is dropped unparsed.
  void end_of_input();

  // Hands the lines completed by the last read to the parse turn; only the
  // bytes that arrived since the last scan are searched for a line end. A
  // long line takes the buffer with it, so that it is never copied.
  void take_lines();

  // Queues lines behind this connection's unparsed ones and starts its
  // parse turn when none is on its way; the driver's thread. Their bytes
  // stay held until each has been handled.
  void to_parse(std::vector<Line> lines);

  // Puts the connection's parse turn on the lane for the length of its
  // next line.
  void post_turn(bool long_line);

  // On a parse lane: parses this connection's lines in order and hands
  // each request on. A line of the other length, or the end of
  // the turn's share, puts the turn back in line on the lane it needs.
  void parse_turn(bool on_long_lane);

  void write_next();

  // {"id": ID, "ok"|"err": VALUE}; without an id only the value's member.
  static std::string reply_line(const std::optional<Json> &id, bool ok,
                                std::string value_text);

  // The start of an answer line up to its id and the comma after it, with
  // what its text holds of the budget: a share of the request's charge,
  // split off when the head is made, so that the id stays counted after
  // the request is freed, however long the call is open. The charge ends
  // with the head: once the answer that carries it is queued (its
  // unwritten bytes count it from then on) or dropped.
  struct Head {
    std::string text;
    std::unique_ptr<util::JsonCharge> charge;
  };

  // The head of the request being handled, written out of its `id`;
  // `id_text_bytes` is what its charge counted for it.
  Head reply_head(const Json &id, std::size_t id_text_bytes);

  // A request that is answered later (an invoke, a verb) is an open call
  // from its parse until its answer, with the answer's start (reply_head),
  // made on the parse lane, so that whichever thread answers only moves
  // it, however large the id. The serial names it.
  std::uint64_t open_call(Head head);

  // Answers an open call once; an answer to a call that was answered
  // already (at the application's end) goes nowhere.
  void answer(std::uint64_t serial, bool ok, util::JsonText value_text);
  void answer(std::uint64_t serial, bool ok, const std::string &why);

  void reply(const std::optional<Json> &id, bool ok, const Json &value);

  // A reply around a value written already (in chunks or whole), without
  // copying it: its chunks are pieces of the gathered write. `head` is the
  // line's start up to the id and its comma; a long one is not copied
  // either.
  void reply_text(Head head, bool ok, util::JsonText value_text);

  void fail(const std::optional<Json> &id, const std::string &why);
  // The same with the answer's start written already.
  void fail_head(Head head, const std::string &why);

  // Parses one line and hands its request on; the connection's parse turn.
  // What its value will hold is counted first, while the line is read
  // without building anything, and taken of the budget: a line that does
  // not fit is refused before its value is built, answered with its id
  // when the count noted one. Once it is built, the
  // charge is settled to what the value holds, in place of the line's
  // text, until the value is freed.
  void handle_line(std::string_view line, std::size_t bytes);

  // The request of a line built: its id is written out at once into the
  // answer's start (`head`), which takes the written id's share of the
  // request's charge, and the id's value goes to the reclaimer, with the
  // rest of the request's charge, whichever way the request ends.
  void handle_request(util::OwnedJson owned,
                      const util::JsonFootprint &counted);

  void attach(std::optional<Head> head, const Json &label);

  void invoke(std::optional<Head> head, Json &request, std::size_t args_bytes);

  void verb(std::optional<Head> head, Json &request);

  // A platform verb with its checked fields: the window it names (if any)
  // and the call of the host.
  struct PlatformCall {
    std::optional<std::string> label;
    std::function<void(DriverHost::VerbDone)> call;
    // In place of `call`, for a verb whose answer is a value read from
    // outside the process.
    std::function<void(DriverHost::OwnedDone)> owned_call = nullptr;
  };

  // The call of a platform verb, an error text for a bad field, or nothing
  // when the name is no platform verb.
  std::optional<util::Result<PlatformCall>>
  platform_verb(const std::string &verb, const Json &request);

  static util::Result<std::string> text_field(const Json &request,
                                              const char *key);

  static std::optional<std::vector<std::string>> text_list(const Json &value);

  // Runs the verb on the main thread. Its answer is queued behind whatever
  // the effect itself queued there, so that a reply means the effect has
  // run in full. `serial` names its open call (see open_call).
  void run_platform_verb(std::uint64_t serial, PlatformCall verb);

  std::shared_ptr<Driver::Impl> driver_; // keeps the io_context alive
  DriverHost &host_;
  App &app_;
  local::socket socket_;
  std::array<char, 1 << 16> chunk_; // the last read
  ReadBuffer in_;                   // read, not yet handled
  std::size_t scanned_ = 0;         // bytes of in_ searched for a line end
  bool skipping_ = false;      // the rest of a refused line is dropped as read
  std::size_t line_bytes_ = 0; // the size of the line being parsed
  // What the request of that line holds of the budget (its value's
  // charge, and the connection's wait for its free for a long line).
  util::JsonCharge *charge_ = nullptr;
  bool in_line_ = false; // a line is being parsed; under work_mutex_
  bool ending_ = false;  // the application ends; under work_mutex_
  std::mutex work_mutex_;
  std::deque<Line> lines_;      // for the parse turn, in order
  std::size_t lines_bytes_ = 0; // those and the one being parsed
  bool parsing_ = false;        // a parse turn is on a lane or on its way
  std::deque<MainItem> work_;   // for the main thread, in order
  std::size_t work_bytes_ = 0;  // the lines of the items in work_
  std::size_t work_held_ = 0;   // what they hold of the budget
  std::size_t unfreed_ = 0;     // values with the reclaimer
  Runner runner_ = Runner::Idle;
  bool read_paused_ = false; // reading waits for the requests to shrink
  std::mutex pending_mutex_;
  std::vector<std::string> pending_;       // queued, not yet handed to out_
  bool flush_posted_ = false;              // a flush() is on its way
  std::deque<std::string> out_;            // pieces of lines, in order
  std::vector<asio::const_buffer> gather_; // the pieces being written
  std::atomic<std::size_t> unwritten_{0};  // bytes of pending_ and out_
  std::atomic<std::size_t> held_{0};       // see held()
  bool writing_ = false;
  std::atomic<bool> closed_{false};
  std::mutex open_mutex_;
  std::map<std::uint64_t, Head> open_; // see open_call
  bool calls_ended_ = false;           // the application's end answered open_
  std::string end_why_;                // with this
  std::uint64_t last_call_ = 0;
  std::string label_;
  uint64_t sink_ = 0;
  const Caller caller_;
};

} // namespace shell
