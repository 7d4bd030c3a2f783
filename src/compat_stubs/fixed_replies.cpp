/*
 * Answers each command declared beside it with a constant JSON reply built afresh on every call;
 * nothing is stored between calls, so they may come in any order. The setters print one line
 * through print_line, and the policy setter renders its JSON argument with json_debug_notation,
 * which walks the value recursively through append_debug. The other commands return a literal
 * value, one of the small reply builders below or NotImplementedReply, and one forwards to another
 * command.
 */
#include "compat_stubs/fixed_replies.hpp"

#include <cstdio>

namespace compat_stubs {

namespace {

// Appends the notation by recursion, one case per JSON type, so nesting depth follows the value's
// own depth. Arrays and objects put ", " before every element but the first. For example, [1,
// {"a": true}] becomes Array [Number(1), Object {"a": Bool(true)}]. Discarded and binary values
// both print as Null.
void append_debug(std::string &out, const util::Json &value) {
  switch (value.type()) {
  case util::Json::value_t::null:
  case util::Json::value_t::discarded:
    out += "Null";
    break;
  case util::Json::value_t::boolean:
    out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
    break;
  case util::Json::value_t::number_integer:
  case util::Json::value_t::number_unsigned:
  case util::Json::value_t::number_float:
    // Numbers keep dump_json's own text, so integer 3 prints Number(3) and 1.5 prints Number(1.5).
    out += "Number(";
    out += util::dump_json(value);
    out += ')';
    break;
  case util::Json::value_t::string:
    out += "String(";
    out += util::dump_json(value); // quoted and escaped
    out += ')';
    break;
  case util::Json::value_t::array: {
    out += "Array [";
    bool first = true;
    for (const auto &item : value) {
      if (!first) {
        out += ", ";
      }
      first = false;
      append_debug(out, item);
    }
    out += ']';
    break;
  }
  case util::Json::value_t::object: {
    out += "Object {";
    bool first = true;
    // Keys come in the order the JSON library iterates the object.
    for (const auto &[key, item] : value.items()) {
      if (!first) {
        out += ", ";
      }
      first = false;
      // The key is wrapped in a Json so that dump_json quotes and escapes it exactly like a String
      // value.
      out += util::dump_json(util::Json(key));
      out += ": ";
      append_debug(out, item);
    }
    out += '}';
    break;
  }
  case util::Json::value_t::binary:
    out += "Null";
    break;
  }
}

// One line on standard output, written in a single call.
void print_line(std::string line) {
  // The newline is added to the text before writing, so the line and its terminator go out in one
  // fwrite and cannot be split by other output between two calls.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once so the line shows up even when standard output is buffered, as with a pipe.
  std::fflush(stdout);
}

const char *bool_text(bool value) { return value ? "true" : "false"; }

// The three builders below give the shared replies of the getters, acknowledgements and permission
// checks.
util::Json disabled_reply() { return util::Json{{"enabled", false}}; }

util::Json success_reply() { return util::Json{{"success", true}}; }

util::Json not_granted_reply() { return util::Json{{"granted", false}}; }

} // namespace

// Built on every call, so a caller may change the returned object freely.
util::Json NotImplementedReply() {
  return util::Json{{"error", "not_implemented"}, {"success", false}};
}

std::string json_debug_notation(const util::Json &value) {
  // An empty string is the start, so the result holds only the notation of value.
  std::string out;
  append_debug(out, value);
  return out;
}

// --- own constant replies ----------------------------------------------------

util::Result<util::Json> auto_launch_get() { return disabled_reply(); }

util::Result<util::Json> prevent_sleep_get() { return disabled_reply(); }

util::Result<util::Json> auto_launch_set(bool enabled) {
  // Prints, for example, "auto_launch_set: true" and answers JSON null; the flag is not kept, so
  // auto_launch_get still answers {"enabled": false}.
  print_line(std::string("auto_launch_set: ") + bool_text(enabled));
  return util::Json(nullptr);
}

util::Result<util::Json> prevent_sleep_set(bool enabled) {
  print_line(std::string("prevent_sleep_set: ") + bool_text(enabled));
  return util::Json(nullptr);
}

util::Result<util::Json> ombrel_session_policy_get() {
  // The same keep-alive text on every call; the policy setter does not change it.
  return util::Json{{"keepAlive", "30d"}};
}

util::Result<util::Json> ombrel_session_policy_set(const util::Json &config) {
  // A config of {"a": [1]} prints "ombrel_session_policy_set: Object {"a": Array [Number(1)]}".
  print_line("ombrel_session_policy_set: " + json_debug_notation(config));
  return util::Json(nullptr);
}

util::Result<util::Json> ombrel_engine_get_status() {
  // The status always reports phase "ready" with no message and no retry offered, and the version
  // text kEngineVersion.
  util::Json status{{"canRetry", false},
                    {"message", nullptr},
                    {"phase", "ready"},
                    {"version", kEngineVersion}};
  return util::Json{{"status", std::move(status)}, {"success", true}};
}

util::Result<util::Json> ombrel_engine_retry_install() {
  return util::Json(nullptr);
}

util::Result<util::Json> ombrel_engine_restart_gateway() {
  // Answers exactly what ombrel_engine_retry_install answers, JSON null.
  return ombrel_engine_retry_install();
}

// The same locale text on every call; the system is not queried.
util::Result<util::Json> app_get_system_locale() { return util::Json("zh-CN"); }

// Acknowledged with success whatever the arguments hold.
util::Result<util::Json> skills_confirm_install(const util::Json &,
                                                const util::Json &) {
  return success_reply();
}

util::Result<util::Json> generate_session_title(const util::Json &) {
  return util::Json("New Session");
}

// Always an empty list, whatever limit is asked for.
util::Result<util::Json> get_recent_cwds(const util::Json &) {
  return util::Json::array();
}

util::Result<util::Json> cowork_remote_managed(const util::Json &) {
  return util::Json{{"remoteManaged", false}, {"success", true}};
}

util::Result<util::Json> cowork_respond_to_permission(const util::Json &) {
  return success_reply();
}

util::Result<util::Json> im_get_ombrel_config_schema() {
  return util::Json{{"schema", util::Json::object()}, {"success", true}};
}

// Empty lists of requests and allowed senders, with success true.
util::Result<util::Json> im_list_pairing_requests(const util::Json &) {
  return util::Json{{"allowFrom", util::Json::array()},
                    {"requests", util::Json::array()},
                    {"success", true}};
}

util::Result<util::Json> im_approve_pairing_code(const util::Json &,
                                                 const util::Json &) {
  return success_reply();
}

util::Result<util::Json> im_reject_pairing_request(const util::Json &,
                                                   const util::Json &) {
  return success_reply();
}

// Both the check and the request answer {"granted": false}.
util::Result<util::Json> permissions_check_calendar() {
  return not_granted_reply();
}

util::Result<util::Json> permissions_request_calendar() {
  return not_granted_reply();
}

util::Result<util::Json> auth_get_user() { return util::Json(nullptr); }

util::Result<util::Json> auth_get_access_token() { return util::Json(""); }

util::Result<util::Json> enterprise_get_config() {
  return util::Json::object();
}

// --- not implemented ---------------------------------------------------------

util::Result<util::Json> skills_test_email_connectivity(const util::Json &,
                                                        const util::Json &) {
  // From here on every command answers {"error": "not_implemented", "success": false}, whatever
  // its arguments.
  return NotImplementedReply();
}

util::Result<util::Json> mcp_fetch_marketplace() {
  return NotImplementedReply();
}

util::Result<util::Json> cowork_export_result_image(const util::Json &) {
  return NotImplementedReply();
}

util::Result<util::Json> cowork_capture_image_chunk(const util::Json &) {
  return NotImplementedReply();
}

util::Result<util::Json> cowork_save_result_image(const util::Json &) {
  return NotImplementedReply();
}

util::Result<util::Json> cowork_export_session_text(const util::Json &) {
  return NotImplementedReply();
}

util::Result<util::Json> app_update_download(const util::Json &) {
  return NotImplementedReply();
}

util::Result<util::Json> app_update_cancel_download() {
  return NotImplementedReply();
}

util::Result<util::Json> app_update_install(const util::Json &) {
  return NotImplementedReply();
}

util::Result<util::Json> im_weixin_qr_login_start() {
  return NotImplementedReply();
}

util::Result<util::Json> im_weixin_qr_login_wait(const util::Json &) {
  return NotImplementedReply();
}

util::Result<util::Json> auth_login(const util::Json &) {
  return NotImplementedReply();
}

util::Result<util::Json> auth_exchange(const util::Json &) {
  return NotImplementedReply();
}

util::Result<util::Json> auth_get_quota() { return NotImplementedReply(); }

util::Result<util::Json> auth_logout() { return NotImplementedReply(); }

util::Result<util::Json> auth_refresh_token() { return NotImplementedReply(); }

util::Result<util::Json> auth_get_models() { return NotImplementedReply(); }

util::Result<util::Json> auth_get_profile_summary() {
  return NotImplementedReply();
}

util::Result<util::Json> feishu_install_qrcode(const util::Json &) {
  return NotImplementedReply();
}

util::Result<util::Json> feishu_install_poll(const util::Json &) {
  return NotImplementedReply();
}

util::Result<util::Json> feishu_install_verify(const util::Json &,
                                               const util::Json &) {
  return NotImplementedReply();
}

util::Result<util::Json> github_copilot_request_device_code() {
  return NotImplementedReply();
}

util::Result<util::Json> github_copilot_poll_for_token(const util::Json &,
                                                       const util::Json &,
                                                       const util::Json &) {
  return NotImplementedReply();
}

util::Result<util::Json> github_copilot_cancel_polling() {
  return NotImplementedReply();
}

util::Result<util::Json> github_copilot_sign_out() {
  return NotImplementedReply();
}

util::Result<util::Json> github_copilot_refresh_token() {
  return NotImplementedReply();
}

} // namespace compat_stubs
