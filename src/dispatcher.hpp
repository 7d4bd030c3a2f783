// The invoke dispatcher: the command table, argument extraction over the
// handlers' typed parameters, and the reply convention.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command_args.hpp"
#include "notification_state.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace ombrel {
class DbPool;
}

namespace quorrin {

// inline: the body runs inside the call on the main thread; sync: the
// handler runs inside the call on the main thread; async: the call becomes
// a task of its own that answers when it ends.
enum class CommandKind { Inline, Sync, Async };

// Where the task of an async command runs. Quick: the command never waits
// (it answers a round trip that pool tasks wait for), so it runs on the
// shell's quick lane, where a pool full of waiting tasks cannot starve it.
// Thread: the command waits on the network or the UI, so it runs on the
// shell's waiting lane (App::spawn_waiting) and never holds a pool worker.
enum class Lane { Pool, Quick, Thread };

// A handler bound to its typed parameters: the argument kinds its
// parameters take, in order, and the function that extracts them from an
// invoke (under the row's keys) and calls the handler.
// What a handler answers: a value, or the JSON text of one, written
// already (large replies are written straight into their text).
using Reply = std::variant<util::Json, util::JsonText>;

struct BoundHandler {
  std::vector<ArgSpec> params;
  util::Result<Reply> (*reply)(shell::App &app, const shell::Invoke &invoke,
                               std::span<const ArgSpec> args);
  // The same answer as a value (written text read back), for callers in
  // the process.
  util::Result<util::Json> (*call)(shell::App &app, const shell::Invoke &invoke,
                                   std::span<const ArgSpec> args);
};

// For a row whose calls a cancel aimed at them by name can reach while
// they wait for their turn on the waiting lane: runs at dispatch, on the
// dispatching thread, with the call's token in invoke.cancel. It gives
// what answers the call when it is dropped before it starts (nothing: the
// dispatcher's own answer).
using QueuedHook = std::function<void()> (*)(shell::App &app,
                                             const shell::Invoke &invoke);

// Whether a call whose row takes its token (call_token()) goes with its
// caller: a wait on the network or the page does (its token is linked to
// the caller's leaving); a call that changes stored data (a chat message)
// stays, and its token ends only by a cancel aimed at it and the
// application's end.
enum class OnLeave { Drop, Stay };

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  std::vector<ArgSpec> args;             // in extraction order
  const BoundHandler *handler = nullptr; // nullptr: not built yet
  Lane lane = Lane::Pool;
  QueuedHook queued = nullptr;
  OnLeave on_leave = OnLeave::Drop;
};

// Every command of the web UI (command_table.cpp).
const std::vector<CommandRow> &command_table();

// The registered command with exactly that name (byte for byte); nullptr
// for any other name and for rows whose handler is not built.
const CommandRow *find_command(std::string_view name);

// Rows without a usable handler, in table order.
std::vector<std::string_view> unregistered_commands();

// Why a row's handler does not fit the row's arguments; empty when it fits.
// A row that does not fit stays unregistered.
std::string handler_mismatch(const CommandRow &row);

// The shell's invoke handler: true (handled, and answered or about to be)
// for a registered name, false for any other. Never blocks on an async
// command.
bool invoke_dispatcher(shell::App &app, shell::Invoke &invoke);

// Answers a call: a value resolves it, an error text rejects it with that
// text. A value that cannot be written as JSON (a text or key that is not
// valid UTF-8) rejects the call with the writer's message.
void respond_json_result(shell::Responder &responder,
                         util::Result<util::Json> result);
// The same for a handler's reply; written text goes out as it is.
void respond_reply(shell::Responder &responder, util::Result<Reply> result);

// The managed NotificationState for set_notifications_count (key "state").
util::Result<std::shared_ptr<NotificationState>>
notification_state_arg(shell::App &app, const shell::Invoke &invoke);

// Command (inline): changes nothing, answers null.
util::Result<util::Json> ombrel_engine_install();

// Command (async): the listing reply of the skills root,
// {"skills": [...], "success": true} or {"error": text, "success": false};
// it never rejects.
util::Result<util::Json> skills_list(shell::App &app,
                                     std::shared_ptr<ombrel::DbPool> state);

} // namespace quorrin
