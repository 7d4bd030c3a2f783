// A driver connection's requests: attach, invokes and verbs, and the queue
// of what they run on the main thread, one item per turn of its loop.
#include "shell/driver_connection.hpp"

#include <cctype>

#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>

#include "shell/request_order.hpp"
#include "util/log.hpp"

namespace shell {

using namespace driver_detail;

namespace {

std::string base64(std::string_view bytes) {
  namespace b64 = boost::beast::detail::base64;
  // Space is sized for the largest encoding, then cut to the count that encode reports as written.
  std::string out(b64::encoded_size(bytes.size()), '\0');
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

std::string lower(std::string text) {
  // Each char goes through unsigned char, because std::tolower on a negative char is undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

} // namespace

// Runs one queued item per main-thread turn. runner_ is Idle when nothing is scheduled, Scheduled
// while a turn is pending, and Waiting when paused for output or for unfreed values. While runner_
// is Waiting, only resume_runner restarts it.
void Connection::run_next() {
  MainItem item;
  bool resume_read = false;
  {
    std::lock_guard<std::mutex> lock(work_mutex_);
    // Going Idle here lets the next to_main post a new runner.
    if (closed_.load() || work_.empty()) {
      runner_ = Runner::Idle;
      return;
    }
    // Back-pressure: the item stays queued while the unwritten output reaches pause_bytes, or
    // while a large value that was handed out is not yet freed.
    if (unwritten_.load() >= driver_->pause_bytes || unfreed_ > 0) {
      runner_ = Runner::Waiting;
      return;
    }
    item = std::move(work_.front());
    work_.pop_front();
    work_bytes_ -= item.bytes;
    work_held_ -= item.held;
    // take_read_pause is asked under the lock. The read it allows is posted below, after the lock
    // is released, on the socket's executor.
    resume_read = take_read_pause();
  }
  // The item's held share is released outside the lock.
  release(item.held);
  if (resume_read) {
    asio::post(socket_.get_executor(),
               [self = shared_from_this()] { self->read_next(); });
  }
  try {
    // The item runs under the order mark taken when it was queued.
    const request_order::Scope in_order(item.received);
    item.run();
  } catch (const std::exception &e) {
    // A failing item is only logged, so the runner goes on with the next one.
    util::log::error(kLogTarget, "driver request failed: {}", e.what());
  }
  // The closure and its captured values are destroyed on this turn, before the next item is
  // scheduled. keep, the connection's own shared_ptr, goes last.
  item.run = nullptr;
  item.keep.reset();
  {
    std::lock_guard<std::mutex> lock(work_mutex_);
    // runner_ stays Scheduled when more work is waiting, so a to_main in between posts no second
    // runner.
    if (closed_.load() || work_.empty()) {
      runner_ = Runner::Idle;
      return;
    }
  }
  // Each further item waits for the loop's turn, so one connection never holds the main thread for
  // more than one item in a row.
  host_.run_on_main_after_loop(
      [self = shared_from_this()] { self->run_next(); });
}

void Connection::to_main(std::function<void()> run, std::size_t bytes) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(work_mutex_);
    // On a closed connection the work is dropped, and its closure is destroyed with everything it
    // captured.
    if (closed_.load()) {
      return;
    }
    // A line longer than kLongLineBytes holds nothing here. Its charge is watched through
    // free_wait instead. A shorter line holds its full `bytes` until its item is taken.
    const std::size_t held = line_bytes_ > kLongLineBytes ? 0 : bytes;
    hold(held);
    work_.push_back(MainItem{std::move(run), bytes, held, request_order::mark(),
                             shared_from_this()});
    work_bytes_ += bytes;
    work_held_ += held;
    // Only the caller that finds the runner Idle posts it. Scheduled means a turn is pending, and
    // Waiting is left to resume_runner.
    post = runner_ == Runner::Idle;
    if (post) {
      runner_ = Runner::Scheduled;
    }
  }
  if (post) {
    app_.run_on_main([self = shared_from_this()] { self->run_next(); });
  }
}

void Connection::resume_runner() {
  // This early check runs without the lock. run_next checks again before it takes an item.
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

std::unique_ptr<util::FreeWatch>
Connection::free_wait(std::unique_ptr<util::FreeWatch> charge) {
  // A short line's charge is returned as it is. Only long lines make the runner wait for their
  // value to be freed.
  if (line_bytes_ <= kLongLineBytes) {
    return charge;
  }
  // The connection is held weakly, so a value that outlives the connection never keeps it alive.
  return std::make_unique<FreeWait>(weak_from_this(), std::move(charge));
}

void Connection::FreeWait::handed() {
  if (auto owner = owner_.lock()) {
    // handed_ is set only when the connection is still alive, so the destructor undoes only a
    // count that was actually taken.
    handed_ = true;
    owner->value_handed();
  }
}

Connection::FreeWait::~FreeWait() {
  // The charge goes with the value, before the next request runs.
  charge_.reset();
  if (!handed_) {
    // A value that was never handed took no count, so there is nothing to undo.
    return;
  }
  if (auto owner = owner_.lock()) {
    owner->value_freed();
  }
}

void Connection::value_handed() {
  std::lock_guard<std::mutex> lock(work_mutex_);
  ++unfreed_;
}

void Connection::value_freed() {
  {
    std::lock_guard<std::mutex> lock(work_mutex_);
    --unfreed_;
  }
  // Called after the lock is released, because resume_runner takes the same mutex.
  resume_runner();
}

void Connection::attach(std::optional<Head> head, const Json &label) {
  // Without a head, a refusal goes through fail(std::nullopt, ...) and a success sends no reply.
  auto refuse = [&](const std::string &why) {
    if (head) {
      fail_head(std::move(*head), why);
    } else {
      fail(std::nullopt, why);
    }
  };
  if (!label.is_string()) {
    refuse("invalid type for `attach`: expected a window label");
    return;
  }
  const std::string wanted = label.get<std::string>();
  // The window must be open now. An unknown label leaves label_ and the sink where they were.
  if (!app_.window(wanted)) {
    refuse(fmt::format("unknown window label `{}`", wanted));
    return;
  }
  label_ = wanted;
  // From now on the event sink follows the new window.
  host_.move_sink(sink_, label_);
  if (head) {
    reply_text(std::move(*head), true, util::JsonText(std::string("null")));
  }
}

void Connection::invoke(std::optional<Head> head, Json &request,
                        std::size_t args_bytes) {
  if (!head) {
    fail(std::nullopt, "missing field `id`");
    return;
  }
  const Json &cmd = request["cmd"];
  // A `cmd` that is not a string is refused before anything is queued or registered.
  if (!cmd.is_string()) {
    fail_head(std::move(*head), "invalid type for `cmd`: expected a string");
    return;
  }
  // Without `args`, the command gets an empty object.
  util::OwnedJson args{Json::object()};
  if (auto it = request.find("args"); it != request.end()) {
    // The arguments are moved out, and the request's slot is set to null.
    args = std::move(*it);
    *it = nullptr;
  }
  // The arguments take their share of the line's charge (all of it when
  // the count did not note them apart) and keep it until they are freed.
  args.watch(free_wait(charge_ ? charge_->split(args_bytes) : nullptr));
  // open_call registers the head and returns the serial that answer later uses to match this
  // reply.
  DriverHost::TextCall call{
      cmd.get<std::string>(), std::move(args),
      [self = shared_from_this(), serial = open_call(std::move(*head))](
          bool ok, util::JsonText value_text) {
        self->answer(serial, ok, std::move(value_text));
      },
      caller_};
  // The label is copied now, so a later attach does not retarget an invoke that is already queued.
  // The TextCall sits in a shared_ptr so the lambda stays copyable, as std::function requires, and
  // it is moved out once on the main thread.
  to_main([this, label = label_,
           call = std::make_shared<DriverHost::TextCall>(std::move(
               call))] { host_.invoke_text_here(label, std::move(*call)); },
          line_bytes_);
}

void Connection::verb(std::optional<Head> head_or_none, Json &request) {
  if (!head_or_none) {
    fail(std::nullopt, "missing field `id`");
    return;
  }
  // The answer's start was written on this lane, as for an invoke: the
  // main thread only moves it, however large the id.
  Head head = std::move(*head_or_none);
  const Json &name = request["driver"];
  if (!name.is_string()) {
    fail_head(std::move(head),
              "invalid type for `driver`: expected a verb name");
    return;
  }
  const std::string verb_name = name.get<std::string>();
  // Lists the open windows and their state as they are when the item runs, not when it was queued.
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
    // The asset is resolved in the name of the window that was attached when the request arrived.
    AssetRequest asset{url->get<std::string>(), label_};
    to_main(
        [this, serial = open_call(std::move(head)), asset = std::move(asset)] {
          AssetResponse response = app_.resolve_asset(asset);
          Json headers = Json::object();
          for (const auto &[name, value] : response.headers) {
            // Header names are lowercased, so two names that differ only in case end up as one
            // key.
            headers[lower(name)] = value;
          }
          OrderedJson out = OrderedJson::object();
          out["status"] = response.status;
          out["headers"] = headers;
          // The body is sent as base64 text.
          out["bodyBase64"] = base64(response.body);
          answer(serial, true, util::JsonText(util::dump_json(out)));
        },
        line_bytes_);
    return;
  }
  // platform_verb returns nothing for a name it does not know, an error for bad fields, and
  // otherwise the call to run.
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

std::optional<util::Result<Connection::PlatformCall>>
Connection::platform_verb(const std::string &verb, const Json &request) {
  // The lambdas capture this reference, so the host must outlive every queued verb.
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
      return PlatformCall{*label,
                          [&host, l = *label, on = on->get<bool>()](auto done) {
                            host.verb_fullscreen(l, on, std::move(done));
                          }};
    }
    // eval reads its text from `script`, and screenshot reads its text from `path`.
    const char *second = verb == "eval" ? "script" : "path";
    auto text = text_field(request, second);
    if (!text) {
      return std::move(text).take_error();
    }
    if (verb == "eval") {
      // eval fills the second slot, owned_call, and leaves call null, because its answer is an
      // OwnedJson.
      return PlatformCall{*label, nullptr,
                          [&host, l = *label, t = *text](auto done) {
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
    return PlatformCall{
        std::nullopt, [&host](auto done) { host.verb_theme(std::move(done)); }};
  }
  if (verb == "chooser") {
    auto answer = request.find("answer");
    if (answer == request.end()) {
      return util::err("missing field `answer`");
    }
    std::optional<std::vector<std::string>> paths;
    // A null answer leaves paths empty, which the chooser takes as a cancel.
    if (!answer->is_null()) {
      paths = text_list(*answer);
      if (!paths) {
        return util::err(
            "invalid type for `answer`: expected null or a list of strings");
      }
    }
    // Turned into its paths here, off the main thread, and moved on from
    // there: never copied on the main thread.
    return PlatformCall{std::nullopt,
                        [&host, p = std::move(paths)](auto done) mutable {
                          host.verb_chooser(std::move(p), std::move(done));
                        }};
  }
  if (verb == "badge") {
    return PlatformCall{
        std::nullopt, [&host](auto done) { host.verb_badge(std::move(done)); }};
  }
  return std::nullopt;
}

util::Result<std::string> Connection::text_field(const Json &request,
                                                 const char *key) {
  auto it = request.find(key);
  if (it == request.end()) {
    return util::err(fmt::format("missing field `{}`", key));
  }
  if (!it->is_string()) {
    return util::err(
        fmt::format("invalid type for `{}`: expected a string", key));
  }
  // Any string, including an empty one, is accepted.
  return it->get<std::string>();
}

std::optional<std::vector<std::string>>
Connection::text_list(const Json &value) {
  // An empty array gives an empty list. One non-string item refuses the whole list.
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

void Connection::run_platform_verb(std::uint64_t serial, PlatformCall verb) {
  App &app = app_;
  to_main(
      [self = this, &app, serial, verb = std::move(verb)] {
        // The label is checked again on the main thread, because the window may have closed since
        // the request was parsed.
        if (verb.label && !app.window(*verb.label)) {
          self->answer(serial, false,
                       fmt::format("unknown window label `{}`", *verb.label));
          return;
        }
        // Exactly one of the two slots is used: owned_call when it is set, otherwise call.
        if (verb.owned_call) {
          // The value goes once its answer is written (to the reclaimer
          // when it is large).
          verb.owned_call(
              [self = self->shared_from_this(), &app,
               serial](util::Result<std::shared_ptr<util::OwnedJson>> result) {
                // done may come back on any thread. The answer is always posted to the main
                // thread, and it keeps the connection alive through self.
                app.run_on_main([self, serial, result = std::move(result)] {
                  if (result) {
                    const util::OwnedJson &value = **result;
                    self->answer(serial, true,
                                 util::JsonText(util::dump_json(*value)));
                  } else {
                    self->answer(serial, false, result.error());
                  }
                });
              });
          return;
        }
        // Same as above for plain values: the result's text or its error goes back on the main
        // thread.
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

} // namespace shell
