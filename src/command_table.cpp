// The command table: every command the web UI may invoke, with its kind,
// its arguments in extraction order (command_args.hpp) and its handler.
//
// A row's handler is handler<&namespace::command_name>(); the handler's
// parameter types must match the row's arguments (the dispatcher checks, and
// a unit test lists every row that is not registered). A name whose row has
// no handler (nullptr) is answered like an unknown name.
#include "agents/agent_presets.hpp"
#include "agents/agent_records.hpp"
#include "command_binding.hpp"
#include "compat_stubs/api_proxy.hpp"
#include "compat_stubs/cowork_bootstrap.hpp"
#include "compat_stubs/cowork_memory.hpp"
#include "compat_stubs/cowork_session_edits.hpp"
#include "compat_stubs/dialog_commands.hpp"
#include "compat_stubs/fixed_replies.hpp"
#include "compat_stubs/im_config.hpp"
#include "compat_stubs/im_gateway.hpp"
#include "compat_stubs/im_instances.hpp"
#include "compat_stubs/log_commands.hpp"
#include "compat_stubs/open_commands.hpp"
#include "compat_stubs/store.hpp"
#include "compat_stubs/window_commands.hpp"
#include "cowork_commands.hpp"
#include "cowork_config.hpp"
#include "dispatcher.hpp"
#include "mac/title_bar.hpp"
#include "ombrel/cowork_messages.hpp"
#include "ombrel/cowork_sessions.hpp"
#include "ombrel/mcp_bridge.hpp"
#include "ombrel/mcp_manager.hpp"
#include "ombrel/missivo_query.hpp"
#include "ombrel/scheduled_task_commands.hpp"
#include "ombrel/scheduled_task_run_listing.hpp"
#include "ombrel/scheduled_task_runner.hpp"
#include "ombrel/session_start.hpp"
#include "skills/skill_download.hpp"
#include "skills/skill_settings.hpp"
#include "tray/tray.hpp"
#include "windows.hpp"

namespace quorrin {

namespace {
// Short aliases let each row name its kind in the table's own notation; being constexpr in an
// unnamed namespace, they exist only in this file. Inline is used by ombrel_engine_install, the
// store_* rows, the window and title bar rows and the two tray rows. None of these takes
// db_pool(); the only managed state among them is the notification state of
// set_notifications_count.
constexpr CommandKind Inline = CommandKind::Inline;
// Sync rows take no db_pool(); their state, when they have any, is bridge_state()
// (mcp_refresh_bridge) or the caller (api_cancel_stream). Most of them take their arguments as
// json(...). For a required [JSON] argument, read in place, the value is never type-checked, so
// such a row rejects an invoke only when the key is absent. For example, feishu_install_qrcode
// accepts "isLark" given as true, 1 or "x" alike.
constexpr CommandKind Sync = CommandKind::Sync;
// Every row here that takes db_pool() is Async, and so is every row that names a lane. Each row
// that takes call_token() also names Lane::Thread: missivo_query, cowork_continue_session,
// api_fetch, api_stream, skills_download and skills_upgrade. Rows may go on with a lane, a hook
// (only api_stream gives one, api_stream_queued) and an OnLeave value (only
// cowork_continue_session, with Stay). Fields a row leaves out keep CommandRow's defaults.
constexpr CommandKind Async = CommandKind::Async;
} // namespace

// The table is a function-local static, so it is built once, on the first call, under the
// language's thread-safe initialization. Every caller then gets the same vector for the rest of
// the program. Each handler<&Fn>() returns the address of one static BoundHandler per function,
// which holds the specs derived from Fn's parameter types. The row's list supplies the keys:
// call_with reads specs[positions[I]], where a position counts the non-App parameters before it. A
// function (App &, std::string, std::shared_ptr<S>) gets positions {0, 0, 1}, so its row must be
// {text(key), db_pool()} in that order. The keys of supplied values such as "window", "cancel" or
// "caller" are never looked up in the arguments. A state key appears only in the text that says
// the state is not managed.
const std::vector<CommandRow> &command_table() {
  // clang-format off
  static const std::vector<CommandRow> table = {
      // Core
      {"ombrel_engine_install", Inline, {}, handler<&ombrel_engine_install>()},

      // Settings file and model API settings
      {"check_api_config", Async, {json("options")}, handler<&compat_stubs::check_api_config>()},
      {"get_api_config", Async, {}, handler<&compat_stubs::get_api_config>()},
      {"save_api_config", Async, {json("config")}, handler<&compat_stubs::save_api_config>()},
      {"store_get", Inline, {text("key")}, handler<&compat_stubs::store_get>()},
      {"store_remove", Inline, {text("key")}, handler<&compat_stubs::store_remove>()},
      {"store_set", Inline, {text("key"), json("value")}, handler<&compat_stubs::store_set>()},

      // UI query round trip
      {"missivo_query", Async, {text("queryType"), json("params"), call_token()}, handler<&ombrel::missivo_query>(), Lane::Thread},
      {"missivo_query_response", Async, {u64("queryId"), json("result")}, handler<&ombrel::missivo_query_response>(), Lane::Quick},

      // Windows
      {"save_current_url", Inline, {calling_window()}, handler<&quorrin::save_current_url>()},
      {"set_window_title", Inline, {text("title"), calling_window()}, handler<&quorrin::set_window_title>()},

      // Title bar
      {"mark_title_bar_overlay", Inline, {boolean("isOverlay"), calling_window()}, handler<&mac::mark_title_bar_overlay>()},

      // Tray and dock badge
      {"set_menu_translations", Inline, {text_map("translations")}, handler<&tray::set_menu_translations>()},
      {"set_notifications_count", Inline, {i32("amount"), boolean("isMuted"), calling_window(), notification_state()}, handler<&tray::set_notifications_count>()},

      // Co-worker: session start and continue
      {"cowork_continue_session", Async, {text("sessionId"), text("prompt"), opt_text("systemPrompt"), opt_text_list("activeSkillIds"), opt_json("imageAttachments"), db_pool(), call_token()}, handler<&quorrin::cowork_continue_session>(), Lane::Thread, nullptr, OnLeave::Stay},
      {"cowork_start_session", Async, {text("prompt"), text("title"), opt_text("cwd"), opt_text("systemPrompt"), opt_text_list("activeSkillIds"), opt_text("agentId"), opt_json("imageAttachments"), db_pool()}, handler<&ombrel::cowork_start_session>()},

      // Co-worker: sessions
      {"cowork_delete_session", Async, {text("sessionId"), db_pool()}, handler<&ombrel::cowork_delete_session>()},
      {"cowork_delete_sessions", Async, {text_list("sessionIds"), db_pool()}, handler<&quorrin::cowork_delete_sessions>()},
      {"cowork_get_session", Async, {text("sessionId"), db_pool()}, handler<&ombrel::cowork_get_session>()},
      {"cowork_list_sessions", Async, {opt_text("agentId"), db_pool()}, handler<&ombrel::cowork_list_sessions>()},
      {"cowork_rename_session", Async, {text("sessionId"), text("title"), db_pool()}, handler<&compat_stubs::cowork_rename_session>()},
      {"cowork_set_session_pinned", Async, {text("sessionId"), boolean("pinned"), db_pool()}, handler<&compat_stubs::cowork_set_session_pinned>()},
      {"cowork_stop_session", Async, {text("sessionId"), db_pool()}, handler<&quorrin::cowork_stop_session>()},

      // Co-worker: messages
      {"cowork_add_message", Async, {text("sessionId"), json("message"), db_pool()}, handler<&ombrel::cowork_add_message>()},
      {"cowork_list_messages", Async, {text("sessionId"), db_pool()}, handler<&ombrel::cowork_list_messages>()},
      {"cowork_update_message", Async, {text("messageId"), json("updates"), db_pool()}, handler<&ombrel::cowork_update_message>()},

      // Co-worker: configuration and bootstrap files
      {"cowork_get_config", Async, {db_pool()}, handler<&quorrin::cowork_get_config>()},
      {"cowork_read_bootstrap_file", Async, {text("filename"), db_pool()}, handler<&compat_stubs::cowork_read_bootstrap_file>()},
      {"cowork_set_config", Async, {json("config"), db_pool()}, handler<&quorrin::cowork_set_config>()},
      {"cowork_write_bootstrap_file", Async, {text("filename"), text("content"), db_pool()}, handler<&compat_stubs::cowork_write_bootstrap_file>()},

      // Co-worker: memory entries
      {"cowork_create_memory_entry", Async, {text("text"), db_pool()}, handler<&compat_stubs::cowork_create_memory_entry>()},
      {"cowork_delete_memory_entry", Async, {text("id"), db_pool()}, handler<&compat_stubs::cowork_delete_memory_entry>()},
      {"cowork_get_memory_stats", Async, {db_pool()}, handler<&compat_stubs::cowork_get_memory_stats>()},
      {"cowork_list_memory_entries", Async, {opt_text("query"), opt_i64("limit"), opt_i64("offset"), db_pool()}, handler<&compat_stubs::cowork_list_memory_entries>()},
      {"cowork_update_memory_entry", Async, {text("id"), text("text"), db_pool()}, handler<&compat_stubs::cowork_update_memory_entry>()},

      // HTTP proxy
      {"api_cancel_stream", Sync, {text("requestId"), calling_client()}, handler<&compat_stubs::api_cancel_stream>()},
      {"api_fetch", Async, {text("url"), opt_text("method"), opt_text_map("headers"), opt_json("body"), call_token()}, handler<&compat_stubs::api_fetch>(), Lane::Thread},
      {"api_stream", Async, {text("requestId"), text("url"), opt_text("method"), opt_text_map("headers"), opt_json("body"), calling_client(), call_token()}, handler<&compat_stubs::api_stream>(), Lane::Thread, &compat_stubs::api_stream_queued},

      // Agents and skills
      {"agents_add_preset", Async, {text("presetId"), db_pool()}, handler<&agents::agents_add_preset>()},
      {"agents_create", Async, {json("request"), db_pool()}, handler<&agents::agents_create>()},
      {"agents_delete", Async, {text("id"), db_pool()}, handler<&agents::agents_delete>()},
      {"agents_get", Async, {text("id"), db_pool()}, handler<&agents::agents_get>()},
      {"agents_list", Async, {db_pool()}, handler<&agents::agents_list>()},
      {"agents_presets", Async, {db_pool()}, handler<&agents::agents_presets>()},
      {"agents_update", Async, {text("id"), json("updates"), db_pool()}, handler<&agents::agents_update>()},
      {"skills_auto_routing_prompt", Async, {db_pool()}, handler<&skills::skills_auto_routing_prompt>()},
      {"skills_delete", Async, {json("id"), db_pool()}, handler<&skills::skills_delete>()},
      {"skills_download", Async, {text("source"), db_pool(), call_token()}, handler<&skills::skills_download>(), Lane::Thread},
      {"skills_get_config", Async, {json("skillId"), db_pool()}, handler<&skills::skills_get_config>()},
      {"skills_get_root", Async, {}, handler<&skills::skills_get_root>()},
      {"skills_list", Async, {db_pool()}, handler<&quorrin::skills_list>()},
      {"skills_set_config", Async, {json("skillId"), json("config"), db_pool()}, handler<&skills::skills_set_config>()},
      {"skills_set_enabled", Async, {json("options"), db_pool()}, handler<&skills::skills_set_enabled>()},
      {"skills_upgrade", Async, {text("skillId"), text("downloadUrl"), db_pool(), call_token()}, handler<&skills::skills_upgrade>(), Lane::Thread},

      // MCP servers and local bridge
      {"mcp_create", Async, {json("data"), db_pool()}, handler<&ombrel::mcp_create>()},
      {"mcp_delete", Async, {text("id"), db_pool()}, handler<&ombrel::mcp_delete>()},
      {"mcp_list", Async, {db_pool()}, handler<&ombrel::mcp_list>()},
      {"mcp_refresh_bridge", Sync, {bridge_state()}, handler<&ombrel::mcp_refresh_bridge>()},
      {"mcp_set_enabled", Async, {json("options"), db_pool()}, handler<&ombrel::mcp_set_enabled>()},
      {"mcp_update", Async, {text("id"), json("data"), db_pool()}, handler<&ombrel::mcp_update>()},
      {"resolve_ask_user", Async, {text("requestId"), record("response"), bridge_state()}, handler<&ombrel::resolve_ask_user>(), Lane::Quick},
      {"resolve_missivo_query", Async, {text("requestId"), record("response"), bridge_state()}, handler<&ombrel::resolve_missivo_query>(), Lane::Quick},

      // Scheduled tasks
      {"scheduled_tasks_count_runs", Async, {text("taskId"), db_pool()}, handler<&ombrel::scheduled_tasks_count_runs>()},
      {"scheduled_tasks_create", Async, {record("input"), db_pool()}, handler<&ombrel::scheduled_tasks_create>()},
      {"scheduled_tasks_delete", Async, {text("taskId"), db_pool()}, handler<&ombrel::scheduled_tasks_delete>()},
      {"scheduled_tasks_get", Async, {text("taskId"), db_pool()}, handler<&ombrel::scheduled_tasks_get>()},
      {"scheduled_tasks_list", Async, {db_pool()}, handler<&ombrel::scheduled_tasks_list>()},
      {"scheduled_tasks_list_all_runs", Async, {opt_i64("limit"), opt_i64("offset"), db_pool()}, handler<&ombrel::scheduled_tasks_list_all_runs>()},
      {"scheduled_tasks_list_channel_conversations", Async, {text("channelId"), opt_text("accountId"), db_pool()}, handler<&ombrel::scheduled_tasks_list_channel_conversations>()},
      {"scheduled_tasks_list_channels", Async, {db_pool()}, handler<&ombrel::scheduled_tasks_list_channels>()},
      {"scheduled_tasks_list_runs", Async, {text("taskId"), opt_i64("limit"), opt_i64("offset"), db_pool()}, handler<&ombrel::scheduled_tasks_list_runs>()},
      {"scheduled_tasks_resolve_session", Async, {text("sessionKey"), db_pool()}, handler<&ombrel::scheduled_tasks_resolve_session>()},
      {"scheduled_tasks_run_manually", Async, {text("taskId"), db_pool()}, handler<&ombrel::scheduled_tasks_run_manually>()},
      {"scheduled_tasks_stop", Async, {text("taskId"), db_pool()}, handler<&ombrel::scheduled_tasks_stop>()},
      {"scheduled_tasks_toggle", Async, {text("taskId"), boolean("enabled"), db_pool()}, handler<&ombrel::scheduled_tasks_toggle>()},
      {"scheduled_tasks_update", Async, {text("taskId"), record("input"), db_pool()}, handler<&ombrel::scheduled_tasks_update>()},

      // IM settings, utilities and fixed replies
      {"app_get_system_locale", Sync, {}, handler<&compat_stubs::app_get_system_locale>()},
      {"app_get_version", Sync, {}, handler<&compat_stubs::app_get_version>()},
      {"app_update_cancel_download", Sync, {}, handler<&compat_stubs::app_update_cancel_download>()},
      {"app_update_download", Sync, {json("url")}, handler<&compat_stubs::app_update_download>()},
      {"app_update_install", Sync, {json("filePath")}, handler<&compat_stubs::app_update_install>()},
      {"auth_exchange", Sync, {json("code")}, handler<&compat_stubs::auth_exchange>()},
      {"auth_get_access_token", Sync, {}, handler<&compat_stubs::auth_get_access_token>()},
      {"auth_get_models", Sync, {}, handler<&compat_stubs::auth_get_models>()},
      {"auth_get_profile_summary", Sync, {}, handler<&compat_stubs::auth_get_profile_summary>()},
      {"auth_get_quota", Sync, {}, handler<&compat_stubs::auth_get_quota>()},
      {"auth_get_user", Sync, {}, handler<&compat_stubs::auth_get_user>()},
      {"auth_login", Sync, {json("loginUrl")}, handler<&compat_stubs::auth_login>()},
      {"auth_logout", Sync, {}, handler<&compat_stubs::auth_logout>()},
      {"auth_refresh_token", Sync, {}, handler<&compat_stubs::auth_refresh_token>()},
      {"auto_launch_get", Sync, {}, handler<&compat_stubs::auto_launch_get>()},
      {"auto_launch_set", Sync, {boolean("enabled")}, handler<&compat_stubs::auto_launch_set>()},
      {"cowork_capture_image_chunk", Sync, {json("options")}, handler<&compat_stubs::cowork_capture_image_chunk>()},
      {"cowork_export_result_image", Sync, {json("options")}, handler<&compat_stubs::cowork_export_result_image>()},
      {"cowork_export_session_text", Sync, {json("options")}, handler<&compat_stubs::cowork_export_session_text>()},
      {"cowork_remote_managed", Sync, {json("sessionId")}, handler<&compat_stubs::cowork_remote_managed>()},
      {"cowork_respond_to_permission", Sync, {json("options")}, handler<&compat_stubs::cowork_respond_to_permission>()},
      {"cowork_save_result_image", Sync, {json("options")}, handler<&compat_stubs::cowork_save_result_image>()},
      {"dialog_read_file_as_data_url", Sync, {text("filePath")}, handler<&compat_stubs::dialog_read_file_as_data_url>()},
      {"dialog_save_inline_file", Sync, {opt_text("filename"), text("contentBase64"), opt_text("cwd")}, handler<&compat_stubs::dialog_save_inline_file>()},
      {"dialog_select_directory", Sync, {}, handler<&compat_stubs::dialog_select_directory>()},
      {"dialog_select_file", Sync, {opt_text("title"), opt_text("defaultPath")}, handler<&compat_stubs::dialog_select_file>()},
      {"dialog_select_files", Sync, {opt_text("title"), opt_text("defaultPath")}, handler<&compat_stubs::dialog_select_files>()},
      {"enterprise_get_config", Sync, {}, handler<&compat_stubs::enterprise_get_config>()},
      {"feishu_install_poll", Sync, {json("deviceCode")}, handler<&compat_stubs::feishu_install_poll>()},
      {"feishu_install_qrcode", Sync, {json("isLark")}, handler<&compat_stubs::feishu_install_qrcode>()},
      {"feishu_install_verify", Sync, {json("appId"), json("appSecret")}, handler<&compat_stubs::feishu_install_verify>()},
      {"generate_session_title", Sync, {json("userInput")}, handler<&compat_stubs::generate_session_title>()},
      {"get_recent_cwds", Sync, {json("limit")}, handler<&compat_stubs::get_recent_cwds>()},
      {"github_copilot_cancel_polling", Sync, {}, handler<&compat_stubs::github_copilot_cancel_polling>()},
      {"github_copilot_poll_for_token", Sync, {json("deviceCode"), json("interval"), json("expiresIn")}, handler<&compat_stubs::github_copilot_poll_for_token>()},
      {"github_copilot_refresh_token", Sync, {}, handler<&compat_stubs::github_copilot_refresh_token>()},
      {"github_copilot_request_device_code", Sync, {}, handler<&compat_stubs::github_copilot_request_device_code>()},
      {"github_copilot_sign_out", Sync, {}, handler<&compat_stubs::github_copilot_sign_out>()},
      {"im_add_dingtalk_instance", Async, {json("name"), db_pool()}, handler<&compat_stubs::im_add_dingtalk_instance>()},
      {"im_add_feishu_instance", Async, {json("name"), db_pool()}, handler<&compat_stubs::im_add_feishu_instance>()},
      {"im_add_qq_instance", Async, {json("name"), db_pool()}, handler<&compat_stubs::im_add_qq_instance>()},
      {"im_approve_pairing_code", Sync, {json("platform"), json("code")}, handler<&compat_stubs::im_approve_pairing_code>()},
      {"im_delete_dingtalk_instance", Async, {json("instanceId"), db_pool()}, handler<&compat_stubs::im_delete_dingtalk_instance>()},
      {"im_delete_feishu_instance", Async, {json("instanceId"), db_pool()}, handler<&compat_stubs::im_delete_feishu_instance>()},
      {"im_delete_qq_instance", Async, {json("instanceId"), db_pool()}, handler<&compat_stubs::im_delete_qq_instance>()},
      {"im_get_config", Async, {db_pool()}, handler<&compat_stubs::im_get_config>()},
      {"im_get_local_ip", Sync, {}, handler<&compat_stubs::im_get_local_ip>()},
      {"im_get_ombrel_config_schema", Sync, {}, handler<&compat_stubs::im_get_ombrel_config_schema>()},
      {"im_get_status", Async, {db_pool()}, handler<&compat_stubs::im_get_status>()},
      {"im_list_pairing_requests", Sync, {json("platform")}, handler<&compat_stubs::im_list_pairing_requests>()},
      {"im_reject_pairing_request", Sync, {json("platform"), json("code")}, handler<&compat_stubs::im_reject_pairing_request>()},
      {"im_set_config", Async, {json("config"), json("options"), db_pool()}, handler<&compat_stubs::im_set_config>()},
      {"im_set_dingtalk_instance_config", Async, {json("instanceId"), json("config"), json("options"), db_pool()}, handler<&compat_stubs::im_set_dingtalk_instance_config>()},
      {"im_set_feishu_instance_config", Async, {json("instanceId"), json("config"), json("options"), db_pool()}, handler<&compat_stubs::im_set_feishu_instance_config>()},
      {"im_set_qq_instance_config", Async, {json("instanceId"), json("config"), json("options"), db_pool()}, handler<&compat_stubs::im_set_qq_instance_config>()},
      {"im_start_gateway", Async, {json("platform"), db_pool()}, handler<&compat_stubs::im_start_gateway>()},
      {"im_stop_gateway", Async, {json("platform"), db_pool()}, handler<&compat_stubs::im_stop_gateway>()},
      {"im_sync_config", Async, {db_pool()}, handler<&compat_stubs::im_sync_config>()},
      {"im_test_gateway", Async, {json("platform"), json("configOverride"), db_pool()}, handler<&compat_stubs::im_test_gateway>()},
      {"im_weixin_qr_login_start", Sync, {}, handler<&compat_stubs::im_weixin_qr_login_start>()},
      {"im_weixin_qr_login_wait", Sync, {json("accountId")}, handler<&compat_stubs::im_weixin_qr_login_wait>()},
      {"log_export_zip", Sync, {}, handler<&compat_stubs::log_export_zip>()},
      {"log_get_path", Sync, {}, handler<&compat_stubs::log_get_path>()},
      {"log_open_folder", Sync, {}, handler<&compat_stubs::log_open_folder>()},
      {"mcp_fetch_marketplace", Sync, {}, handler<&compat_stubs::mcp_fetch_marketplace>()},
      {"ombrel_engine_get_status", Async, {}, handler<&compat_stubs::ombrel_engine_get_status>()},
      {"ombrel_engine_restart_gateway", Sync, {}, handler<&compat_stubs::ombrel_engine_restart_gateway>()},
      {"ombrel_engine_retry_install", Sync, {}, handler<&compat_stubs::ombrel_engine_retry_install>()},
      {"ombrel_session_policy_get", Sync, {}, handler<&compat_stubs::ombrel_session_policy_get>()},
      {"ombrel_session_policy_set", Sync, {json("config")}, handler<&compat_stubs::ombrel_session_policy_set>()},
      {"open_new_window_cmd", Async, {text("url")}, handler<&compat_stubs::open_new_window_cmd>()},
      {"permissions_check_calendar", Sync, {}, handler<&compat_stubs::permissions_check_calendar>()},
      {"permissions_request_calendar", Sync, {}, handler<&compat_stubs::permissions_request_calendar>()},
      {"prevent_sleep_get", Sync, {}, handler<&compat_stubs::prevent_sleep_get>()},
      {"prevent_sleep_set", Sync, {boolean("enabled")}, handler<&compat_stubs::prevent_sleep_set>()},
      {"shell_open_path", Sync, {json("filePath")}, handler<&compat_stubs::shell_open_path>()},
      {"shell_show_item_in_folder", Sync, {json("filePath")}, handler<&compat_stubs::shell_show_item_in_folder>()},
      {"skills_confirm_install", Sync, {json("pendingId"), json("action")}, handler<&compat_stubs::skills_confirm_install>()},
      {"skills_test_email_connectivity", Sync, {json("skillId"), json("config")}, handler<&compat_stubs::skills_test_email_connectivity>()},
      {"window_close", Sync, {}, handler<&compat_stubs::window_close>()},
      {"window_is_maximized", Sync, {}, handler<&compat_stubs::window_is_maximized>()},
      {"window_minimize", Sync, {}, handler<&compat_stubs::window_minimize>()},
      {"window_show_system_menu", Sync, {json("position")}, handler<&compat_stubs::window_show_system_menu>()},
      {"window_toggle_maximize", Sync, {}, handler<&compat_stubs::window_toggle_maximize>()},
  };
  // clang-format on
  return table;
}

} // namespace quorrin
