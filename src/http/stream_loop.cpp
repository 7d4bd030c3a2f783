#include "http/stream_loop.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "http/curl_handles.hpp"
#include "http/transfer.hpp"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLeastStreams = 16;
constexpr std::size_t kMostStreams = 10'000;
// How often the loop looks at every stream's idle limit when nothing wakes
// it sooner (a cancelled token wakes it at once).
constexpr std::chrono::milliseconds kLookInterval{1000};
// The longest wait of a loop without streams (an added stream wakes it).
constexpr int kIdleWaitMs = 60'000;

// The soft limit of open descriptors now in force.
uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 1024;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

// Each stream has a connection of its own: none is kept for another stream
// once its transfer ends. libcurl's reset clears this, so it is set again
// for every hop.
void one_stream_per_connection(CURL *easy) {
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
}

} // namespace

std::size_t stream_limit_for(uint64_t descriptor_limit) {
  return static_cast<std::size_t>(
      std::clamp<uint64_t>(descriptor_limit / 4, kLeastStreams, kMostStreams));
}

std::string too_many_streams_text(std::size_t limit) {
  return fmt::format("Too many open streams (limit {})", limit);
}

std::size_t stream_share_for(std::size_t max_streams) {
  return std::max<std::size_t>(1, max_streams / 4);
}

std::size_t outside_streams_for(std::size_t max_streams) {
  return std::min(max_streams, 3 * stream_share_for(max_streams));
}

std::string too_many_caller_streams_text(std::size_t share) {
  return fmt::format("Too many open streams for one caller (limit {})", share);
}

struct StreamLoop::Impl {
  struct Stream {
    EasyHandle easy;
    std::unique_ptr<Transfer> transfer;
    StreamEndHook on_end;
    std::string owner;
    bool outside = false;
    // Wakes the loop once the request's token is cancelled. Declared last:
    // it goes first, before what a running waker could still reach.
    util::CancelToken::Waker waker;
  };

  MultiHandle multi;
  std::atomic<std::size_t> max_streams;
  std::atomic<bool> look_now{false};

  mutable std::mutex mutex; // guards the counts, incoming and stopping
  std::size_t open = 0;
  std::size_t open_outside = 0; // of owners outside the application
  std::unordered_map<std::string, std::size_t> open_of; // by owner
  std::vector<std::unique_ptr<Stream>> incoming;
  bool stopping = false;

  // The loop thread's own: the streams in the multi handle.
  std::unordered_map<CURL *, std::unique_ptr<Stream>> running;
  std::thread thread;

  explicit Impl(std::size_t max) : max_streams(max) {
    ensure_curl_global_init();
    multi.reset(curl_multi_init());
  }

  void run();
  void take_incoming();
  void read_messages();
  void look_at_all(Clock::time_point now);
  void stop_all();
  // Gives the stream its end and lets it go; its slot is free afterwards.
  void finish(std::unique_ptr<Stream> stream, util::Result<StreamEnd> end);
  void end_early(CURL *easy, util::Result<StreamEnd> end);
  // Takes a slot of the cap, of the owner's share and (for an owner
  // outside the application) of the outside owners' part; an error when
  // there is none.
  util::Status take_slot(const std::string &owner, bool outside);
  void give_slot(const std::string &owner, bool outside);
  void wake() {
    look_now = true;
    curl_multi_wakeup(multi.get());
  }
};

util::Status StreamLoop::Impl::take_slot(const std::string &owner,
                                         bool outside) {
  const std::size_t max = max_streams.load();
  std::lock_guard<std::mutex> lock(mutex);
  if (open >= max) {
    return util::err(too_many_streams_text(max));
  }
  if (!owner.empty()) {
    const std::size_t share = stream_share_for(max);
    auto it = open_of.find(owner);
    if (it != open_of.end() && it->second >= share) {
      return util::err(too_many_caller_streams_text(share));
    }
  }
  if (outside && open_outside >= outside_streams_for(max)) {
    return util::err(too_many_streams_text(outside_streams_for(max)));
  }
  if (!owner.empty()) {
    ++open_of[owner];
  }
  ++open;
  if (outside) {
    ++open_outside;
  }
  return {};
}

void StreamLoop::Impl::give_slot(const std::string &owner, bool outside) {
  std::lock_guard<std::mutex> lock(mutex);
  --open;
  if (outside) {
    --open_outside;
  }
  if (!owner.empty()) {
    auto it = open_of.find(owner);
    if (it != open_of.end() && --it->second == 0) {
      open_of.erase(it);
    }
  }
}

void StreamLoop::Impl::finish(std::unique_ptr<Stream> stream,
                              util::Result<StreamEnd> end) {
  try {
    if (stream->on_end) {
      stream->on_end(std::move(end));
    }
  } catch (const std::exception &) {
    // A failing hook ends its own stream only.
  }
  const std::string owner = std::move(stream->owner);
  const bool outside = stream->outside;
  stream.reset(); // closes the connection before the slot is given back
  give_slot(owner, outside);
}

// Takes the stream out of the multi handle and ends it with `end`.
void StreamLoop::Impl::end_early(CURL *easy, util::Result<StreamEnd> end) {
  auto it = running.find(easy);
  if (it == running.end()) {
    return;
  }
  curl_multi_remove_handle(multi.get(), easy);
  auto stream = std::move(it->second);
  running.erase(it);
  finish(std::move(stream), std::move(end));
}

void StreamLoop::Impl::take_incoming() {
  std::vector<std::unique_ptr<Stream>> added;
  {
    std::lock_guard<std::mutex> lock(mutex);
    added.swap(incoming);
  }
  for (auto &stream : added) {
    CURL *easy = stream->easy.get();
    if (stream->transfer->should_stop(Clock::now())) {
      // Cancelled before it started: nothing is sent.
      auto end = stream->transfer->end_hop(CURLE_ABORTED_BY_CALLBACK);
      finish(std::move(stream),
             end ? std::move(*end)
                 : util::Result<StreamEnd>(StreamEnd::Cancelled));
      continue;
    }
    const CURLMcode rc = curl_multi_add_handle(multi.get(), easy);
    if (rc != CURLM_OK) {
      finish(std::move(stream), util::err(curl_multi_strerror(rc)));
      continue;
    }
    running.emplace(easy, std::move(stream));
  }
}

void StreamLoop::Impl::read_messages() {
  int left = 0;
  while (CURLMsg *msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) {
      continue;
    }
    // The message is gone once its handle is removed: read it first.
    CURL *easy = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    auto it = running.find(easy);
    if (it == running.end()) {
      continue;
    }
    curl_multi_remove_handle(multi.get(), easy);
    std::optional<util::Result<StreamEnd>> end;
    try {
      end = it->second->transfer->end_hop(rc);
    } catch (const std::exception &e) {
      end = util::err(e.what());
    }
    if (!end) {
      // A redirect: the handle is set up for the next hop.
      one_stream_per_connection(easy);
      const CURLMcode added = curl_multi_add_handle(multi.get(), easy);
      if (added == CURLM_OK) {
        continue;
      }
      end = util::err(curl_multi_strerror(added));
    }
    auto stream = std::move(it->second);
    running.erase(it);
    finish(std::move(stream), std::move(*end));
  }
}

// Streams whose caller cancelled, or that have been idle past their limit,
// end here even when their connection stays silent.
void StreamLoop::Impl::look_at_all(Clock::time_point now) {
  std::vector<CURL *> stopping_now;
  for (auto &[easy, stream] : running) {
    if (stream->transfer->should_stop(now)) {
      stopping_now.push_back(easy);
    }
  }
  for (CURL *easy : stopping_now) {
    auto &transfer = *running.at(easy)->transfer;
    auto end = transfer.end_hop(CURLE_ABORTED_BY_CALLBACK);
    end_early(easy, end ? std::move(*end)
                        : util::Result<StreamEnd>(StreamEnd::Cancelled));
  }
}

void StreamLoop::Impl::stop_all() {
  take_incoming();
  std::vector<CURL *> all;
  for (auto &entry : running) {
    all.push_back(entry.first);
  }
  for (CURL *easy : all) {
    end_early(easy, StreamEnd::Cancelled);
  }
}

void StreamLoop::Impl::run() {
  auto last_look = Clock::now();
  for (;;) {
    try {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
          break;
        }
      }
      take_incoming();
      int still_running = 0;
      curl_multi_perform(multi.get(), &still_running);
      read_messages();
      const auto now = Clock::now();
      if (look_now.exchange(false) || now - last_look >= kLookInterval) {
        last_look = now;
        look_at_all(now);
      }
      int wait_ms = running.empty() ? kIdleWaitMs
                                    : static_cast<int>(kLookInterval.count());
      long curl_wait = -1;
      curl_multi_timeout(multi.get(), &curl_wait);
      if (curl_wait >= 0 && curl_wait < wait_ms) {
        wait_ms = static_cast<int>(curl_wait);
      }
      curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    } catch (const std::exception &) {
      // Out of memory, say: the loop goes on for the other streams.
    }
  }
  stop_all();
}

StreamLoop::StreamLoop(std::size_t max_streams)
    : impl_(std::make_unique<Impl>(max_streams)) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

StreamLoop::~StreamLoop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi.get());
  impl_->thread.join();
}

StreamLoop &StreamLoop::shared() {
  // Never destroyed: the process ends with _exit, its streams with it.
  static auto *loop = new StreamLoop(stream_limit_for(descriptor_limit()));
  return *loop;
}

util::Status StreamLoop::add(const Request &request, StreamHooks hooks,
                             StreamEndHook on_end, const std::string &owner,
                             bool outside) {
  Impl &impl = *impl_;
  if (!impl.multi) {
    return util::err("builder error: the HTTP client could not be created");
  }
  auto taken = impl.take_slot(owner, outside);
  if (!taken) {
    return taken;
  }
  // The slot is given back unless the stream reaches the loop.
  struct Slot {
    Impl &impl;
    const std::string &owner;
    bool outside;
    bool kept = false;
    ~Slot() {
      if (!kept) {
        impl.give_slot(owner, outside);
      }
    }
  } slot{impl, owner, outside};

  auto stream = std::make_unique<Impl::Stream>();
  stream->easy.reset(curl_easy_init());
  stream->transfer = std::make_unique<Transfer>(
      stream->easy.get(), request, std::move(hooks), current_limits());
  auto begun = stream->transfer->begin();
  if (!begun) {
    return begun;
  }
  one_stream_per_connection(stream->easy.get());
  stream->on_end = std::move(on_end);
  stream->owner = owner;
  stream->outside = outside;
  stream->waker = request.cancel.on_cancel([&impl] { impl.wake(); });
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    impl.incoming.push_back(std::move(stream));
  }
  slot.kept = true;
  curl_multi_wakeup(impl.multi.get());
  return {};
}

std::size_t StreamLoop::open_streams() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->open;
}

std::size_t StreamLoop::open_streams_of(const std::string &owner) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->open_of.find(owner);
  return it == impl_->open_of.end() ? 0 : it->second;
}

std::size_t StreamLoop::max_streams() const {
  return impl_->max_streams.load();
}

void StreamLoop::set_max_streams(std::size_t max_streams) {
  impl_->max_streams = max_streams;
}

} // namespace http
