// A small client of the driver socket (README.md, "Driver protocol") for
// black-box tests and benchmarks: sends requests with fresh ids, matches
// replies by id and queues events in arrival order.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/posix_calls.hpp"

namespace testing_support {

class DriverClient {
public:
  using Json = nlohmann::json;

  // How long a wait may take before it gives up with an exception (a
  // safety net against a hung peer, not a measurement).
  static constexpr std::chrono::seconds kWaitLimit{30};

  // Connects to the socket; nullptr when nothing listens there.
  static std::unique_ptr<DriverClient> connect(const std::string &path) {
    const int fd = connect_unix(path);
    if (fd < 0) {
      return nullptr;
    }
    return std::unique_ptr<DriverClient>(new DriverClient(fd));
  }

  ~DriverClient() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  DriverClient(const DriverClient &) = delete;
  DriverClient &operator=(const DriverClient &) = delete;

  // Sends one line as it is (a line feed is added).
  void send_line(std::string line) {
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (!send_all(fd_, line)) {
      throw std::runtime_error("driver: the connection is closed");
    }
  }

  // Sends bytes as they are (a line may be cut anywhere).
  void send_bytes(const std::string &bytes) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (!send_all(fd_, bytes)) {
      throw std::runtime_error("driver: the connection is closed");
    }
  }

  // Sends a request under a fresh numeric id; returns the id.
  int64_t send(Json request) {
    const int64_t id = next_id_++;
    request["id"] = id;
    send_line(request.dump());
    return id;
  }

  // The whole reply object ({"id", "ok"|"err"}) of a request.
  Json wait_reply(const Json &id) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::string key = id.dump();
    wait(lock, [&] { return replies_.count(key) > 0; });
    Json reply = std::move(replies_[key]);
    replies_.erase(key);
    return reply;
  }

  // An invoke from the attached web view; gives the reply object.
  Json invoke(const std::string &cmd, Json args = Json::object()) {
    return wait_reply(send(Json{{"cmd", cmd}, {"args", std::move(args)}}));
  }

  // A driver verb with its fields; gives the reply object.
  Json verb(const std::string &name, Json fields = Json::object()) {
    fields["driver"] = name;
    return wait_reply(send(std::move(fields)));
  }

  Json attach(const std::string &label) {
    return wait_reply(send(Json{{"attach", label}}));
  }

  // The payload of the next event of that name (earlier events of other
  // names stay queued).
  Json wait_event(const std::string &name) {
    std::unique_lock<std::mutex> lock(mutex_);
    Json payload;
    wait(lock, [&] {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if ((*it)["event"] == name) {
          payload = (*it)["payload"];
          events_.erase(it);
          return true;
        }
      }
      return false;
    });
    return payload;
  }

  // Every event received so far ({"event","payload"}), in order; clears.
  std::deque<Json> take_events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

  // The next line that carries no id (answers to requests without one).
  Json wait_unnumbered() {
    std::unique_lock<std::mutex> lock(mutex_);
    wait(lock, [&] { return !unnumbered_.empty(); });
    Json line = std::move(unnumbered_.front());
    unnumbered_.pop_front();
    return line;
  }

  // Called on the reader thread for every line received, after it was
  // queued, with the parsed line and its text as it came on the wire. It
  // may send() but must not wait for a reply (replies arrive on the same
  // thread).
  using LineHook = std::function<void(const Json &line, const std::string &)>;
  void set_line_hook(LineHook hook) {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    hook_ = std::make_shared<LineHook>(std::move(hook));
  }

  // The order in which replies arrived (their ids as JSON text).
  std::vector<std::string> reply_order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reply_order_;
  }

private:
  explicit DriverClient(int fd) : fd_(fd) {
    reader_ = std::thread([this] { read_loop(); });
  }

  // Waits until pred() holds (it is evaluated under the lock and may take
  // what it found).
  template <class Pred>
  void wait(std::unique_lock<std::mutex> &lock, Pred pred) {
    bool met = false;
    cv_.wait_for(lock, kWaitLimit, [&] {
      met = pred();
      return met || closed_;
    });
    if (!met) {
      throw std::runtime_error(closed_ ? "driver: the connection closed"
                                       : "driver: no answer in time");
    }
  }

  void read_loop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end;
           (end = buffer.find('\n', start)) != std::string::npos;
           start = end + 1) {
        std::string text = buffer.substr(start, end - start);
        Json line = Json::parse(text, nullptr, false);
        std::shared_ptr<LineHook> hook;
        {
          std::lock_guard<std::mutex> lock(hook_mutex_);
          hook = hook_;
        }
        if (hook && *hook) {
          route(line);
          (*hook)(line, text);
        } else {
          route(std::move(line));
        }
      }
      buffer.erase(0, start);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  void route(Json line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (line.is_object() && line.contains("event")) {
      events_.push_back(std::move(line));
    } else if (line.is_object() && line.contains("id")) {
      const std::string key = line["id"].dump();
      reply_order_.push_back(key);
      replies_[key] = std::move(line);
    } else {
      unnumbered_.push_back(std::move(line));
    }
    cv_.notify_all();
  }

  int fd_;
  std::thread reader_;
  std::mutex write_mutex_;
  std::mutex hook_mutex_;
  std::shared_ptr<LineHook> hook_;
  std::atomic<int64_t> next_id_{1};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Json> replies_;
  std::vector<std::string> reply_order_;
  std::deque<Json> events_;
  std::deque<Json> unnumbered_;
  bool closed_ = false;
};

} // namespace testing_support
