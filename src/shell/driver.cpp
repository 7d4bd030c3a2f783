#include "shell/driver.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>

#include "util/fatal.hpp"
#include "util/json.hpp"
#include "util/json_footprint.hpp"
#include "util/log.hpp"

namespace shell {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using util::Json;
using util::OrderedJson;

namespace {

constexpr std::string_view kLogTarget = "shell::driver";
// A longer line closes the connection.
constexpr std::size_t kMaxLineBytes = 64u << 20;
// Requests read and not yet run (parsed or not), past which a connection
// is not read until some of them have run.
constexpr std::size_t kMaxWaitingRequestBytes = 1u << 20;
// Lines longer than this are parsed on the long-line lane (a line of this
// size takes a few milliseconds).
constexpr std::size_t kLongLineBytes = 64u << 10;
// Lines one connection parses in one turn on a lane before the turns of
// other connections there.
constexpr int kLinesPerTurn = 64;
// Buffers handed to one gathered write.
constexpr std::size_t kMaxGather = 64;
// A reply value shorter than this is copied into its line, so that a line
// is one buffer of a gathered write; a longer one is written where it is.
constexpr std::size_t kCopyBelowBytes = 4096;
// How long the application's end waits for its last answers to be taken.
constexpr std::chrono::seconds kEndWriteLimit{2};
// After a write of at least this much, freed memory goes back to the
// system: the allocator keeps the pages of large replies otherwise, in
// every thread's arena that built one.
constexpr std::size_t kTrimAfterBytes = 1u << 20;

std::string base64(std::string_view bytes) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(bytes.size()), '\0');
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The threads that parse the requests of every driver of the process, on
// two lanes: lines up to kLongLineBytes on the one, longer lines on the
// other, so that a long line never holds up a short one of another client.
// Never destroyed: a turn may hold the last reference to its connection.
struct ParseLanes {
  asio::thread_pool short_lines{2};
  asio::thread_pool long_lines{
      std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4)};
};

ParseLanes &parse_lanes() {
  static ParseLanes *lanes = new ParseLanes;
  return *lanes;
}

// Whether the peer has closed its socket, or shut down both of its sides:
// nobody reads an answer then. A peer that has shut down only its sending
// side still reads.
bool peer_closed(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

// Whether the peer runs as our own user.
// The peer's credentials, when the system tells them.
std::optional<struct ucred> peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return std::nullopt;
  }
  return cred;
}

// What a value holds once built, by its parts (x86-64, glibc): every value
// is a node of its parent; an object or array, a string, and a member of
// an object take an allocation of their own beside it.
constexpr std::size_t kValueBytes = sizeof(Json);
constexpr std::size_t kContainerBytes = 64;
constexpr std::size_t kStringBytes = 48;
constexpr std::size_t kMemberBytes = 80;

// What the value of a line will hold, counted without building it; more
// than `limit` when it holds more than that.
std::size_t value_charge(std::string_view line, std::size_t limit) {
  const util::JsonFootprint f = util::measure_json(line, limit / kValueBytes);
  if (f.past_limit) {
    return limit + 1;
  }
  return f.values * kValueBytes + f.containers * kContainerBytes +
         f.strings * kStringBytes + f.members * kMemberBytes + f.text_bytes;
}

std::string mebibytes(std::size_t bytes) {
  return fmt::format("{} MiB", (bytes + (1u << 20) - 1) >> 20);
}

} // namespace

class Connection;

struct Driver::Impl {
  Impl(DriverHost &h, fs::path p, std::size_t cap, std::size_t budget)
      : host(h), path(std::move(p)), max_queued_bytes(cap),
        pause_bytes(std::max<std::size_t>(cap / 8, 1)), budget_bytes(budget) {}

  DriverHost &host;
  fs::path path;
  std::size_t max_queued_bytes;
  // Unwritten bytes at which a connection's next invoke waits.
  std::size_t pause_bytes;
  std::size_t budget_bytes;
  asio::io_context io;
  std::optional<local::acceptor> acceptor;
  std::thread thread;
  std::mutex connections_mutex;
  std::vector<std::weak_ptr<Connection>> connections;
  // What all connections hold (see kDriverBudgetBytes).
  std::atomic<std::size_t> held_bytes{0};
  std::atomic<bool> budget_check_posted{false};
  // Parse turns of the connections that are on a lane or on their way.
  std::mutex turns_mutex;
  std::condition_variable turns_done;
  int turns = 0;

  void accept_next(std::shared_ptr<Impl> self);

  // Counts bytes a connection has taken; past the budget, a check is
  // posted to the driver's thread. Any thread.
  void hold(std::size_t bytes) {
    const std::size_t total = held_bytes.fetch_add(bytes) + bytes;
    if (total > budget_bytes && !budget_check_posted.exchange(true)) {
      asio::post(io, [this] { enforce_budget(); });
    }
  }
  void release(std::size_t bytes) { held_bytes.fetch_sub(bytes); }

  // Whether `bytes` more fit in the budget, with what `own` counts left
  // out (a line's text, let go once its value is built); any thread.
  bool fits(std::size_t bytes, std::size_t own) const {
    const std::size_t total = held_bytes.load();
    return total - std::min(total, own) + bytes <= budget_bytes;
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

  void start() {
    label_ = host_.first_window_label();
    std::weak_ptr<Connection> weak = weak_from_this();
    sink_ = host_.add_event_sink(
        label_, [weak](const std::string &event, const std::string &payload) {
          if (auto self = weak.lock()) {
            self->queue(
                {"{\"event\":" + util::dump_json(Json(event)) + ",\"payload\":",
                 payload, "}\n"});
          }
        });
    read_next();
  }

  // Queues one line, given as pieces that are written one after the other
  // (a large reply is never copied into its line); callable from any
  // thread. Lines queued while the driver's thread is busy wait in
  // `pending_` and go out together, in one gathered write. Past the cap of
  // unwritten bytes the connection is closed.
  void queue(std::vector<std::string> pieces) {
    if (closed_.load()) {
      return;
    }
    std::size_t bytes = 0;
    for (const auto &p : pieces) {
      bytes += p.size();
    }
    const std::size_t total = unwritten_.fetch_add(bytes) + bytes;
    if (total > driver_->max_queued_bytes) {
      unwritten_.fetch_sub(bytes);
      asio::post(socket_.get_executor(), [self = shared_from_this(), total] {
        if (!self->closed_.load()) {
          util::log::warn(kLogTarget,
                          "closed a connection that does not read its "
                          "replies and events: {} bytes unwritten, at most "
                          "{}",
                          total, self->driver_->max_queued_bytes);
          self->close();
        }
      });
      return;
    }
    hold(bytes);
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      for (auto &p : pieces) {
        if (!p.empty()) {
          pending_.push_back(std::move(p));
        }
      }
      post = !flush_posted_;
      flush_posted_ = true;
    }
    if (post) {
      asio::post(socket_.get_executor(),
                 [self = shared_from_this()] { self->flush(); });
    }
  }

  // A line and its line feed; the line is moved in, never copied.
  void send(std::string line) {
    std::vector<std::string> pieces;
    pieces.reserve(2);
    pieces.push_back(std::move(line));
    pieces.emplace_back("\n");
    queue(std::move(pieces));
  }

  // At the application's end: every call still open (queued or running) is
  // answered with `why` now, and its own answer, should it come later, is
  // not sent.
  void end_calls(const std::string &why) {
    std::map<std::uint64_t, std::string> open;
    {
      std::lock_guard<std::mutex> lock(open_mutex_);
      open.swap(open_);
    }
    for (auto &[serial, head] : open) {
      fail_head(std::move(head), why);
    }
  }

  // Bytes of replies and events not yet taken by the client.
  std::size_t unwritten() const { return unwritten_.load(); }

  // Bytes this connection holds: unwritten lines, requests waiting for the
  // main thread, the unfinished line.
  std::size_t held() const { return held_.load(); }
  bool closed() const { return closed_.load(); }

  // Closes the socket and lets go of what waits; runs on the driver's
  // thread, or on the last holder's when the connection goes away.
  void close() {
    if (closed_.exchange(true)) {
      return;
    }
    app_.caller_gone(caller_);
    host_.remove_sink(sink_);
    boost::system::error_code ignored;
    socket_.close(ignored);
    release(in_.size());
    std::string().swap(in_);
    scanned_ = 0;
    std::deque<MainItem> dropped;
    {
      std::lock_guard<std::mutex> lock(work_mutex_);
      dropped.swap(work_);
      release(work_held_);
      work_held_ = 0;
      work_bytes_ = 0;
      // A line being parsed is let go by its turn.
      std::size_t unparsed = 0;
      for (const auto &l : lines_) {
        unparsed += l.bytes;
      }
      lines_.clear();
      lines_bytes_ -= unparsed;
      release(unparsed);
    }
    std::vector<std::string> unsent;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      unsent.swap(pending_);
    }
    drop_unwritten(unsent);
    if (!writing_) {
      drop_unwritten(out_);
    }
    std::map<std::uint64_t, std::string> open;
    {
      std::lock_guard<std::mutex> lock(open_mutex_);
      open.swap(open_);
    }
    // `dropped` holds the connection in its answers: it goes last.
  }

  // Runs on the main thread: the next item of this connection, then the
  // rest wait for another turn of the loop. While the client has not read
  // enough of what was written for it, the items wait for the writes; while
  // the arguments of its last long line are being freed, for that.
  void run_next() {
    MainItem item;
    bool resume_read = false;
    {
      std::lock_guard<std::mutex> lock(work_mutex_);
      if (closed_.load() || work_.empty()) {
        runner_ = Runner::Idle;
        return;
      }
      if (unwritten_.load() >= driver_->pause_bytes || unfreed_ > 0) {
        runner_ = Runner::Waiting;
        return;
      }
      item = std::move(work_.front());
      work_.pop_front();
      work_bytes_ -= item.bytes;
      work_held_ -= item.held;
      resume_read = take_read_pause();
    }
    release(item.held);
    if (resume_read) {
      asio::post(socket_.get_executor(),
                 [self = shared_from_this()] { self->read_next(); });
    }
    try {
      item.run();
    } catch (const std::exception &e) {
      util::log::error(kLogTarget, "driver request failed: {}", e.what());
    }
    item.run = nullptr;
    {
      std::lock_guard<std::mutex> lock(work_mutex_);
      if (closed_.load() || work_.empty()) {
        runner_ = Runner::Idle;
        return;
      }
    }
    host_.run_on_main_after_loop(
        [self = shared_from_this()] { self->run_next(); });
  }

private:
  // A request's work on the main thread, with the size of its line and
  // what it holds of the budget (a long line's value is charged apart).
  struct MainItem {
    std::function<void()> run;
    std::size_t bytes = 0;
    std::size_t held = 0;
  };
  // A line read and not yet parsed, with the bytes it took of the input
  // (its line feed too).
  struct Line {
    std::string text;
    std::size_t bytes = 0;
  };

  // What the value of a line holds (see handle_line), counted against the
  // connection and the driver until the last holder lets go: the parse
  // turn, or, for a long line's arguments, the call and their free.
  class Charge {
  public:
    Charge(std::weak_ptr<Connection> owner, std::size_t bytes)
        : owner_(std::move(owner)), bytes_(bytes) {}
    ~Charge() {
      // A connection that is gone has let go of all it held.
      if (auto owner = owner_.lock()) {
        owner->release(bytes_);
      }
    }
    Charge(const Charge &) = delete;
    Charge &operator=(const Charge &) = delete;
    std::size_t bytes() const { return bytes_; }

  private:
    std::weak_ptr<Connection> owner_;
    std::size_t bytes_;
  };
  // A long line's arguments, back from the main thread, and their charge.
  struct Returned {
    Json args;
    std::shared_ptr<Charge> charge;
  };

  // Requests read and not yet run, parsed or not; under work_mutex_.
  std::size_t waiting_bytes() const { return work_bytes_ + lines_bytes_; }

  // Whether reading waited for the requests to shrink and may go on now;
  // then it no longer waits. Under work_mutex_.
  bool take_read_pause() {
    if (!read_paused_ || closed_.load() ||
        waiting_bytes() >= kMaxWaitingRequestBytes) {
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
  void release(std::size_t bytes) {
    held_.fetch_sub(bytes);
    driver_->release(bytes);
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
  void to_main(std::function<void()> run, std::size_t bytes) {
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(work_mutex_);
      if (closed_.load()) {
        return;
      }
      const std::size_t held = line_bytes_ > kLongLineBytes ? 0 : bytes;
      hold(held);
      work_.push_back(MainItem{std::move(run), bytes, held});
      work_bytes_ += bytes;
      work_held_ += held;
      post = runner_ == Runner::Idle;
      if (post) {
        runner_ = Runner::Scheduled;
      }
    }
    if (post) {
      app_.run_on_main([self = shared_from_this()] { self->run_next(); });
    }
  }

  // After a write or a free: items that waited for the client to read, or
  // for the arguments of a long line to be freed, go on once the unwritten
  // bytes are below the mark again and nothing is left to free.
  void resume_runner() {
    if (unwritten_.load() >= driver_->pause_bytes) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(work_mutex_);
      if (runner_ != Runner::Waiting || closed_.load() || unfreed_ > 0) {
        return;
      }
      runner_ = Runner::Scheduled;
    }
    app_.run_on_main([self = shared_from_this()] { self->run_next(); });
  }

  // The arguments of a long line, back from the main thread once its
  // command is done with them: they are freed in this connection's turn on
  // the long-line lane (tens of millions of values take seconds to free),
  // before its next line is parsed and its next request runs.
  void free_later(Json args, std::shared_ptr<Charge> charge) {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(work_mutex_);
      to_free_.push_back(Returned{std::move(args), std::move(charge)});
      ++unfreed_;
      start = !parsing_;
      parsing_ = true;
    }
    if (start) {
      post_turn(true);
    }
  }

  // Moves what was queued to the lines being written; the driver's thread.
  void flush() {
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      flush_posted_ = false;
      if (!closed_.load()) {
        for (auto &p : pending_) {
          out_.push_back(std::move(p));
        }
        pending_.clear();
      }
    }
    if (closed_.load()) {
      std::vector<std::string> unsent;
      {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        unsent.swap(pending_);
      }
      drop_unwritten(unsent);
      return;
    }
    if (!writing_) {
      write_next();
    }
  }

  // Reads what the client has sent and handles every whole line in it.
  // While many requests wait for the main thread, the client is not read.
  void read_next() {
    if (closed_.load()) {
      return;
    }
    socket_.async_read_some(
        asio::buffer(chunk_),
        [self = shared_from_this()](const boost::system::error_code &ec,
                                    std::size_t n) {
          if (self->closed_.load()) {
            return;
          }
          if (ec == asio::error::eof) {
            self->end_of_input();
            return;
          }
          if (ec) {
            self->close();
            return;
          }
          self->in_.append(self->chunk_.data(), n);
          self->hold(n);
          self->take_lines();
          if (self->in_.size() > kMaxLineBytes) {
            util::log::warn(kLogTarget,
                            "closed a connection whose line is longer than "
                            "{} bytes",
                            kMaxLineBytes);
            self->close();
            return;
          }
          {
            std::lock_guard<std::mutex> lock(self->work_mutex_);
            if (self->waiting_bytes() >= kMaxWaitingRequestBytes) {
              self->read_paused_ = true;
              return;
            }
          }
          self->read_next();
        });
  }

  // The client has shut down its sending side: what it sent before is
  // still answered (a last line without its line feed as well); the
  // holders of the connection keep it until then. When it has closed its
  // socket, nobody can read the answer to an unfinished line: that line
  // is dropped unparsed.
  void end_of_input() {
    std::string rest = std::move(in_);
    in_.clear();
    scanned_ = 0;
    const bool closed = peer_closed(socket_.native_handle());
    if (closed) {
      app_.caller_gone(caller_); // its network waits go with it
    }
    if (rest.empty()) {
      return;
    }
    if (closed) {
      util::log::info(kLogTarget,
                      "dropped an unfinished line of {} bytes: its client "
                      "has closed the connection",
                      rest.size());
      release(rest.size());
      return;
    }
    std::vector<Line> last;
    last.push_back(Line{std::move(rest), 0});
    last.back().bytes = last.back().text.size();
    to_parse(std::move(last));
  }

  // Hands the lines completed by the last read to the parse turn; only the
  // bytes that arrived since the last scan are searched for a line end. A
  // long line takes the buffer with it, so that it is never copied.
  void take_lines() {
    std::vector<Line> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = in_.find('\n', std::max(start, scanned_))) !=
                          std::string::npos;) {
      const std::size_t length = end - start;
      if (start == 0 && length > kLongLineBytes) {
        std::string text = std::move(in_);
        in_.assign(text, end + 1);
        text.resize(length);
        lines.push_back(Line{std::move(text), length + 1});
        scanned_ = 0;
        continue;
      }
      lines.push_back(Line{in_.substr(start, length), length + 1});
      start = end + 1;
    }
    in_.erase(0, start);
    scanned_ = in_.size();
    if (!lines.empty()) {
      to_parse(std::move(lines));
    }
  }

  // Queues lines behind this connection's unparsed ones and starts its
  // parse turn when none is on its way; the driver's thread. Their bytes
  // stay held until each has been handled.
  void to_parse(std::vector<Line> lines) {
    bool start = false;
    bool long_line = false;
    {
      std::lock_guard<std::mutex> lock(work_mutex_);
      for (auto &l : lines) {
        lines_bytes_ += l.bytes;
        lines_.push_back(std::move(l));
      }
      start = !parsing_;
      parsing_ = true;
      long_line = lines_.front().bytes > kLongLineBytes;
    }
    if (start) {
      post_turn(long_line);
    }
  }

  // Puts the connection's parse turn on the lane for the length of its
  // next line.
  void post_turn(bool long_line) {
    driver_->turn_started();
    ParseLanes &lanes = parse_lanes();
    asio::post(long_line ? lanes.long_lines : lanes.short_lines,
               [self = shared_from_this(), long_line] {
                 self->parse_turn(long_line);
                 self->driver_->turn_ended();
               });
  }

  // On a parse lane: frees the arguments that came back (even once the
  // connection is closed), then parses this connection's lines in order
  // and hands each request on. A line of the other length, or the end of
  // the turn's share, puts the turn back in line on the lane it needs.
  void parse_turn(bool on_long_lane) {
    for (int done = 0;; ++done) {
      Line line;
      {
        std::unique_lock<std::mutex> lock(work_mutex_);
        if (!to_free_.empty()) {
          if (!on_long_lane) {
            post_turn(true);
            return;
          }
          Returned returned = std::move(to_free_.front());
          to_free_.pop_front();
          lock.unlock();
          // The long part of the work, outside the lock.
          returned.args = Json();
          const bool large =
              returned.charge && returned.charge->bytes() >= kTrimAfterBytes;
          returned.charge.reset();
          if (large) {
            ::malloc_trim(0);
          }
          lock.lock();
          --unfreed_;
          lock.unlock();
          resume_runner();
          continue;
        }
        if (closed_.load() || lines_.empty()) {
          parsing_ = false;
          return;
        }
        const bool long_line = lines_.front().bytes > kLongLineBytes;
        if (long_line != on_long_lane || done >= kLinesPerTurn) {
          post_turn(long_line);
          return;
        }
        line = std::move(lines_.front());
        lines_.pop_front();
      }
      text_released_ = false;
      try {
        handle_line(line.text, line.bytes);
      } catch (const std::exception &e) {
        util::log::error(kLogTarget, "driver request failed: {}", e.what());
      }
      if (!text_released_) {
        release(line.bytes);
      }
      // The line's value is freed by now, unless its command has it.
      charge_.reset();
      std::string().swap(line.text);
      if (line.bytes > kLongLineBytes) {
        ::malloc_trim(0);
      }
      bool resume_read = false;
      {
        std::lock_guard<std::mutex> lock(work_mutex_);
        lines_bytes_ -= line.bytes;
        resume_read = take_read_pause();
      }
      if (resume_read) {
        asio::post(socket_.get_executor(),
                   [self = shared_from_this()] { self->read_next(); });
      }
    }
  }

  void write_next() {
    if (out_.empty() || closed_.load()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    gather_.clear();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < out_.size() && i < kMaxGather; ++i) {
      gather_.emplace_back(asio::buffer(out_[i]));
      bytes += out_[i].size();
    }
    asio::async_write(
        socket_, gather_,
        [self = shared_from_this(), count = gather_.size(),
         bytes](const boost::system::error_code &ec, std::size_t) {
          self->out_.erase(self->out_.begin(),
                           self->out_.begin() + static_cast<long>(count));
          self->unwritten_.fetch_sub(bytes);
          self->release(bytes);
          if (bytes >= kTrimAfterBytes) {
            ::malloc_trim(0);
          }
          if (ec || self->closed_.load()) {
            self->writing_ = false;
            self->close();
            self->drop_unwritten(self->out_);
            return;
          }
          self->resume_runner();
          self->write_next();
        });
  }

  // {"id": ID, "ok"|"err": VALUE}; without an id only the value's member.
  static std::string reply_line(const std::optional<Json> &id, bool ok,
                                std::string value_text) {
    std::string line = "{";
    if (id) {
      line += "\"id\":" + util::dump_json(*id) + ",";
    }
    line += ok ? "\"ok\":" : "\"err\":";
    line += value_text;
    line += "}";
    return line;
  }

  // The start of an answer line up to its id and the comma after it.
  static std::string reply_head(const Json &id) {
    return "{\"id\":" + util::dump_json(id) + ",";
  }

  // A request that is answered later (an invoke, a verb) is an open call
  // from its parse until its answer, with the answer's start (reply_head),
  // made on the parse lane, so that whichever thread answers only moves
  // it, however large the id. The serial names it.
  std::uint64_t open_call(std::string head) {
    std::lock_guard<std::mutex> lock(open_mutex_);
    const std::uint64_t serial = ++last_call_;
    open_.emplace(serial, std::move(head));
    return serial;
  }

  // Answers an open call once; an answer to a call that was answered
  // already (at the application's end) goes nowhere.
  void answer(std::uint64_t serial, bool ok, util::JsonText value_text) {
    std::string head;
    {
      std::lock_guard<std::mutex> lock(open_mutex_);
      auto it = open_.find(serial);
      if (it == open_.end()) {
        return;
      }
      head = std::move(it->second);
      open_.erase(it);
    }
    reply_text(std::move(head), ok, std::move(value_text));
  }
  void answer(std::uint64_t serial, bool ok, const std::string &why) {
    answer(serial, ok, util::JsonText(util::dump_json(Json(why))));
  }

  void reply(const std::optional<Json> &id, bool ok, const Json &value) {
    send(reply_line(id, ok, util::dump_json(value)));
  }

  // A reply around a value written already (in chunks or whole), without
  // copying it: its chunks are pieces of the gathered write. `head` is the
  // line's start up to the id and its comma; a long one is not copied
  // either.
  void reply_text(std::string head, bool ok, util::JsonText value_text) {
    const char *member = ok ? "\"ok\":" : "\"err\":";
    std::vector<std::string> line;
    if (value_text.size() >= kCopyBelowBytes ||
        head.size() >= kCopyBelowBytes) {
      std::vector<std::string> chunks = std::move(value_text).take_chunks();
      line.reserve(chunks.size() + 3);
      line.push_back(std::move(head));
      line.emplace_back(member);
      for (auto &chunk : chunks) {
        line.push_back(std::move(chunk));
      }
      line.emplace_back("}\n");
    } else {
      head += member;
      for (const auto &chunk : value_text.chunks()) {
        head += chunk;
      }
      head += "}\n";
      line.push_back(std::move(head));
    }
    queue(std::move(line));
  }

  void fail(const std::optional<Json> &id, const std::string &why) {
    reply(id, false, Json(why));
  }
  // The same with the answer's start written already.
  void fail_head(std::string head, const std::string &why) {
    reply_text(std::move(head), false,
               util::JsonText(util::dump_json(Json(why))));
  }

  // Parses one line and hands its request on; the connection's parse turn.
  // What its value will hold is counted first, while the line is read
  // without building anything: a line past the budgets is refused before
  // its value is built. Once it is built, the value is charged in place of
  // the line's text until it is freed.
  void handle_line(std::string_view line, std::size_t bytes) {
    line_bytes_ = bytes;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      return;
    }
    const std::size_t charge = value_charge(line, kDriverMaxLineValueBytes);
    if (charge > kDriverMaxLineValueBytes) {
      fail(std::nullopt,
           fmt::format("request too large: its value would hold more than {} "
                       "once read",
                       mebibytes(kDriverMaxLineValueBytes)));
      return;
    }
    if (!driver_->fits(charge, bytes)) {
      fail(std::nullopt,
           fmt::format("request too large: its value would hold {} once "
                       "read, more than the driver has left of its {}",
                       mebibytes(charge), mebibytes(driver_->budget_bytes)));
      return;
    }
    handle_request(line, charge);
  }

  void handle_request(std::string_view line, std::size_t charge) {
    auto parsed = util::parse_json(line);
    release(line_bytes_);
    text_released_ = true;
    hold(charge);
    charge_ = std::make_shared<Charge>(weak_from_this(), charge);
    if (!parsed) {
      fail(std::nullopt, "invalid JSON: " + parsed.error());
      return;
    }
    Json &request = *parsed;
    if (!request.is_object()) {
      fail(std::nullopt, "a request must be a JSON object");
      return;
    }
    std::optional<Json> id;
    if (auto it = request.find("id"); it != request.end()) {
      id = std::move(*it); // never copied, however large
    }
    if (request.contains("attach")) {
      attach(id, request["attach"]);
    } else if (request.contains("driver")) {
      verb(std::move(id), request);
    } else if (request.contains("cmd")) {
      invoke(id, request);
    } else {
      fail(id, "unknown request: expected `cmd`, `driver` or `attach`");
    }
  }

  void attach(const std::optional<Json> &id, const Json &label) {
    if (!label.is_string()) {
      fail(id, "invalid type for `attach`: expected a window label");
      return;
    }
    const std::string wanted = label.get<std::string>();
    if (!app_.window(wanted)) {
      fail(id, fmt::format("unknown window label `{}`", wanted));
      return;
    }
    label_ = wanted;
    host_.move_sink(sink_, label_);
    if (id) {
      reply(id, true, Json(nullptr));
    }
  }

  void invoke(const std::optional<Json> &id, Json &request) {
    if (!id) {
      fail(std::nullopt, "missing field `id`");
      return;
    }
    const Json &cmd = request["cmd"];
    if (!cmd.is_string()) {
      fail(id, "invalid type for `cmd`: expected a string");
      return;
    }
    Json args = Json::object();
    if (auto it = request.find("args"); it != request.end()) {
      args = std::move(*it);
    }
    DriverHost::TextCall call{
        cmd.get<std::string>(), std::move(args),
        [self = shared_from_this(), serial = open_call(reply_head(*id))](
            bool ok, util::JsonText value_text) {
          self->answer(serial, ok, std::move(value_text));
        },
        caller_, nullptr};
    if (line_bytes_ > kLongLineBytes) {
      call.return_args = [self = shared_from_this(),
                          charge = charge_](Json returned) {
        self->free_later(std::move(returned), charge);
      };
    }
    to_main(
        [this, label = label_, call = std::move(call)]() mutable {
          host_.invoke_text_here(label, std::move(call));
        },
        line_bytes_);
  }

  void verb(std::optional<Json> id, const Json &request) {
    if (!id) {
      fail(std::nullopt, "missing field `id`");
      return;
    }
    const Json &name = request["driver"];
    if (!name.is_string()) {
      fail(id, "invalid type for `driver`: expected a verb name");
      return;
    }
    const std::string verb_name = name.get<std::string>();
    // The answer's start is written here, as for an invoke: the main thread
    // only moves it, however large the id.
    std::string head = reply_head(*id);
    // Written out, the id is freed here, before the verb runs: a large one
    // is not held beside its answer.
    id.reset();
    charge_.reset();
    if (verb_name == "windows") {
      to_main(
          [this, serial = open_call(std::move(head))] {
            OrderedJson list = OrderedJson::array();
            for (const auto &w : app_.windows()) {
              OrderedJson item = OrderedJson::object();
              item["label"] = w.label;
              item["url"] = w.url;
              item["title"] = w.title;
              item["visible"] = w.visible;
              item["minimized"] = w.minimized;
              item["maximized"] = w.maximized;
              item["fullscreen"] = w.fullscreen;
              item["focused"] = w.focused;
              list.push_back(std::move(item));
            }
            answer(serial, true, util::JsonText(util::dump_json(list)));
          },
          line_bytes_);
      return;
    }
    if (verb_name == "fetch") {
      auto url = request.find("url");
      if (url == request.end()) {
        fail_head(std::move(head), "missing field `url`");
        return;
      }
      if (!url->is_string()) {
        fail_head(std::move(head), "invalid type for `url`: expected a string");
        return;
      }
      AssetRequest asset{url->get<std::string>(), label_};
      to_main(
          [this, serial = open_call(std::move(head)),
           asset = std::move(asset)] {
            AssetResponse response = app_.resolve_asset(asset);
            Json headers = Json::object();
            for (const auto &[name, value] : response.headers) {
              headers[lower(name)] = value;
            }
            OrderedJson out = OrderedJson::object();
            out["status"] = response.status;
            out["headers"] = headers;
            out["bodyBase64"] = base64(response.body);
            answer(serial, true, util::JsonText(util::dump_json(out)));
          },
          line_bytes_);
      return;
    }
    if (auto platform = platform_verb(verb_name, request); platform) {
      if (!*platform) {
        fail_head(std::move(head), platform->error());
        return;
      }
      run_platform_verb(open_call(std::move(head)), std::move(**platform));
      return;
    }
    fail_head(std::move(head),
              fmt::format("unknown driver verb `{}`", verb_name));
  }

  // A platform verb with its checked fields: the window it names (if any)
  // and the call of the host.
  struct PlatformCall {
    std::optional<std::string> label;
    std::function<void(DriverHost::VerbDone)> call;
  };

  // The call of a platform verb, an error text for a bad field, or nothing
  // when the name is no platform verb.
  std::optional<util::Result<PlatformCall>>
  platform_verb(const std::string &verb, const Json &request) {
    DriverHost &host = host_;
    if (verb == "close" || verb == "fullscreen" || verb == "eval" ||
        verb == "screenshot") {
      auto label = text_field(request, "label");
      if (!label) {
        return std::move(label).take_error();
      }
      if (verb == "close") {
        return PlatformCall{*label, [&host, l = *label](auto done) {
                              host.verb_close(l, std::move(done));
                            }};
      }
      if (verb == "fullscreen") {
        auto on = request.find("on");
        if (on == request.end()) {
          return util::err("missing field `on`");
        }
        if (!on->is_boolean()) {
          return util::err("invalid type for `on`: expected a boolean");
        }
        return PlatformCall{
            *label, [&host, l = *label, on = on->get<bool>()](auto done) {
              host.verb_fullscreen(l, on, std::move(done));
            }};
      }
      const char *second = verb == "eval" ? "script" : "path";
      auto text = text_field(request, second);
      if (!text) {
        return std::move(text).take_error();
      }
      if (verb == "eval") {
        return PlatformCall{*label, [&host, l = *label, t = *text](auto done) {
                              host.verb_eval(l, t, std::move(done));
                            }};
      }
      return PlatformCall{*label, [&host, l = *label, t = *text](auto done) {
                            host.verb_screenshot(l, t, std::move(done));
                          }};
    }
    if (verb == "tray-click") {
      return PlatformCall{std::nullopt, [&host](auto done) {
                            host.verb_tray_click(std::move(done));
                          }};
    }
    if (verb == "tray-item") {
      auto item = text_field(request, "item");
      if (!item) {
        return std::move(item).take_error();
      }
      return PlatformCall{std::nullopt, [&host, i = *item](auto done) {
                            host.verb_tray_item(i, std::move(done));
                          }};
    }
    if (verb == "second-launch") {
      auto args = request.find("args");
      if (args == request.end()) {
        return util::err("missing field `args`");
      }
      auto list = text_list(*args);
      if (!list) {
        return util::err("invalid type for `args`: expected a list of strings");
      }
      auto cwd = text_field(request, "cwd");
      if (!cwd) {
        return std::move(cwd).take_error();
      }
      return PlatformCall{std::nullopt,
                          [&host, a = std::move(*list), c = *cwd](auto done) {
                            host.verb_second_launch(a, c, std::move(done));
                          }};
    }
    if (verb == "theme") {
      return PlatformCall{std::nullopt, [&host](auto done) {
                            host.verb_theme(std::move(done));
                          }};
    }
    if (verb == "chooser") {
      auto answer = request.find("answer");
      if (answer == request.end()) {
        return util::err("missing field `answer`");
      }
      std::optional<std::vector<std::string>> paths;
      if (!answer->is_null()) {
        paths = text_list(*answer);
        if (!paths) {
          return util::err(
              "invalid type for `answer`: expected null or a list of strings");
        }
      }
      return PlatformCall{std::nullopt,
                          [&host, p = std::move(paths)](auto done) {
                            host.verb_chooser(p, std::move(done));
                          }};
    }
    if (verb == "badge") {
      return PlatformCall{std::nullopt, [&host](auto done) {
                            host.verb_badge(std::move(done));
                          }};
    }
    return std::nullopt;
  }

  static util::Result<std::string> text_field(const Json &request,
                                              const char *key) {
    auto it = request.find(key);
    if (it == request.end()) {
      return util::err(fmt::format("missing field `{}`", key));
    }
    if (!it->is_string()) {
      return util::err(
          fmt::format("invalid type for `{}`: expected a string", key));
    }
    return it->get<std::string>();
  }

  static std::optional<std::vector<std::string>> text_list(const Json &value) {
    if (!value.is_array()) {
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto &item : value) {
      if (!item.is_string()) {
        return std::nullopt;
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // Runs the verb on the main thread. Its answer is queued behind whatever
  // the effect itself queued there, so that a reply means the effect has
  // run in full. `serial` names its open call (see open_call).
  void run_platform_verb(std::uint64_t serial, PlatformCall verb) {
    App &app = app_;
    to_main(
        [self = this, &app, serial, verb = std::move(verb)] {
          if (verb.label && !app.window(*verb.label)) {
            self->answer(serial, false,
                         fmt::format("unknown window label `{}`", *verb.label));
            return;
          }
          verb.call([self = self->shared_from_this(), &app,
                     serial](util::Result<OrderedJson> result) {
            app.run_on_main([self, serial, result = std::move(result)] {
              if (result) {
                self->answer(serial, true,
                             util::JsonText(util::dump_json(*result)));
              } else {
                self->answer(serial, false, result.error());
              }
            });
          });
        },
        line_bytes_);
  }

  std::shared_ptr<Driver::Impl> driver_; // keeps the io_context alive
  DriverHost &host_;
  App &app_;
  local::socket socket_;
  std::array<char, 1 << 16> chunk_; // the last read
  std::string in_;                  // read, not yet handled
  std::size_t scanned_ = 0;         // bytes of in_ searched for a line end
  std::size_t line_bytes_ = 0;      // the size of the line being parsed
  std::shared_ptr<Charge> charge_;  // what that line's value holds
  bool text_released_ = false;      // its text no longer counts
  std::mutex work_mutex_;
  std::deque<Line> lines_;       // for the parse turn, in order
  std::size_t lines_bytes_ = 0;  // those and the one being parsed
  bool parsing_ = false;         // a parse turn is on a lane or on its way
  std::deque<MainItem> work_;    // for the main thread, in order
  std::size_t work_bytes_ = 0;   // the lines of the items in work_
  std::size_t work_held_ = 0;    // what they hold of the budget
  std::deque<Returned> to_free_; // arguments back from the main thread
  std::size_t unfreed_ = 0;      // those and the ones being freed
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
  std::map<std::uint64_t, std::string> open_; // see open_call
  std::uint64_t last_call_ = 0;
  std::string label_;
  uint64_t sink_ = 0;
  const Caller caller_;
};

void Driver::Impl::enforce_budget() {
  budget_check_posted.store(false);
  std::size_t total = held_bytes.load();
  while (total > budget_bytes) {
    std::shared_ptr<Connection> largest;
    std::size_t most = 0;
    {
      std::lock_guard<std::mutex> lock(connections_mutex);
      for (const auto &weak : connections) {
        auto c = weak.lock();
        if (c && !c->closed() && c->held() > most) {
          most = c->held();
          largest = std::move(c);
        }
      }
    }
    if (!largest) {
      return;
    }
    util::log::warn(kLogTarget,
                    "closed the connection that holds the most memory ({} "
                    "bytes): the driver holds {} bytes, at most {}",
                    most, total, budget_bytes);
    largest->close();
    total -= std::min(total, most);
  }
}

void Driver::Impl::end_calls(const std::string &why) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard<std::mutex> lock(connections_mutex);
    for (const auto &weak : connections) {
      if (auto c = weak.lock(); c && !c->closed()) {
        live.push_back(std::move(c));
      }
    }
  }
  for (const auto &c : live) {
    c->end_calls(why);
  }
  // A client that does not read is not waited for long.
  const auto until = std::chrono::steady_clock::now() + kEndWriteLimit;
  while (std::chrono::steady_clock::now() < until &&
         !std::all_of(live.begin(), live.end(), [](const auto &c) {
           return c->closed() || c->unwritten() == 0;
         })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Driver::Impl::accept_next(std::shared_ptr<Impl> self) {
  acceptor->async_accept([self](const boost::system::error_code &ec,
                                local::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) {
      return;
    }
    if (!ec) {
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      auto peer = peer_credentials(socket.native_handle());
      if (peer && peer->uid == getuid()) {
        auto connection = std::make_shared<Connection>(
            self, std::move(socket), fmt::format("pid {}", peer->pid));
        {
          std::lock_guard<std::mutex> lock(self->connections_mutex);
          std::erase_if(self->connections,
                        [](const auto &c) { return c.expired(); });
          self->connections.push_back(connection);
        }
        connection->start();
      } else {
        util::log::warn(kLogTarget, "refused a connection of another user");
      }
    }
    self->accept_next(self);
  });
}

Driver::Driver(DriverHost &host, fs::path path, std::size_t max_queued_bytes,
               std::size_t budget_bytes)
    : impl_(std::make_shared<Impl>(host, std::move(path), max_queued_bytes,
                                   budget_bytes)) {}

Driver::~Driver() {
  if (!impl_->thread.joinable()) {
    return;
  }
  // Stop serving, then let every pending operation finish with an error so
  // that the connections are released.
  impl_->io.stop();
  impl_->thread.join();
  impl_->io.restart();
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor->close(ignored);
    std::lock_guard<std::mutex> lock(impl->connections_mutex);
    for (auto &weak : impl->connections) {
      if (auto c = weak.lock()) {
        c->close();
      }
    }
  });
  impl_->io.run();
  impl_->wait_turns();
  std::error_code ec;
  fs::remove(impl_->path, ec);
}

const fs::path &Driver::path() const { return impl_->path; }

void Driver::end_calls() { impl_->end_calls(kDriverShutdownText); }

util::Status Driver::start() {
  std::error_code ec;
  const auto status = fs::symlink_status(impl_->path, ec);
  if (!ec && fs::exists(status)) {
    if (!fs::is_socket(status)) {
      return util::err(
          fmt::format("{} exists and is not a socket", impl_->path.string()));
    }
    fs::remove(impl_->path, ec);
    if (ec) {
      return util::err(ec.message());
    }
  }
  boost::system::error_code bec;
  local::endpoint endpoint;
  try {
    endpoint = local::endpoint(impl_->path.string());
  } catch (const std::exception &e) {
    return util::err(e.what());
  }
  impl_->acceptor.emplace(impl_->io);
  impl_->acceptor->open(endpoint.protocol(), bec);
  if (!bec) {
    // Child processes (the web views' own processes) must not inherit it.
    ::fcntl(impl_->acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
    impl_->acceptor->bind(endpoint, bec);
  }
  if (!bec && ::chmod(impl_->path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    bec = boost::system::error_code(errno, boost::system::system_category());
  }
  if (!bec) {
    impl_->acceptor->listen(asio::socket_base::max_listen_connections, bec);
  }
  if (bec) {
    return util::err(
        fmt::format("{}: {}", impl_->path.string(), bec.message()));
  }
  impl_->accept_next(impl_);
  impl_->thread = std::thread([impl = impl_.get()] {
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (const std::exception &e) {
        util::log::error(kLogTarget, "driver handler failed: {}", e.what());
      }
    }
  });
  return {};
}

void setup_application(DriverHost &host, const SetupHook &setup) {
  // Blocks of a large reply are mapped and unmapped on their own: with the
  // allocator's sliding threshold they would land in the arenas of the
  // threads that built them, and stay resident there.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kTrimAfterBytes));
  App &app = host.host_app();
  for (const auto &plugin : app.plugins()) {
    auto status = plugin->setup(app);
    if (!status) {
      util::fatal(fmt::format("Failed to setup plugin {}: {}", plugin->name(),
                              status.error()));
    }
  }
  if (setup) {
    auto status = setup(app);
    if (!status) {
      util::fatal(fmt::format("Failed to setup app: {}", status.error()));
    }
  }
  const char *path = std::getenv(kDriverEnv);
  if (path && *path) {
    auto *driver = new Driver(host, path);
    auto status = driver->start();
    if (!status) {
      util::fatal(
          fmt::format("Failed to start the driver: {}", status.error()));
    }
    // The clients read the answers of their calls before the process ends.
    app.add_exit_step([driver] { driver->end_calls(); });
  }
}

} // namespace shell
