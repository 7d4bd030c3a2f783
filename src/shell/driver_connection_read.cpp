// A driver connection's read and parse path: the driver's thread reads and
// cuts lines; each line is counted, parsed and handed on in the
// connection's turn on a parse lane.
#include "shell/driver_connection.hpp"

#include <poll.h>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "shell/caller_events.hpp"
#include "util/json_footprint.hpp"
#include "util/log.hpp"

namespace shell {

using namespace driver_detail;

namespace {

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

// Values a line may hold at most: each takes at least its place in its
// container.
constexpr std::size_t kMaxLineValues = kDriverMaxLineValueBytes / sizeof(Json);

// What of a line refused before it was counted is read for its id.
constexpr std::size_t kIdLookBytes = 4096;

std::string mebibytes(std::size_t bytes) {
  return fmt::format("{} MiB", (bytes + (1u << 20) - 1) >> 20);
}

} // namespace

void Connection::start() {
  label_ = host_.first_window_label();
  std::weak_ptr<Connection> weak = weak_from_this();
  const auto send = [weak](const std::string &event,
                           const std::string &payload) {
    if (auto self = weak.lock()) {
      self->queue(
          {"{\"event\":" + util::dump_json(Json(event)) + ",\"payload\":",
           payload, "}\n"});
    }
  };
  sink_ = host_.add_event_sink(label_, send);
  // The events meant for this connection alone (its streams').
  CallerEvents::of(app_).add(
      caller_.key, [send](const std::string &event, const Json &payload) {
        send(event, util::dump_json(payload));
      });
  read_next();
}

void Connection::read_next() {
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
        std::string_view got(self->chunk_.data(), n);
        if (self->skipping_) {
          // The rest of a refused line goes as it comes.
          const std::size_t end = got.find('\n');
          if (end == std::string_view::npos) {
            self->read_next();
            return;
          }
          got.remove_prefix(end + 1);
          self->skipping_ = false;
        }
        self->in_.append(got);
        self->hold(got.size());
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

void Connection::end_of_input() {
  ReadBuffer rest = std::move(in_);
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

std::size_t Connection::refuse_waiting_lines() {
  if (closed_.load()) {
    return 0;
  }
  const std::string why =
      fmt::format("request too large: its text passed what the driver has "
                  "left of its {} while it waited to be read",
                  mebibytes(driver_->budget.size()));
  // As for a line refused before it is counted: the id is looked for in
  // the line's first bytes.
  const auto id_of = [](std::string_view text) {
    return util::measure_json(text.substr(0, kIdLookBytes), kMaxLineValues).id;
  };
  std::deque<Line> waiting;
  bool resume_read = false;
  {
    std::lock_guard<std::mutex> lock(work_mutex_);
    waiting.swap(lines_);
    for (const auto &l : waiting) {
      lines_bytes_ -= l.bytes;
    }
    resume_read = take_read_pause();
  }
  std::size_t let_go = 0;
  for (auto &l : waiting) {
    fail(id_of(l.text.view()), why);
    l.text.reset();
    release(l.bytes);
    let_go += l.bytes;
  }
  if (!in_.empty()) {
    fail(id_of(in_.view()), why);
    release(in_.size());
    let_go += in_.size();
    in_.reset();
    scanned_ = 0;
    skipping_ = true;
  }
  if (resume_read) {
    read_next();
  }
  return let_go;
}

void Connection::take_lines() {
  std::vector<Line> lines;
  std::size_t start = 0;
  for (std::size_t end;
       (end = in_.find('\n', std::max(start, scanned_))) != ReadBuffer::npos;) {
    const std::size_t length = end - start;
    if (start == 0 && length > kLongLineBytes) {
      // The line keeps the block; what follows it (less than one read)
      // starts a new one.
      ReadBuffer text = std::move(in_);
      in_ = ReadBuffer(text.view().substr(end + 1));
      text.truncate(length);
      lines.push_back(Line{std::move(text), length + 1});
      scanned_ = 0;
      continue;
    }
    lines.push_back(
        Line{ReadBuffer(in_.view().substr(start, length)), length + 1});
    start = end + 1;
  }
  in_.erase_front(start);
  scanned_ = in_.size();
  if (!lines.empty()) {
    to_parse(std::move(lines));
  }
}

void Connection::to_parse(std::vector<Line> lines) {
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

void Connection::post_turn(bool long_line) {
  driver_->turn_started();
  ParseLanes &lanes = parse_lanes();
  asio::post(long_line ? lanes.long_lines : lanes.short_lines,
             [self = shared_from_this(), long_line] {
               util::set_thread_role(util::ThreadRole::Lane);
               self->parse_turn(long_line);
               self->driver_->turn_ended();
             });
}

void Connection::parse_turn(bool on_long_lane) {
  for (int done = 0;; ++done) {
    Line line;
    {
      std::unique_lock<std::mutex> lock(work_mutex_);
      if (ending_) {
        // Refused at the application's end.
        for (const auto &l : lines_) {
          lines_bytes_ -= l.bytes;
          release(l.bytes);
        }
        lines_.clear();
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
      in_line_ = true;
    }
    try {
      handle_line(line.text.view(), line.bytes);
    } catch (const std::exception &e) {
      util::log::error(kLogTarget, "driver request failed: {}", e.what());
    }
    line.text.reset();
    release(line.bytes);
    if (line.bytes > kLongLineBytes) {
      util::Reclaimer::process().trim_soon();
    }
    bool resume_read = false;
    {
      std::lock_guard<std::mutex> lock(work_mutex_);
      in_line_ = false;
      lines_bytes_ -= line.bytes;
      resume_read = take_read_pause();
    }
    if (resume_read) {
      asio::post(socket_.get_executor(),
                 [self = shared_from_this()] { self->read_next(); });
    }
  }
}

void Connection::handle_line(std::string_view line, std::size_t bytes) {
  line_bytes_ = bytes;
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (line.find_first_not_of(" \t") == std::string_view::npos) {
    return;
  }
  // The line's text stays counted while its value is built (the
  // connection holds it until the line is handled); the reader's buffers,
  // the value and the answer that echoes its id are taken of the budget
  // before anything is built.
  util::JsonBuildLimits limits;
  limits.max_values = kMaxLineValues;
  limits.max_bytes = kDriverMaxLineValueBytes;
  limits.charge_text = false;
  limits.count_id_text = true;
  limits.always_below = bytes <= kLongLineBytes ? kDriverSmallValueBytes : 0;
  util::JsonBuild built = util::build_json(line, driver_->budget, limits);
  // A small line read past the budget: the connection that holds the most
  // goes.
  driver_->check_budget();
  if (built.failure == util::JsonBuild::Failure::TooLarge &&
      !built.counted.id && built.counted.values == 0) {
    // Refused before it was counted (the reader alone would not fit): the
    // id is looked for in the line's first bytes, which cost little to
    // read.
    built.counted.id =
        util::measure_json(line.substr(0, kIdLookBytes), kMaxLineValues).id;
  }
  if (built.failure == util::JsonBuild::Failure::TooLarge) {
    if (built.past_max) {
      if (bytes > kLongLineBytes) {
        util::log::info(kLogTarget,
                        "refused a line of {} bytes: its value would hold "
                        "more than {}",
                        bytes, mebibytes(kDriverMaxLineValueBytes));
      }
      fail(built.counted.id,
           fmt::format("request too large: its value would hold more than "
                       "{} once read",
                       mebibytes(kDriverMaxLineValueBytes)));
      return;
    }
    if (bytes > kLongLineBytes) {
      util::log::info(kLogTarget,
                      "refused a line of {} bytes: its value would hold {} "
                      "while it is built (its answer's id included), more "
                      "than the driver has left",
                      bytes, built.needs);
    }
    fail(built.counted.id,
         fmt::format("request too large: its value would hold {} once "
                     "read, more than the driver has left of its {}",
                     mebibytes(built.needs),
                     mebibytes(driver_->budget.size())));
    return;
  }
  if (bytes > kLongLineBytes) {
    util::log::info(kLogTarget,
                    "read a line of {} bytes: its value holds at most {} "
                    "bytes",
                    bytes, built.counted.held_bytes);
  }
  if (!built.ok()) {
    fail(std::nullopt, built.error);
    return;
  }
  handle_request(std::move(built.value), built.counted);
}

Connection::Head Connection::reply_head(const Json &id,
                                        std::size_t id_text_bytes) {
  Head head{"{\"id\":" + util::dump_json(id) + ",", nullptr};
  if (charge_) {
    // The count of the id's text may be above what it is written out as
    // (a name that repeats): the head keeps what its text holds.
    head.charge = charge_->split(id_text_bytes);
    head.charge->settle(head.text.size());
  }
  return head;
}

void Connection::handle_request(util::OwnedJson owned,
                                const util::JsonFootprint &counted) {
  // The request's charge goes with the request, in a wait for its free
  // when the line is long; a part that a call keeps (its arguments) takes
  // its share apart.
  std::unique_ptr<util::FreeWatch> watch = owned.take_watch();
  charge_ = static_cast<util::JsonCharge *>(watch.get());
  owned.watch(free_wait(std::move(watch)));
  Json &request = *owned;
  if (!request.is_object()) {
    fail(std::nullopt, "a request must be a JSON object");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(work_mutex_);
    if (ending_) {
      return; // refused already, as the application ends
    }
    // From here on the request answers for itself (through its open call,
    // which the application's end answers), no longer as a line.
    in_line_ = false;
  }
  // The id is written out once, into the answer's start, which takes the
  // written id's share of the request's charge; the id's value goes to the
  // reclaimer ahead of the request, whose charge counts it until then.
  std::optional<Head> head;
  if (auto it = request.find("id"); it != request.end()) {
    head = reply_head(*it, counted.id_text_bytes);
    const util::OwnedJson gone(std::move(*it));
    *it = nullptr;
  }
  if (request.contains("attach")) {
    attach(std::move(head), request["attach"]);
  } else if (request.contains("driver")) {
    verb(std::move(head), request);
  } else if (request.contains("cmd")) {
    auto args = counted.member_bytes.find("args");
    invoke(std::move(head), request,
           args == counted.member_bytes.end() ? SIZE_MAX : args->second);
  } else if (head) {
    fail_head(std::move(*head),
              "unknown request: expected `cmd`, `driver` or `attach`");
  } else {
    fail(std::nullopt, "unknown request: expected `cmd`, `driver` or `attach`");
  }
  charge_ = nullptr;
  // What the command did not take goes to the reclaimer with the request.
}

} // namespace shell
