/*
 * Routes web invokes to the rows of the command table. A registry built once from command_table
 * keeps the rows whose handler parameters match the row's argument list and records the rest as
 * missing. invoke_dispatcher looks the command up and runs it at once or on one of the App's
 * lanes, the quick lane, the waiting thread lane or plain spawn; for the thread lane it first
 * builds a cancel token and a dropped callback. Every run ends in run_row, which turns handler
 * exceptions into errors and answers through respond_reply, where JSON holding invalid UTF-8 is
 * rejected.
 */
#include "dispatcher.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "command_binding.hpp"
#include "skills/skill_scan.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace quorrin {

namespace {

constexpr std::string_view kLogTarget = "app_lib";

// rows holds pointers to command_table's rows and keys that view their names, so those rows must
// stay alive as long as the registry.
struct Registry {
  std::unordered_map<std::string_view, const CommandRow *> rows;
  std::vector<std::string_view> missing;
};

const Registry &registry() {
  // A function-local static: the table is checked once, on first use, and a mismatched row is
  // logged once and then acts as an unknown command.
  static const Registry built = [] {
    Registry r;
    for (const auto &row : command_table()) {
      if (!row.handler) {
        r.missing.push_back(row.name);
        continue;
      }
      const std::string why = handler_mismatch(row);
      if (!why.empty()) {
        util::log::error(kLogTarget, "[dispatcher] {} left unregistered: {}",
                         row.name, why);
        r.missing.push_back(row.name);
        continue;
      }
      // emplace keeps the first row of a name; a later row with the same name is neither
      // registered nor listed as missing.
      r.rows.emplace(row.name, &row);
    }
    return r;
  }();
  return built;
}

// True when every text and key inside the value is valid UTF-8, which is
// what writing it as JSON needs.
bool writable(const util::Json &value) {
  // Numbers, booleans and null carry no text; only strings and object keys are checked, recursing
  // through arrays and objects.
  switch (value.type()) {
  case util::Json::value_t::string:
    return util::is_valid_utf8(value.get_ref<const std::string &>());
  case util::Json::value_t::array:
    for (const auto &item : value) {
      if (!writable(item)) {
        return false;
      }
    }
    return true;
  case util::Json::value_t::object:
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!util::is_valid_utf8(it.key()) || !writable(it.value())) {
        return false;
      }
    }
    return true;
  default:
    return true;
  }
}

// The writer's own message for a value that cannot be written.
std::string writer_error(const util::Json &value) {
  // dump runs only to catch the library's own exception text; if it succeeds, a generic message is
  // returned.
  try {
    (void)value.dump();
  } catch (const util::Json::exception &e) {
    std::string text = e.what();
    // Drop the library's "[json.exception.type_error.316] " prefix.
    if (!text.empty() && text.front() == '[') {
      const auto end = text.find("] ");
      if (end != std::string::npos) {
        text.erase(0, end + 2);
      }
    }
    return text;
  }
  return "the value cannot be written as JSON";
}

// A call dropped from the waiting lane because its caller left, or because
// the application ends; nobody reads it.
constexpr std::string_view kCallerLeftText = "Cancelled: the caller has left";
constexpr std::string_view kShutdownText =
    "Cancelled: the application is shutting down";

// Rows that take the call's token only wait on the network until their
// work is fetched, unless they say they stay: they go with their caller.
bool leaves_with_caller(const CommandRow &row) {
  // E.g. a Drop row with a CallToken argument is also cancelled when its caller leaves; without a
  // CallToken argument, or with another OnLeave value, only the application's end cancels it.
  return row.on_leave == OnLeave::Drop &&
         std::any_of(row.args.begin(), row.args.end(), [](const ArgSpec &a) {
           return a.kind == ArgKind::CallToken;
         });
}

// The token of a call on the waiting lane: cancelled when the application
// ends and, for a call that goes with its caller, when the caller leaves.
util::CancelToken make_call_token(shell::App &app, const CommandRow &row,
                                  const shell::Caller &caller) {
  if (leaves_with_caller(row)) {
    return util::CancelToken::linked({app.shutdown_token(), caller.leaving});
  }
  return util::CancelToken::linked({app.shutdown_token()});
}

void run_row(shell::App &app, const CommandRow &row,
             const shell::Invoke &invoke) {
  // Starts as JSON null so result always holds a value; a thrown exception is logged and replaced
  // by its message as an error.
  util::Result<Reply> result = Reply(util::Json(nullptr));
  try {
    result = row.handler->reply(app, invoke, row.args);
  } catch (const std::exception &e) {
    util::log::error(kLogTarget, "[dispatcher] {} failed: {}", row.name,
                     e.what());
    result = util::err(e.what());
  }
  respond_reply(*invoke.responder, std::move(result));
}

} // namespace

// Unknown names and rows left out of the registry both give null.
const CommandRow *find_command(std::string_view name) {
  const auto &rows = registry().rows;
  auto it = rows.find(name);
  return it == rows.end() ? nullptr : it->second;
}

std::vector<std::string_view> unregistered_commands() {
  return registry().missing;
}

std::string handler_mismatch(const CommandRow &row) {
  if (!row.handler) {
    return "no handler";
  }
  const auto &params = row.handler->params;
  // E.g. a row of three arguments against a handler of two parameters gives "the row lists 3
  // arguments, the handler takes 2".
  if (params.size() != row.args.size()) {
    return fmt::format("the row lists {} arguments, the handler takes {}",
                       row.args.size(), params.size());
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ArgSpec &want = row.args[i];
    const ArgSpec &have = params[i];
    // Only kind and optionality are compared, position by position; the keys are not.
    if (want.kind != have.kind || want.optional != have.optional) {
      return fmt::format("argument {} (`{}`) is {}{} in the row, {}{} in the "
                         "handler",
                         i + 1, want.key, arg_kind_name(want.kind),
                         want.optional ? " (opt)" : "",
                         arg_kind_name(have.kind),
                         have.optional ? " (opt)" : "");
    }
  }
  return {};
}

bool invoke_dispatcher(shell::App &app, shell::Invoke &invoke) {
  const CommandRow *row = find_command(invoke.command);
  // False with nothing answered, both for an unknown command and for an invoke without a
  // responder.
  if (!row || !invoke.responder) {
    return false;
  }
  switch (row->kind) {
  case CommandKind::Inline:
  case CommandKind::Sync:
    run_row(app, *row, invoke);
    return true;
  case CommandKind::Async: {
    // The responder and caller are copied out before the invoke is moved into the task, since the
    // dropped callback and the catch below still use them.
    const auto responder = invoke.responder;
    const shell::Caller caller = invoke.caller;
    shell::WaitingTask waiting;
    if (row->lane == Lane::Thread) {
      // The token is set on the invoke that the task carries and shared with the waiting entry.
      invoke.cancel = make_call_token(app, *row, caller);
      waiting.caller = caller.key;
      waiting.cancel = invoke.cancel;
      // The default drop rejects with one of the two texts, chosen by whether the caller's leaving
      // token is cancelled when the drop runs.
      waiting.dropped = [responder, leaving = caller.leaving] {
        responder->reject(util::Json(std::string(
            leaving.cancelled() ? kCallerLeftText : kShutdownText)));
      };
      // A row's queued hook may supply its own dropped callback; an empty one keeps the default.
      if (row->queued) {
        if (auto dropped = row->queued(app, invoke)) {
          waiting.dropped = std::move(dropped);
        }
      }
    }
    // Shared: a task is copyable, the call's arguments have one owner.
    auto task = [&app, row,
                 call = std::make_shared<shell::Invoke>(std::move(invoke))] {
      // The invoke sits in shared ownership, so every copy of the task runs the same call.
      run_row(app, *row, *call);
    };
    if (row->lane == Lane::Quick) {
      app.spawn_quick(std::move(task));
    } else if (row->lane == Lane::Thread) {
      waiting.run = std::move(task);
      // When the waiting lane cannot take the task, the call is rejected at once with the
      // exception text.
      try {
        app.spawn_waiting(std::move(waiting));
      } catch (const std::exception &e) {
        responder->reject(util::Json(e.what())); // no thread to be had
      }
    } else {
      app.spawn(std::move(task));
    }
    return true;
  }
  }
  // Reached only when kind holds a value outside the listed cases.
  return false;
}

void respond_json_result(shell::Responder &responder,
                         util::Result<util::Json> result) {
  if (!result) {
    responder.reject(util::Json(result.error()));
    return;
  }
  // Checked before resolve, so a value with invalid UTF-8 is answered as a rejection carrying the
  // writer's message.
  if (!writable(*result)) {
    responder.reject(util::Json(writer_error(*result)));
    return;
  }
  responder.resolve(std::move(*result));
}

void respond_reply(shell::Responder &responder, util::Result<Reply> result) {
  if (result) {
    // Ready JSON text is resolved as it is, without the UTF-8 check that Json values get.
    if (auto *text = std::get_if<util::JsonText>(&*result)) {
      responder.resolve_text(std::move(*text));
      return;
    }
    respond_json_result(responder, std::get<util::Json>(std::move(*result)));
    return;
  }
  // Errors go through respond_json_result and are rejected with the error converted to JSON.
  respond_json_result(responder, std::move(result).take_error());
}

util::Result<std::shared_ptr<NotificationState>>
notification_state_arg(shell::App &app, const shell::Invoke &invoke) {
  return binding::extract<std::shared_ptr<NotificationState>>(
      app, invoke, notification_state());
}

// Answers null and does nothing else.
util::Result<util::Json> ombrel_engine_install() { return util::Json(nullptr); }

util::Result<util::Json> skills_list(shell::App &app,
                                     std::shared_ptr<ombrel::DbPool> state) {
  // Answers whatever list_skills_reply builds from the App and the pool.
  return skills::list_skills_reply(app, *state);
}

} // namespace quorrin
