/*
 * Implements the co-worker session commands. cowork_continue_session checks its input, waits for
 * the session's earlier turn through the hold, marks the session running, stores and emits the
 * user message, then moves the hold into spawn_session_turn. The spawned
 * continue_session_turn_task stores a placeholder reply, fetches tools through
 * continue_turn_tool_definitions, runs the agent loop and finishes the turn. cowork_stop_session
 * stores "idle" before signalling the turn, and cowork_delete_sessions removes session rows and
 * announces the change. Message sequences keep the order: the user message follows the highest
 * stored sequence and the placeholder follows it.
 */
#include "cowork_commands.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "compat_stubs/store.hpp"
#include "ombrel/agent_loop.hpp"
#include "ombrel/cowork_messages.hpp"
#include "ombrel/cowork_sessions.hpp"
#include "ombrel/db.hpp"
#include "ombrel/missivo_query.hpp"
#include "ombrel/session_turn.hpp"
#include "shell/shell.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace quorrin {

using util::Json;

namespace {

// Writes the text and its newline in one fwrite and flushes, so each debug line reaches standard
// output whole and at once.
void debug_line(const std::string &text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

} // namespace

// Every failure gives an empty array rather than an error: a failed query, an answer that is not
// an object, or a "data" value that is not an array all leave the turn without tools.
Json continue_turn_tool_definitions(shell::App &app,
                                    const util::CancelToken &stop) {
  Json tools = Json::array();
  auto answer = ombrel::send_missivo_query(app, "getToolDefinitions",
                                           Json::object(), stop);
  if (!answer) {
    debug_line(
        fmt::format("[DEBUG] tool_defs_result error: {}", answer.error()));
  } else {
    debug_line(
        fmt::format("[DEBUG] tool_defs_result: {}", util::dump_json(*answer)));
    const Json *data = nullptr;
    if (answer->is_object()) {
      auto it = answer->find("data");
      if (it != answer->end() && it->is_array()) {
        data = &*it;
      }
    }
    // Only the array under "data" goes through collect_model_tool_definitions; the rest of the
    // answer is only logged.
    if (data) {
      tools = ombrel::collect_model_tool_definitions(*data);
      debug_line(fmt::format("[DEBUG] claude_tools count: {}", tools.size()));
    } else {
      debug_line("[DEBUG] No data array found in tool_defs_result");
    }
  }
  debug_line(fmt::format("[DEBUG] Final tools: {}", util::dump_json(tools)));
  return tools;
}

util::Result<Json> cowork_continue_session(
    shell::App &app, const std::string &sessionId, const std::string &prompt,
    const std::optional<std::string> &systemPrompt,
    const std::optional<std::vector<std::string>> &activeSkillIds,
    const Json *imageAttachments, std::shared_ptr<ombrel::DbPool> state,
    const util::CancelToken &cancel) {
  // Checked before the database is touched, so blank input writes nothing; with both blank the
  // answer is "Missing sessionId".
  if (util::is_blank(sessionId)) {
    return ombrel::failure_reply("Missing sessionId");
  }
  if (util::is_blank(prompt)) {
    return ombrel::failure_reply("Missing prompt");
  }
  if (!state) {
    return ombrel::missing_db_error();
  }
  // A turn of this session that still runs ends first: the new user message
  // is numbered after everything it stored. The turn's Stop comes as well
  // with the call's own cancel and the application's end.
  auto hold =
      ombrel::hold_session_turn(sessionId, {cancel, app.shutdown_token()});
  // One timestamp serves both the running status and the user message's created_at.
  const int64_t now = util::now_ms();
  auto running = ombrel::set_session_status(*state, sessionId,
                                            ombrel::kStatusRunning, now);
  if (!running) {
    return std::move(running).take_error();
  }
  // When max_message_sequence yields no value the user message takes 1; otherwise e.g. a highest
  // sequence of 7 gives 8 through add_sequence.
  auto max_sequence = ombrel::max_message_sequence(*state, sessionId);
  const int64_t user_sequence =
      max_sequence ? ombrel::add_sequence(*max_sequence, 1) : 1;

  // metadata.stored is the form written with the message, metadata.event the form sent in the
  // stream event; both come from the skill ids and image attachments.
  const ombrel::UserMessageMetadata metadata =
      ombrel::user_message_metadata(activeSkillIds, imageAttachments);
  ombrel::MessageRecord user;
  user.id = util::new_uuid_v4();
  user.session_id = sessionId;
  user.type = "user";
  user.content = prompt;
  user.metadata = metadata.stored;
  user.created_at = now;
  user.sequence = user_sequence;
  // The stream event is sent only after the insert succeeded, so the UI is shown only a message
  // that was stored.
  auto inserted = ombrel::insert_message(*state, user);
  if (!inserted) {
    return std::move(inserted).take_error();
  }
  ombrel::emit_stream_message(app, sessionId,
                              ombrel::message_event_form(user, metadata.event));

  // Settings that cannot be read (no data folder, no file, not an object)
  // are empty texts: the turn then ends with the missing-settings reply.
  compat_stubs::ApiConfig config;
  if (auto loaded = compat_stubs::load_api_config(app.paths())) {
    config = std::move(*loaded);
  }
  try {
    // The stop signal is taken before hold is moved into spawn_session_turn, since hold is no
    // longer usable after the move.
    auto stop = hold->stop_signal();
    // The task captures its own copies of the ids, prompt, system prompt and config so they
    // outlive this command; app is captured by reference.
    ombrel::spawn_session_turn(
        app, state, std::move(hold), sessionId,
        [&app, pool = state, sessionId, prompt,
         system_prompt = systemPrompt.value_or(""), user_sequence, config,
         stop = std::move(stop)] {
          continue_session_turn_task(
              app, pool, sessionId, prompt, system_prompt, user_sequence,
              config.apiKey, config.baseUrl, config.model, stop);
        });
  } catch (const std::exception &e) {
    // No turn runs: the session must not stay "running".
    (void)ombrel::set_session_status(*state, sessionId,
                                     ombrel::kStatusCompleted, util::now_ms());
    return util::err(e.what());
  }
  return ombrel::success_reply();
}

void continue_session_turn_task(
    shell::App &app, std::shared_ptr<ombrel::DbPool> pool,
    const std::string &session_id, const std::string &prompt,
    const std::string &system_prompt, int64_t user_sequence,
    const std::string &api_key, const std::string &base_url,
    const std::string &model, const util::CancelToken &stop) {
  // The placeholder reply takes user_sequence + 1, e.g. user message 8 gives placeholder 9, and
  // the agent loop uses it as its base.
  const int64_t placeholder_sequence = ombrel::add_sequence(user_sequence, 1);
  const ombrel::MessageRecord placeholder =
      ombrel::store_placeholder(app, *pool, session_id, placeholder_sequence);
  ombrel::AgentLoopOutcome outcome;
  // Any blank setting skips the tool query and the model entirely; the turn ends with the
  // missing-settings outcome.
  if (util::is_blank(api_key) || util::is_blank(base_url) ||
      util::is_blank(model)) {
    outcome = ombrel::api_config_missing_outcome();
  } else {
    const compat_stubs::ApiConfig config{api_key, base_url, model};
    // An exception from the tool query or the agent loop becomes a failed outcome, so apply_stop
    // and finish_turn still run.
    try {
      const Json tools = continue_turn_tool_definitions(app, stop);
      outcome = ombrel::run_agent_loop_with_tools(
          app, *pool, session_id, prompt, system_prompt, config,
          placeholder_sequence, tools, stop);
    } catch (const std::exception &e) {
      outcome = ombrel::failed_turn_outcome(e);
    }
  }
  // Runs on every path, so a stop requested at any point is applied to the outcome before
  // finish_turn reports it.
  ombrel::apply_stop(outcome, stop);
  ombrel::finish_turn(app, *pool, placeholder, outcome,
                      /*remove_placeholder=*/false);
}

util::Result<Json> cowork_stop_session(const std::string &sessionId,
                                       std::shared_ptr<ombrel::DbPool> state) {
  if (util::is_blank(sessionId)) {
    return ombrel::failure_reply("Missing sessionId");
  }
  if (!state) {
    return ombrel::missing_db_error();
  }
  // A failing status write returns its error before any stop signal reaches the running turn.
  auto stopped = ombrel::set_session_status(
      *state, sessionId, ombrel::kStatusIdle, util::now_ms());
  if (!stopped) {
    return std::move(stopped).take_error();
  }
  // After "idle" is stored: the end events of the turn must not find the
  // session still "running".
  ombrel::stop_session_turn(sessionId);
  return ombrel::success_reply();
}

util::Result<Json>
cowork_delete_sessions(shell::App &app,
                       const std::vector<std::string> &sessionIds,
                       std::shared_ptr<ombrel::DbPool> state) {
  // Without a pool nothing is deleted and success is still answered; each delete's failure is
  // dropped.
  if (state) {
    for (const auto &id : sessionIds) {
      (void)ombrel::delete_session_rows(*state, id);
    }
    // Sent once for any non-empty list, even if every delete failed, since failures are not
    // counted.
    if (!sessionIds.empty()) {
      ombrel::emit_sessions_changed(app);
    }
  }
  return ombrel::success_reply();
}

} // namespace quorrin
