/*
 * Runs commands whose handlers return fixed replies through the application's dispatcher, and
 * checks one helper that renders JSON in a tagged debug notation. The first test walks a table of
 * cases in order on one running application. For each case it captures standard output, makes the
 * call and compares the answer. A successful answer is compared as dumped text, so key order and
 * formatting count. A rejection is compared as a JSON string, and the captured output must match
 * the expected printed line. The second test feeds parsed JSON to the notation helper and compares
 * the resulting strings exactly.
 */
#include <gtest/gtest.h>

#include <string>

#include "command_args.hpp"
#include "compat_stubs/fixed_replies.hpp"
#include "support/headless_fixture.hpp"
#include "util/json.hpp"

namespace {

using util::Json;

// Compared byte for byte against the dumped reply, so the keys must stay in this order with no
// spaces.
constexpr const char *kNotImplemented =
    R"({"error":"not_implemented","success":false})";

// Builds the rejection expected when a required key is absent: the missing-key message wrapped in
// the invalid-arguments text. The two helpers take key and command in opposite orders.
std::string missing(const char *key, const char *command) {
  return quorrin::invalid_args_text(key, command,
                                    quorrin::missing_key_text(command, key));
}

// Every command through the dispatcher: the exact reply text (keys in the
// order they are written) or the rejection, and the line printed on
// standard output. The cases run in order on one application, so a getter
// after its setter shows that nothing was kept.
TEST(FixedReplies, EveryCommandThroughTheDispatcher) {
  testing_support::RunningApp running(2);
  struct Case {
    const char *command;
    const char *args;
    bool ok;
    std::string expected; // reply as JSON text, or the rejection text
    // Defaults to empty, so any case that leaves it out also asserts that the command printed
    // nothing.
    std::string printed = "";
  };
  // Built around the stub's version constant, so this expectation follows that constant instead of
  // repeating its value.
  const std::string engine_status =
      std::string(R"({"status":{"canRetry":false,"message":null,)"
                  R"("phase":"ready","version":")") +
      compat_stubs::kEngineVersion + R"("},"success":true})";
  // Several commands accept arguments of any type as long as the key is present: a null
  // `pendingId`, an array `userInput`, `limit` as "all", or `options` as a number or string. Only
  // omitting the key is rejected. The `_set` commands that read `enabled` reject strings, integers
  // and null as well, and the setters' printed lines show the value they were given.
  const Case cases[] = {
      // launch at login and sleep prevention
      {"auto_launch_get", "{}", true, R"({"enabled":false})"},
      {"auto_launch_set", R"({"enabled":true})", true, "null",
       "auto_launch_set: true\n"},
      {"auto_launch_get", "{}", true, R"({"enabled":false})"},
      {"auto_launch_set", R"({"enabled":false})", true, "null",
       "auto_launch_set: false\n"},
      {"auto_launch_set", R"({"enabled":"true"})", false,
       quorrin::invalid_args_text(
           "enabled", "auto_launch_set",
           "invalid type: string \"true\", expected a boolean")},
      {"auto_launch_set", R"({"enabled":1})", false,
       quorrin::invalid_args_text(
           "enabled", "auto_launch_set",
           "invalid type: integer `1`, expected a boolean")},
      {"auto_launch_set", R"({"enabled":null})", false,
       quorrin::invalid_args_text("enabled", "auto_launch_set",
                                  "invalid type: null, expected a boolean")},
      {"auto_launch_set", "{}", false, missing("enabled", "auto_launch_set")},
      {"prevent_sleep_get", "{}", true, R"({"enabled":false})"},
      {"prevent_sleep_set", R"({"enabled":true})", true, "null",
       "prevent_sleep_set: true\n"},
      {"prevent_sleep_set", R"({"enabled":false})", true, "null",
       "prevent_sleep_set: false\n"},
      {"prevent_sleep_get", "{}", true, R"({"enabled":false})"},
      {"prevent_sleep_set", R"({})", false,
       missing("enabled", "prevent_sleep_set")},
      // engine
      {"ombrel_session_policy_get", "{}", true, R"({"keepAlive":"30d"})"},
      {"ombrel_session_policy_set", R"({"config":{"keepAlive":"7d"}})", true,
       "null",
       "ombrel_session_policy_set: Object {\"keepAlive\": "
       "String(\"7d\")}\n"},
      {"ombrel_session_policy_set", R"({"config":null})", true, "null",
       "ombrel_session_policy_set: Null\n"},
      {"ombrel_session_policy_get", "{}", true, R"({"keepAlive":"30d"})"},
      {"ombrel_session_policy_set", "{}", false,
       missing("config", "ombrel_session_policy_set")},
      {"ombrel_engine_get_status", "{}", true, engine_status},
      {"ombrel_engine_retry_install", "{}", true, "null"},
      {"ombrel_engine_restart_gateway", "{}", true, "null"},
      {"ombrel_engine_install", "{}", true, "null"},
      // constants that stand for empty or not granted
      {"app_get_system_locale", "{}", true, R"("zh-CN")"},
      {"skills_confirm_install", R"({"pendingId":"p1","action":"install"})",
       true, R"({"success":true})"},
      {"skills_confirm_install", R"({"pendingId":null,"action":null})", true,
       R"({"success":true})"},
      {"skills_confirm_install", R"({"pendingId":"p1"})", false,
       missing("action", "skills_confirm_install")},
      {"skills_confirm_install", R"({"action":"x"})", false,
       missing("pendingId", "skills_confirm_install")},
      {"generate_session_title", R"({"userInput":"Plan my week"})", true,
       R"("New Session")"},
      {"generate_session_title", R"({"userInput":[1,{"a":2}]})", true,
       R"("New Session")"},
      {"generate_session_title", "{}", false,
       missing("userInput", "generate_session_title")},
      {"get_recent_cwds", R"({"limit":5})", true, "[]"},
      {"get_recent_cwds", R"({"limit":"all"})", true, "[]"},
      {"cowork_remote_managed", R"({"sessionId":"s1"})", true,
       R"({"remoteManaged":false,"success":true})"},
      {"cowork_respond_to_permission", R"({"options":{"allow":true}})", true,
       R"({"success":true})"},
      {"im_get_ombrel_config_schema", "{}", true,
       R"({"schema":{},"success":true})"},
      {"im_list_pairing_requests", R"({"platform":"telegram"})", true,
       R"({"allowFrom":[],"requests":[],"success":true})"},
      {"im_approve_pairing_code", R"({"platform":"x","code":"123"})", true,
       R"({"success":true})"},
      {"im_approve_pairing_code", R"({"platform":"x"})", false,
       missing("code", "im_approve_pairing_code")},
      {"im_reject_pairing_request", R"({"platform":null,"code":null})", true,
       R"({"success":true})"},
      {"permissions_check_calendar", "{}", true, R"({"granted":false})"},
      {"permissions_request_calendar", "{}", true, R"({"granted":false})"},
      {"auth_get_user", "{}", true, "null"},
      {"auth_get_access_token", "{}", true, R"("")"},
      {"enterprise_get_config", "{}", true, "{}"},
      // not implemented
      {"skills_test_email_connectivity", R"({"skillId":"s","config":{}})", true,
       kNotImplemented},
      {"skills_test_email_connectivity", R"({"skillId":"s"})", false,
       missing("config", "skills_test_email_connectivity")},
      {"mcp_fetch_marketplace", "{}", true, kNotImplemented},
      {"cowork_export_result_image", R"({"options":{}})", true,
       kNotImplemented},
      {"cowork_capture_image_chunk", R"({"options":null})", true,
       kNotImplemented},
      {"cowork_save_result_image", R"({"options":1})", true, kNotImplemented},
      {"cowork_export_session_text", R"({"options":"x"})", true,
       kNotImplemented},
      {"cowork_export_session_text", "{}", false,
       missing("options", "cowork_export_session_text")},
      {"app_update_download", R"({"url":"https://example.com/u"})", true,
       kNotImplemented},
      {"app_update_cancel_download", "{}", true, kNotImplemented},
      {"app_update_install", R"({"filePath":"/tmp/x"})", true, kNotImplemented},
      {"im_weixin_qr_login_start", "{}", true, kNotImplemented},
      {"im_weixin_qr_login_wait", R"({"accountId":"a"})", true,
       kNotImplemented},
      {"auth_login", R"({"loginUrl":"u"})", true, kNotImplemented},
      {"auth_exchange", R"({"code":"c"})", true, kNotImplemented},
      {"auth_get_quota", "{}", true, kNotImplemented},
      {"auth_logout", "{}", true, kNotImplemented},
      {"auth_refresh_token", "{}", true, kNotImplemented},
      {"auth_get_models", "{}", true, kNotImplemented},
      {"auth_get_profile_summary", "{}", true, kNotImplemented},
      {"feishu_install_qrcode", R"({"isLark":true})", true, kNotImplemented},
      {"feishu_install_poll", R"({"deviceCode":"d"})", true, kNotImplemented},
      {"feishu_install_verify", R"({"appId":"a","appSecret":"s"})", true,
       kNotImplemented},
      {"feishu_install_verify", R"({"appSecret":"s"})", false,
       missing("appId", "feishu_install_verify")},
      {"github_copilot_request_device_code", "{}", true, kNotImplemented},
      {"github_copilot_poll_for_token",
       R"({"deviceCode":"d","interval":5,"expiresIn":900})", true,
       kNotImplemented},
      {"github_copilot_poll_for_token", R"({"deviceCode":"d","expiresIn":1})",
       false, missing("interval", "github_copilot_poll_for_token")},
      {"github_copilot_cancel_polling", "{}", true, kNotImplemented},
      {"github_copilot_sign_out", "{}", true, kNotImplemented},
      {"github_copilot_refresh_token", "{}", true, kNotImplemented},
  };
  for (const auto &c : cases) {
    // Labels a failure with its command and arguments, since many commands appear in several
    // cases.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Capture starts before the call so that anything the handler prints during it is caught. It
    // is ended below, before the next case begins its own capture.
    testing::internal::CaptureStdout();
    // Every args literal in the table is valid JSON; an invalid one would make the parse throw,
    // not produce a rejection.
    auto answer = running.call(c.command, Json::parse(c.args));
    const std::string printed = testing::internal::GetCapturedStdout();
    // On a mismatch the reply is dumped, which shows the rejection message or the unexpected
    // value.
    EXPECT_EQ(answer.ok, c.ok) << util::dump_json(answer.value);
    if (c.ok) {
      // Compares text and not values, so both the order of keys and the spelling of numbers and
      // strings are checked.
      EXPECT_EQ(util::dump_json(answer.value), c.expected);
    } else {
      // A rejection carries its message as a JSON string, so the expected text is wrapped as a
      // string value before comparing.
      EXPECT_EQ(answer.value, Json(c.expected));
    }
    // Checked for every case, including rejections: a rejected setter must print nothing.
    EXPECT_EQ(printed, c.printed);
  }
}

// The notation tags every JSON kind by name and puts a space before the brackets of arrays and
// objects. Object keys come out sorted: the input lists "b" before "a", yet "a" is printed first.
// String contents keep their escapes.
TEST(FixedReplies, DebugNotation) {
  struct Case {
    const char *json;
    const char *expected;
  };
  // The largest unsigned 64-bit value must be printed whole, not rounded. Fractions and negatives
  // keep their ordinary decimal form.
  const Case cases[] = {
      {"null", "Null"},
      {"true", "Bool(true)"},
      {"false", "Bool(false)"},
      {"7", "Number(7)"},
      {"-3", "Number(-3)"},
      {"1.5", "Number(1.5)"},
      {"18446744073709551615", "Number(18446744073709551615)"},
      {R"("7d")", R"(String("7d"))"},
      {R"("a\"b\\c\nd")", R"(String("a\"b\\c\nd"))"},
      {R"("")", R"(String(""))"},
      {"[]", "Array []"},
      {"{}", "Object {}"},
      {R"([1,"x",null])", R"(Array [Number(1), String("x"), Null])"},
      {R"({"b":[true],"a":{"k\"":{}}})",
       R"(Object {"a": Object {"k\"": Object {}}, "b": Array [Bool(true)]})"},
  };
  for (const auto &c : cases) {
    // Names the input on failure, since most expected strings look alike.
    SCOPED_TRACE(c.json);
    // Each input is parsed first, so the helper sees a value, and any key order or escaping in the
    // source text is not carried through.
    EXPECT_EQ(compat_stubs::json_debug_notation(Json::parse(c.json)),
              c.expected);
  }
}

} // namespace
