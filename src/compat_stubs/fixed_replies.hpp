// Commands without a working back end in this system: each answers the same
// constant reply on every call (standing for off, not granted, empty or not
// implemented) and reads or writes nothing. The three setters print one line
// on standard output. Their arguments are required by the command table but
// never used.
#pragma once

#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace compat_stubs {

// The version text in the engine status: names the native back end.
inline constexpr const char *kEngineVersion = "quorrin-native";

// {"error": "not_implemented", "success": false}
util::Json NotImplementedReply();

// A JSON value in the structural debug notation of the printed lines:
// Null, Bool(true), Number(1.5), String("a\"b"), Array [..., ...],
// Object {"key": ..., ...}.
std::string json_debug_notation(const util::Json &value);

// Commands with their own constant reply.
util::Result<util::Json> auto_launch_get();
util::Result<util::Json> prevent_sleep_get();
util::Result<util::Json> auto_launch_set(bool enabled);
util::Result<util::Json> prevent_sleep_set(bool enabled);
util::Result<util::Json> ombrel_session_policy_get();
util::Result<util::Json> ombrel_session_policy_set(const util::Json &config);
util::Result<util::Json> ombrel_engine_get_status();
util::Result<util::Json> ombrel_engine_retry_install();
util::Result<util::Json> ombrel_engine_restart_gateway();
util::Result<util::Json> app_get_system_locale();
util::Result<util::Json> skills_confirm_install(const util::Json &pendingId,
                                                const util::Json &action);
util::Result<util::Json> generate_session_title(const util::Json &userInput);
util::Result<util::Json> get_recent_cwds(const util::Json &limit);
util::Result<util::Json> cowork_remote_managed(const util::Json &sessionId);
util::Result<util::Json>
cowork_respond_to_permission(const util::Json &options);
util::Result<util::Json> im_get_ombrel_config_schema();
util::Result<util::Json> im_list_pairing_requests(const util::Json &platform);
util::Result<util::Json> im_approve_pairing_code(const util::Json &platform,
                                                 const util::Json &code);
util::Result<util::Json> im_reject_pairing_request(const util::Json &platform,
                                                   const util::Json &code);
util::Result<util::Json> permissions_check_calendar();
util::Result<util::Json> permissions_request_calendar();
util::Result<util::Json> auth_get_user();
util::Result<util::Json> auth_get_access_token();
util::Result<util::Json> enterprise_get_config();

// Commands that answer NotImplementedReply.
util::Result<util::Json>
skills_test_email_connectivity(const util::Json &skillId,
                               const util::Json &config);
util::Result<util::Json> mcp_fetch_marketplace();
util::Result<util::Json> cowork_export_result_image(const util::Json &options);
util::Result<util::Json> cowork_capture_image_chunk(const util::Json &options);
util::Result<util::Json> cowork_save_result_image(const util::Json &options);
util::Result<util::Json> cowork_export_session_text(const util::Json &options);
util::Result<util::Json> app_update_download(const util::Json &url);
util::Result<util::Json> app_update_cancel_download();
util::Result<util::Json> app_update_install(const util::Json &filePath);
util::Result<util::Json> im_weixin_qr_login_start();
util::Result<util::Json> im_weixin_qr_login_wait(const util::Json &accountId);
util::Result<util::Json> auth_login(const util::Json &loginUrl);
util::Result<util::Json> auth_exchange(const util::Json &code);
util::Result<util::Json> auth_get_quota();
util::Result<util::Json> auth_logout();
util::Result<util::Json> auth_refresh_token();
util::Result<util::Json> auth_get_models();
util::Result<util::Json> auth_get_profile_summary();
util::Result<util::Json> feishu_install_qrcode(const util::Json &isLark);
util::Result<util::Json> feishu_install_poll(const util::Json &deviceCode);
util::Result<util::Json> feishu_install_verify(const util::Json &appId,
                                               const util::Json &appSecret);
util::Result<util::Json> github_copilot_request_device_code();
util::Result<util::Json>
github_copilot_poll_for_token(const util::Json &deviceCode,
                              const util::Json &interval,
                              const util::Json &expiresIn);
util::Result<util::Json> github_copilot_cancel_polling();
util::Result<util::Json> github_copilot_sign_out();
util::Result<util::Json> github_copilot_refresh_token();

} // namespace compat_stubs
