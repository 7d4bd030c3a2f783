// The IM gateway commands. No gateway process or platform connection
// exists: starting and stopping only switch a platform's "enabled" flag in
// the settings document, the status and the test report nothing connected,
// and the local address is the one the system would use for the default
// route.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace ombrel {
class DbPool;
}

namespace compat_stubs {

inline constexpr const char *kMissingPlatform = "Missing platform";

// The one sentence of the gateway test's only check, in a person's words.
inline constexpr const char *kGatewayNotRunningMessage =
    "This version has no IM gateway: it connects to no chat platform, so "
    "nothing was tested.";

// Sets the platform section's "enabled" flag, inserting an empty section
// first when the document lacks it. Answers false when the document or the
// section is not an object (nothing changes then).
bool im_config_set_platform_enabled(util::Json &document,
                                    std::string_view platform, bool enabled);

// The constant status: every platform disconnected, no instances.
util::Json im_gateway_status_snapshot();

// The local IPv4 address the system picks for a UDP socket connected to
// `target` (port 80); nothing is sent. "127.0.0.1" when the socket cannot
// be made or read, when the connect fails (no route) or when the address
// is the unspecified one.
std::string local_ipv4_towards(const std::string &target);

// Commands.
util::Result<util::Json>
im_start_gateway(const util::Json &platform,
                 std::shared_ptr<ombrel::DbPool> state);
util::Result<util::Json> im_stop_gateway(const util::Json &platform,
                                         std::shared_ptr<ombrel::DbPool> state);
util::Result<util::Json> im_test_gateway(const util::Json &platform,
                                         const util::Json &configOverride,
                                         std::shared_ptr<ombrel::DbPool> state);
util::Result<util::Json> im_get_status(std::shared_ptr<ombrel::DbPool> state);
util::Result<util::Json> im_get_local_ip();

} // namespace compat_stubs
