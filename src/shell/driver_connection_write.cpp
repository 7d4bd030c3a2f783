// A driver connection's write path: lines queued from any thread, written
// by the driver's thread in gathered writes, each call answered once.
#include "shell/driver_connection.hpp"

#include <boost/asio/write.hpp>

#include "shell/caller_events.hpp"
#include "util/log.hpp"

namespace shell {

using namespace driver_detail;

void Connection::queue(std::vector<std::string> pieces) {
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

void Connection::send(std::string line) {
  std::vector<std::string> pieces;
  pieces.reserve(2);
  pieces.push_back(std::move(line));
  pieces.emplace_back("\n");
  queue(std::move(pieces));
}

void Connection::end_calls(const std::string &why) {
  // Lines read and not yet handled, and the one being parsed, are refused
  // as the calls are: without an id, as no request of theirs is read.
  std::size_t lines = 0;
  {
    std::lock_guard<std::mutex> lock(work_mutex_);
    ending_ = true;
    lines = lines_.size() + (in_line_ ? 1 : 0);
  }
  for (std::size_t i = 0; i < lines; ++i) {
    fail(std::nullopt, why);
  }
  // So is a line still being read.
  asio::post(socket_.get_executor(), [self = shared_from_this(), why] {
    if (!self->in_.empty()) {
      self->fail(std::nullopt, why);
    }
  });
  std::map<std::uint64_t, Head> open;
  {
    std::lock_guard<std::mutex> lock(open_mutex_);
    calls_ended_ = true;
    end_why_ = why;
    open.swap(open_);
  }
  for (auto &[serial, head] : open) {
    fail_head(std::move(head), why);
  }
}

void Connection::close() {
  if (closed_.exchange(true)) {
    return;
  }
  app_.caller_gone(caller_);
  host_.remove_sink(sink_);
  CallerEvents::of(app_).remove(caller_.key);
  boost::system::error_code ignored;
  socket_.close(ignored);
  release(in_.size());
  in_.reset();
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
  // The open calls' heads go with their charges.
  std::map<std::uint64_t, Head> open;
  {
    std::lock_guard<std::mutex> lock(open_mutex_);
    open.swap(open_);
  }
  // What is still counted (a line's reservation, a value being built or
  // freed) is let go now, so that a close lowers the sum at once and never
  // leads to another.
  release(held_.load());
  // `dropped` holds the connection in its answers: it goes last.
}

void Connection::flush() {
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

void Connection::write_next() {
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
  asio::async_write(socket_, gather_,
                    [self = shared_from_this(), count = gather_.size(),
                     bytes](const boost::system::error_code &ec, std::size_t) {
                      self->out_.erase(self->out_.begin(),
                                       self->out_.begin() +
                                           static_cast<long>(count));
                      self->unwritten_.fetch_sub(bytes);
                      self->release(bytes);
                      if (bytes >= kTrimAfterBytes) {
                        util::Reclaimer::process().trim_soon();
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

std::string Connection::reply_line(const std::optional<Json> &id, bool ok,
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

std::uint64_t Connection::open_call(Head head) {
  std::string why;
  std::uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(open_mutex_);
    serial = ++last_call_;
    if (!calls_ended_) {
      open_.emplace(serial, std::move(head));
      return serial;
    }
    why = end_why_;
  }
  // Opened after the application's end answered the open calls: it is
  // answered as they were, and its own answer goes nowhere.
  fail_head(std::move(head), why);
  return serial;
}

void Connection::answer(std::uint64_t serial, bool ok,
                        util::JsonText value_text) {
  Head head;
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

void Connection::answer(std::uint64_t serial, bool ok, const std::string &why) {
  answer(serial, ok, util::JsonText(util::dump_json(Json(why))));
}

void Connection::reply(const std::optional<Json> &id, bool ok,
                       const Json &value) {
  send(reply_line(id, ok, util::dump_json(value)));
}

void Connection::reply_text(Head head, bool ok, util::JsonText value_text) {
  // What the text holds of the budget (an answer written out of a value
  // read from outside), kept until the line is queued.
  std::unique_ptr<util::HeldBytes> text_held = value_text.take_held();
  const char *member = ok ? "\"ok\":" : "\"err\":";
  std::vector<std::string> line;
  if (value_text.size() >= kCopyBelowBytes ||
      head.text.size() >= kCopyBelowBytes) {
    std::vector<std::string> chunks = std::move(value_text).take_chunks();
    line.reserve(chunks.size() + 3);
    line.push_back(std::move(head.text));
    line.emplace_back(member);
    for (auto &chunk : chunks) {
      line.push_back(std::move(chunk));
    }
    line.emplace_back("}\n");
  } else {
    head.text += member;
    for (const auto &chunk : value_text.chunks()) {
      head.text += chunk;
    }
    head.text += "}\n";
    line.push_back(std::move(head.text));
  }
  // The text's hold ends as the line is queued, never both counted.
  value_text = util::JsonText();
  text_held.reset();
  // Queued, the line counts as unwritten bytes: the head's charge ends
  // here.
  queue(std::move(line));
}

void Connection::fail(const std::optional<Json> &id, const std::string &why) {
  reply(id, false, Json(why));
}

void Connection::fail_head(Head head, const std::string &why) {
  reply_text(std::move(head), false,
             util::JsonText(util::dump_json(Json(why))));
}

} // namespace shell
