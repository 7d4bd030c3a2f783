#include "compat_stubs/api_proxy.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "command_binding.hpp"
#include "compat_stubs/stream_registry.hpp"
#include "http/headers.hpp"
#include "http/stream_loop.hpp"
#include "shell/caller_events.hpp"
#include "shell/shell.hpp"
#include "util/json_budget.hpp"
#include "util/text.hpp"

namespace compat_stubs {

using util::Json;

namespace {

constexpr const char *kFetchDefaultMethod = "GET";
constexpr const char *kStreamDefaultMethod = "POST";

constexpr const char *kDataEvent = "api_stream_data_";
constexpr const char *kDoneEvent = "api_stream_done_";
constexpr const char *kErrorEvent = "api_stream_error_";
constexpr const char *kAbortEvent = "api_stream_abort_";

// The reply of a stream cancelled before its body was handed on.
constexpr const char *kCancelledText = "Request cancelled";

using util::CancelToken;

StreamRegistry &registry() { return StreamRegistry::shared(); }

Json failure(std::string error, long status) {
  return Json{{"error", std::move(error)}, {"ok", false}, {"status", status}};
}

util::JsonText failure_text(const Json &reply) {
  return util::JsonText(util::dump_json(reply));
}

// A stream's events go to the caller that opened it, and to no other.
void emit_json_event(shell::App &app, const shell::Caller &caller,
                     const std::string &name, const Json &payload) {
  (void)shell::emit_to_caller(app, caller, name, payload);
}

void emit_text_event(shell::App &app, const shell::Caller &caller,
                     const std::string &name, const std::string &text) {
  (void)shell::emit_to_caller(app, caller, name, Json(text));
}

// The value of content-type when it holds only visible ASCII, spaces and
// tabs; else the empty text.
std::string content_type(const http::ResponseHead &head) {
  auto value = http::find_header(head.headers, "content-type");
  if (!value) {
    return {};
  }
  for (char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) {
      return {};
    }
  }
  return *value;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The reply of api_stream, given exactly once.
class StreamReply {
public:
  std::future<Json> future() { return promise_.get_future(); }
  void give(Json reply) {
    if (!given_.exchange(true)) {
      promise_.set_value(std::move(reply));
    }
  }

private:
  std::promise<Json> promise_;
  std::atomic<bool> given_{false};
};

// One stream's state from the send to its end, shared by its hooks. The
// hooks run on the stream loop's thread.
struct StreamPump {
  StreamPump(shell::App &app, shell::Caller caller, std::string request_id,
             CancelToken token, std::shared_ptr<StreamReply> reply)
      : app(app), caller(std::move(caller)), process(this->caller.process),
        request_id(std::move(request_id)), token(std::move(token)),
        reply(std::move(reply)) {}

  shell::App &app;
  const shell::Caller caller; // who opened it: the events go there only
  const std::string process;  // the caller's, as the registry keys it
  const std::string request_id;
  const CancelToken token;
  const std::shared_ptr<StreamReply> reply;
  const std::size_t max_body = http::current_limits().max_body;
  bool head_seen = false;
  bool streaming = false; // a 2xx head arrived: the body goes out as events
  bool too_large = false;
  long status = 0;
  std::string error_body; // the body of any other status
  util::HeldBytes held{util::JsonBudget::process()}; // what error_body holds
  std::optional<std::string> refused; // why error_body was not kept

  void on_head(const http::ResponseHead &head) {
    head_seen = true;
    status = head.status;
    if (is_success(status)) {
      streaming = true;
      reply->give(Json{{"ok", true}, {"status", status}});
    }
  }

  bool on_data(std::string_view piece) {
    if (!streaming) {
      if (head_seen) {
        if (piece.size() > max_body - std::min(max_body, error_body.size())) {
          too_large = true;
          return false;
        }
        // The body of the answer is held of the budget for values read
        // from outside while it is read (its old room and its new one as
        // it grows).
        const std::size_t needs = error_body.size() + piece.size();
        if (needs > error_body.capacity()) {
          const std::size_t room =
              std::min(max_body, std::max(needs, 2 * error_body.capacity()));
          auto taken = held.grow_to(error_body.capacity() + room,
                                    "response body too large: it would hold");
          if (!taken) {
            refused = taken.error();
            return false;
          }
          error_body.reserve(room);
          held.settle(error_body.capacity());
        }
        error_body.append(piece);
      }
      return true;
    }
    if (token.cancelled()) {
      return false; // dropped; the stream ends as cancelled
    }
    const std::string text = util::utf8_lossy(piece);
    if (!text.empty()) {
      emit_text_event(app, caller, kDataEvent + request_id, text);
    }
    return true;
  }

  void on_end(const util::Result<http::StreamEnd> &end) {
    // A cancel that reached the stream before this leaves its abort event
    // to the stream, whatever ended it.
    const bool cancel_taken = registry().close(process, request_id, token);
    const bool cancelled =
        cancel_taken ||
        (!too_large && !refused &&
         (token.cancelled() || (end && *end == http::StreamEnd::Cancelled)));
    const Json id_payload = Json{{"requestId", request_id}};
    if (cancelled) {
      emit_json_event(app, caller, kAbortEvent + request_id, id_payload);
    }

    if (!streaming) {
      if (too_large) {
        reply->give(failure(http::body_too_large_text(max_body), status));
      } else if (refused) {
        reply->give(failure(*refused, status));
      } else if (cancelled) {
        reply->give(failure(kCancelledText, head_seen ? status : 0));
      } else if (!head_seen) {
        reply->give(failure(end ? "no response" : end.error(), 0));
      } else {
        reply->give(failure(end ? util::utf8_lossy(error_body) : std::string(),
                            status));
      }
      return;
    }
    if (cancelled) {
      return;
    }
    if (!end) {
      emit_text_event(app, caller, kErrorEvent + request_id, end.error());
    } else {
      emit_json_event(app, caller, kDoneEvent + request_id, id_payload);
    }
  }
};

// A stream that ends without starting: its entry goes, and a cancel that
// reached it gets its abort event.
void close_unstarted(shell::App &app, const shell::Caller &caller,
                     const std::string &request_id, const CancelToken &token) {
  if (registry().close(caller.process, request_id, token)) {
    emit_json_event(app, caller, kAbortEvent + request_id,
                    Json{{"requestId", request_id}});
  }
}

// The answer of a stream cancelled before it started (nothing was sent):
// its entry goes, the abort event, "Request cancelled".
Json cancelled_before_start(shell::App &app, const shell::Caller &caller,
                            const std::string &request_id,
                            const CancelToken &token) {
  (void)registry().close(caller.process, request_id, token);
  emit_json_event(app, caller, kAbortEvent + request_id,
                  Json{{"requestId", request_id}});
  return failure(kCancelledText, 0);
}

// Adds the request to the stream loop; once a 2xx head has arrived its body
// is handed on piece by piece as events. The reply of api_stream is given as
// soon as it is known: at the head, at a failure, or at a cancel that came
// first. Only the stream's end removes its entry. An error: the stream did
// not start (an invalid request, too many open streams, or the caller's
// process holds its share of them).
util::Status api_stream_pump_task(shell::App &app, const shell::Caller &caller,
                                  const std::string &request_id,
                                  const http::Request &request,
                                  const std::shared_ptr<StreamReply> &reply) {
  const std::string &process = caller.process;
  auto pump = std::make_shared<StreamPump>(app, caller, request_id,
                                           request.cancel, reply);
  http::StreamHooks hooks;
  hooks.on_head = [pump](const http::ResponseHead &head) {
    pump->on_head(head);
  };
  hooks.on_data = [pump](std::string_view piece) {
    return pump->on_data(piece);
  };
  // The request's token ends the stream, with or without a response head:
  // its waker takes it out of the loop at once.
  return http::StreamLoop::shared().add(
      request, std::move(hooks),
      [pump](util::Result<http::StreamEnd> end) {
        try {
          pump->on_end(end);
        } catch (const std::exception &e) {
          // Out of memory, say: the stream ends, never the process.
          pump->reply->give(failure(e.what(), 0));
        }
        // Whatever happened, the call gets an answer.
        pump->reply->give(failure("the stream ended without a reply", 0));
      },
      process, process != shell::Caller::kAppProcess);
}

} // namespace

http::Request build_proxy_request(const std::string &url,
                                  const std::optional<std::string> &method,
                                  const std::optional<ProxyHeaders> &headers,
                                  const Json *body,
                                  const char *default_method) {
  http::Request request;
  request.url = url;
  request.method =
      method && http::is_valid_method(*method) ? *method : default_method;
  if (headers) {
    std::map<std::string, std::string> lowered;
    for (const auto &[name, value] : *headers) {
      if (!http::is_valid_header_name(name) ||
          !http::is_valid_header_value(value)) {
        continue;
      }
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) {
                       return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32)
                                                   : static_cast<char>(c);
                     });
      lowered[lower] = value;
    }
    for (auto &[name, value] : lowered) {
      request.headers.push_back(http::Header{name, value});
    }
  }
  if (body && !body->is_null()) {
    request.body =
        body->is_string() ? body->get<std::string>() : util::dump_json(*body);
  }
  return request;
}

util::Result<util::JsonText>
api_fetch(const std::string &url, const std::optional<std::string> &method,
          const std::optional<ProxyHeaders> &headers, const Json *body,
          const util::CancelToken &call) {
  if (util::is_blank(url)) {
    return failure_text(failure("Missing url", 0));
  }
  http::Request request =
      build_proxy_request(url, method, headers, body, kFetchDefaultMethod);
  request.cancel = call;
  http::Client client;
  util::JsonBudget &budget = util::JsonBudget::process();
  // The body's room counts while it is read, and after it as the room of
  // the reply's text.
  util::HeldBytes held(budget);
  auto response = client.send(request, [&](std::size_t bytes) {
    return held.grow_to(bytes, "response body too large: it would hold");
  });
  if (!response) {
    return failure_text(failure(response.error(), 0));
  }
  const long status = response->head.status;
  if (response->body_error) {
    return failure_text(failure(*response->body_error, status));
  }
  held.settle(response->body.capacity());
  std::string text = std::move(response->body);
  if (!util::is_valid_utf8(text)) {
    std::string valid = util::utf8_lossy(text);
    std::string().swap(text);
    if (auto taken = held.grow_to(valid.capacity(),
                                  "response body too large: it would hold");
        !taken) {
      return failure_text(failure(taken.error(), status));
    }
    text = std::move(valid);
    held.settle(text.capacity());
  }
  std::string type = content_type(response->head);
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32)
                                : static_cast<char>(c);
  });
  // The reply's text is held of the budget from here until its transport
  // has written it or dropped it: the room of its chunks, the rest of the
  // reply (",\"ok\":false,\"status\":" and the status) counted with it.
  constexpr std::string_view kHead = "{\"data\":";
  constexpr std::size_t kTailBytes = 48;
  constexpr const char *kReplyWouldHold =
      "response body too large: its reply would hold";
  auto reply_held = std::make_unique<util::HeldBytes>(budget);
  util::JsonText reply;
  reply.append(kHead);
  std::optional<util::JsonBuild> built;
  if (type.find("json") != std::string::npos) {
    // Counted and taken of the budget before it is built; the text was
    // counted already.
    util::JsonBuildLimits limits;
    limits.charge_text = false;
    built = util::build_json(text, budget, limits);
    if (built->failure == util::JsonBuild::Failure::TooLarge) {
      return failure_text(
          failure("response body too large: " + built->error, status));
    }
    if (!built->ok()) {
      built.reset();
    }
  }
  if (built) {
    // The value is all that is needed now.
    std::string().swap(text);
    held.settle(0);
    if (auto written = util::append_json_held(reply, *built->value, *reply_held,
                                              kReplyWouldHold, kTailBytes);
        !written) {
      return failure_text(failure(written.error(), status));
    }
    // The value goes as it came: a large one to the reclaimer, its charge
    // with it.
    built.reset();
  } else {
    if (auto taken = reply_held->grow_to(
            util::JsonText::room_for(
                kHead.size() + util::json_string_bytes(text) + kTailBytes),
            kReplyWouldHold);
        !taken) {
      return failure_text(failure(taken.error(), status));
    }
    util::append_json_string(reply, text);
    std::string().swap(text);
    held.settle(0);
  }
  reply.append(is_success(status) ? ",\"ok\":true,\"status\":"
                                  : ",\"ok\":false,\"status\":");
  util::append_json_int(reply, status);
  reply.push_back('}');
  reply_held->settle(util::JsonText::room_for(reply.size()));
  reply.keep_held(std::move(reply_held));
  return reply;
}

util::Result<Json> api_stream(shell::App &app, const std::string &requestId,
                              const std::string &url,
                              const std::optional<std::string> &method,
                              const std::optional<ProxyHeaders> &headers,
                              const Json *body, const shell::Caller &caller,
                              const util::CancelToken &call) {
  if (util::is_blank(requestId)) {
    return failure("Missing requestId", 0);
  }
  const std::string &process = caller.process;
  // A dispatched call's token was registered when it was queued.
  const CancelToken token = call.cancellable() ? call : CancelToken::make();
  if (util::is_blank(url)) {
    close_unstarted(app, caller, requestId, token);
    return failure("Missing url", 0);
  }
  if (token.cancelled()) {
    return cancelled_before_start(app, caller, requestId, token);
  }
  // Registered before the request is sent, so a cancel during the send is
  // seen.
  if (auto opened = registry().open(process, requestId, token); !opened) {
    return failure(opened.error(), 0);
  }
  http::Request request =
      build_proxy_request(url, method, headers, body, kStreamDefaultMethod);
  request.cancel = token;

  auto reply = std::make_shared<StreamReply>();
  auto answer = reply->future();
  util::Status started = util::err("the stream could not be started");
  try {
    started = api_stream_pump_task(app, caller, requestId, request, reply);
  } catch (const std::exception &e) {
    started = util::err(e.what());
  }
  if (!started) {
    close_unstarted(app, caller, requestId, token);
    return failure(started.error(), 0);
  }
  return answer.get();
}

namespace {

// The arguments of an api_stream call, read by the same extraction that
// its run will use, so that only a call that will run is registered (a
// call rejected for its arguments never runs to remove its entry). The
// body (any JSON value, never refused) and the parameters that come from
// the call rather than its arguments are left out: nothing is copied.
util::Result<std::string>
queued_stream_id(const std::string &requestId, const std::string &url,
                 const std::optional<std::string> &method,
                 const std::optional<ProxyHeaders> &headers) {
  (void)url;
  (void)method;
  (void)headers;
  return requestId;
}

// A stream registered as its call was queued, held by what answers the
// call when it is dropped. Dropped, it answers as a stream cancelled
// before its head; gone without being dropped or started (no thread could
// be had for the call), it takes its entry with it.
struct QueuedStream {
  QueuedStream(shell::App &app, shell::Caller caller, std::string id,
               CancelToken token, std::shared_ptr<shell::Responder> responder)
      : app(app), caller(std::move(caller)), id(std::move(id)),
        token(std::move(token)), responder(std::move(responder)) {}
  QueuedStream(const QueuedStream &) = delete;
  QueuedStream &operator=(const QueuedStream &) = delete;

  shell::App &app;
  shell::Caller caller;
  std::string id;
  CancelToken token;
  std::shared_ptr<shell::Responder> responder;

  ~QueuedStream() { registry().forget_unstarted(caller.process, id, token); }
  void dropped() const {
    quorrin::respond_json_result(
        *responder, cancelled_before_start(app, caller, id, token));
  }
};

} // namespace

std::function<void()> api_stream_queued(shell::App &app,
                                        const shell::Invoke &invoke) {
  const quorrin::CommandRow *row = quorrin::find_command(invoke.command);
  if (!row) {
    return {};
  }
  auto read = quorrin::binding::call<&queued_stream_id>(app, invoke, row->args);
  if (!read || !read->is_string() ||
      util::is_blank(read->get_ref<const std::string &>())) {
    return {};
  }
  std::string id = std::move(read->get_ref<std::string &>());
  const std::string &process = invoke.caller.process;
  if (auto queued = registry().queue(process, id, invoke.cancel); !queued) {
    // Refused at once: the call is dropped before it is queued and
    // answered in words; the stream that holds the id goes on.
    invoke.cancel.cancel();
    return [responder = invoke.responder, text = queued.error()] {
      quorrin::respond_json_result(*responder, failure(text, 0));
    };
  }
  auto queued = std::make_shared<QueuedStream>(
      app, invoke.caller, std::move(id), invoke.cancel, invoke.responder);
  return [queued] { queued->dropped(); };
}

util::Result<Json> api_cancel_stream(shell::App &app,
                                     const std::string &requestId,
                                     const shell::Caller &caller) {
  if (requestId.empty()) {
    return Json{{"error", "Missing requestId"}, {"success", false}};
  }
  // Reaches the caller's own stream of that id wherever it is: queued on
  // the waiting lane (it is dropped and answered), waiting for its head or
  // streaming its body. That stream sends the abort event as it ends; a
  // cancel that reaches none sends its own.
  if (!registry().cancel(caller.process, requestId)) {
    emit_json_event(app, caller, kAbortEvent + requestId,
                    Json{{"requestId", requestId}});
  }
  return Json{{"success", true}};
}

} // namespace compat_stubs
