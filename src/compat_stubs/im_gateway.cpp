/*
 * Implements the IM gateway commands on top of the settings document, with no gateway actually
 * running. Start and stop both go through set_gateway_enabled. It checks the pool and the platform
 * name, then edits the document through im_config_edit using im_config_set_platform_enabled, and
 * answers {"success": true}. The status and test replies are built from constants and ignore the
 * pool. The local-IP reply asks the system which IPv4 address a UDP socket aimed at a public
 * address would use, falling back to loopback.
 */
#include "compat_stubs/im_gateway.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "compat_stubs/im_config.hpp"
#include "ombrel/cowork_messages.hpp"
#include "util/clock.hpp"

namespace compat_stubs {

using util::Json;

namespace {

// A public address reached through the default route; only the route is
// looked up, nothing is sent to it.
constexpr const char *kRouteProbeAddress = "1.1.1.1";
constexpr unsigned short kRouteProbePort = 80;
constexpr const char *kLoopback = "127.0.0.1";

// The missing pool is checked before the platform, so a call lacking both gets the database error.
// A platform of 42, null or "" gets the "Missing platform" failure reply.
util::Result<Json> set_gateway_enabled(const Json &platform, bool enabled,
                                       std::shared_ptr<ombrel::DbPool> state) {
  if (!state) {
    return ombrel::missing_db_error();
  }
  if (!platform.is_string() ||
      platform.get_ref<const std::string &>().empty()) {
    return im_failure_reply(kMissingPlatform);
  }
  const std::string &key = platform.get_ref<const std::string &>();
  // The edit fails only when im_config_set_platform_enabled answers false, that is when the
  // document or the existing section is not an object.
  auto document = im_config_edit(*state, [&](Json &document) -> util::Status {
    if (!im_config_set_platform_enabled(document, key, enabled)) {
      // Reporting success here would claim a switch that did not happen.
      return util::err(im_section_shape_error(key));
    }
    return {};
  });
  if (!document) {
    return im_failure_reply(document.error());
  }
  Json out = Json::object();
  out["success"] = true;
  return out;
}

// {"connected": false, "lastError": null, ...} with the extra null keys.
Json disconnected(std::initializer_list<const char *> extra_null_keys) {
  Json out{{"connected", false},
           {"lastError", nullptr},
           {"lastInboundAt", nullptr},
           {"lastOutboundAt", nullptr},
           {"startedAt", nullptr}};
  for (const char *key : extra_null_keys) {
    out[key] = nullptr;
  }
  return out;
}

} // namespace

bool im_config_set_platform_enabled(Json &document, std::string_view platform,
                                    bool enabled) {
  if (!document.is_object()) {
    return false;
  }
  const std::string key(platform);
  auto section = document.find(key);
  if (section == document.end()) {
    // A platform absent from the document gets a fresh section. Example: {} with "qq" and true
    // becomes {"qq":{"enabled":true}}.
    section = document.emplace(key, Json::object()).first;
  }
  // A section that exists as a string, array or number is left untouched rather than replaced.
  if (!section->is_object()) {
    return false;
  }
  (*section)["enabled"] = enabled;
  return true;
}

Json im_gateway_status_snapshot() {
  Json status = Json::object();
  // The three instance-list platforms answer an empty "instances" array; every other platform
  // answers a disconnected object.
  status["dingtalk"] = Json{{"instances", Json::array()}};
  status["feishu"] = Json{{"instances", Json::array()}};
  status["qq"] = Json{{"instances", Json::array()}};
  status["discord"] = disconnected({"botUsername"});
  status["discord"]["starting"] = false;
  status["dovaro"] = disconnected({});
  status["kestrin"] = disconnected({"botAccount"});
  status["missivo"] = disconnected({"botUsername"});
  status["pavreth-bee"] = disconnected({"botAccount"});
  status["wecom"] = disconnected({"botId"});
  status["weixin"] = disconnected({});
  return status;
}

std::string local_ipv4_towards(const std::string &target) {
  namespace ip = boost::asio::ip;
  // Each call builds its own io_context and socket, and both are released when the function
  // returns.
  boost::asio::io_context io;
  ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(ip::udp::v4(), ec);
  if (ec) {
    return kLoopback;
  }
  // Port 0 lets the system choose the local port.
  socket.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
  if (ec) {
    return kLoopback;
  }
  // Only dotted IPv4 text parses; a host name or IPv6 text answers loopback.
  const auto address = ip::make_address_v4(target, ec);
  if (ec) {
    return kLoopback;
  }
  // Only an interrupted connect is retried; any other failure (no route)
  // leaves no local address worth reporting.
  const ip::udp::endpoint peer(address, kRouteProbePort);
  do {
    ec.clear();
    // A UDP connect sends no packet; it only fixes the peer, which makes the kernel choose a
    // source address by routing.
    socket.connect(peer, ec);
  } while (ec == boost::asio::error::interrupted);
  if (ec) {
    return kLoopback;
  }
  const auto local = socket.local_endpoint(ec);
  if (ec || local.address().is_unspecified()) {
    return kLoopback;
  }
  return local.address().to_string();
}

util::Result<Json> im_start_gateway(const Json &platform,
                                    std::shared_ptr<ombrel::DbPool> state) {
  return set_gateway_enabled(platform, true, std::move(state));
}

util::Result<Json> im_stop_gateway(const Json &platform,
                                   std::shared_ptr<ombrel::DbPool> state) {
  return set_gateway_enabled(platform, false, std::move(state));
}

// configOverride and the pool are ignored. The verdict is always "fail" with one warning check,
// while "success" stays true because the command itself answered.
util::Result<Json> im_test_gateway(const Json &platform,
                                   const Json & /*configOverride*/,
                                   std::shared_ptr<ombrel::DbPool> /*state*/) {
  Json result = Json::object();
  result["checks"] =
      Json::array({Json{{"code", "ombrel_gateway_not_running"},
                        {"level", "warn"},
                        {"message", kGatewayNotRunningMessage}}});
  // Any string is echoed as given, the empty string included; every other JSON type becomes
  // "unknown".
  result["platform"] = platform.is_string() ? platform : Json("unknown");
  result["testedAt"] = util::now_ms();
  result["verdict"] = "fail";
  Json out = Json::object();
  out["result"] = std::move(result);
  out["success"] = true;
  return out;
}

util::Result<Json> im_get_status(std::shared_ptr<ombrel::DbPool> /*state*/) {
  Json out = Json::object();
  out["status"] = im_gateway_status_snapshot();
  out["success"] = true;
  return out;
}

util::Result<Json> im_get_local_ip() {
  Json out = Json::object();
  out["ip"] = local_ipv4_towards(kRouteProbeAddress);
  out["success"] = true;
  return out;
}

} // namespace compat_stubs
