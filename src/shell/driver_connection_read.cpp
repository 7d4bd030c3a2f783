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

void Connection::end_of_input() {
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

void Connection::take_lines() {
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
      util::Reclaimer::process().trim_soon();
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

void Connection::handle_line(std::string_view line, std::size_t bytes) {
  line_bytes_ = bytes;
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (line.find_first_not_of(" \t") == std::string_view::npos) {
    return;
  }
  const util::JsonFootprint counted = util::measure_json(line, kMaxLineValues);
  if (counted.past_limit || counted.build_bytes > kDriverMaxLineValueBytes) {
    if (bytes > kLongLineBytes) {
      util::log::info(kLogTarget,
                      "refused a line of {} bytes: its value would hold "
                      "more than {}",
                      bytes, mebibytes(kDriverMaxLineValueBytes));
    }
    fail(counted.id,
         fmt::format("request too large: its value would hold more than {} "
                     "once read",
                     mebibytes(kDriverMaxLineValueBytes)));
    return;
  }
  // The answer that echoes the id is made beside the value: both must fit.
  const std::size_t needs = counted.build_bytes + counted.id_text_bytes;
  if (!reserve(needs, bytes)) {
    if (bytes > kLongLineBytes) {
      util::log::info(kLogTarget,
                      "refused a line of {} bytes: its value would hold {} "
                      "while it is built (its answer's id included), more "
                      "than the driver has left",
                      bytes, needs);
    }
    fail(counted.id,
         fmt::format("request too large: its value would hold {} once "
                     "read, more than the driver has left of its {}",
                     mebibytes(needs), mebibytes(driver_->budget_bytes)));
    return;
  }
  text_released_ = true;
  charge_ = std::make_shared<Charge>(weak_from_this(), needs);
  handle_request(line, counted);
}

void Connection::handle_request(std::string_view line,
                                const util::JsonFootprint &counted) {
  auto parsed = util::parse_json(line, counted.array_sizes);
  charge_->settle(counted.held_bytes);
  if (line_bytes_ > kLongLineBytes) {
    util::log::info(kLogTarget,
                    "read a line of {} bytes: its value holds at most {} "
                    "bytes",
                    line_bytes_, counted.held_bytes);
  }
  if (!parsed) {
    fail(std::nullopt, "invalid JSON: " + parsed.error());
    return;
  }
  util::OwnedJson owned(std::move(*parsed));
  owned.watch(free_wait());
  Json &request = *owned;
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
  // What the command did not take goes to the reclaimer with the request,
  // ahead of it and so before the line's charge is let go.
  if (id) {
    const util::OwnedJson gone(std::move(*id));
  }
}

} // namespace shell
