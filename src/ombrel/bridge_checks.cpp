/*
 * Builds the bridge's canned answers and runs the checks a request passes before a handler: route
 * lookup, head checks, the secret comparison and the body footprint. bridge_request_status drives
 * all of them over a raw byte string with a Beast parser. It first reads the head alone under a 64
 * KiB limit and refuses or continues. It then raises the body limit to kBridgeBodyLimit, reads the
 * body and hands it to body_refusal. The result is the status the server would answer with, or 0
 * where the connection would close unanswered.
 */
#include "ombrel/bridge_checks.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <openssl/crypto.h>

#include "util/json_footprint.hpp"

namespace ombrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr const char *kTextPlain = "text/plain; charset=utf-8";
// Cap on the request head, set by limit_head; a longer head makes the parser fail with
// header_limit, which bad_head_reply turns into 431.
constexpr uint32_t kHeaderLimit = 64 * 1024;

// --- request checks ---

// Visible ASCII and horizontal tab only.
bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    // Tab passes; other control bytes, DEL (0x7f) and every byte at or above 0x80 fail, so a
    // secret or content type with non-ASCII bytes is refused.
    if (c != 0x09 && (c < 0x20 || c > 0x7e)) {
      return false;
    }
  }
  return true;
}

// Equal texts; the time taken depends on the length only.
bool constant_time_equal(std::string_view a, std::string_view b) {
  // Differing sizes return false without touching the bytes, so CRYPTO_memcmp only ever runs over
  // equal lengths and never reads past either view.
  return a.size() == b.size() &&
         CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_token(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (unsigned char c : text) {
    // The cast to unsigned char keeps std::isalnum defined for bytes above 0x7f; any byte that is
    // neither alphanumeric nor one of the listed symbols ends the token.
    if (!std::isalnum(c) &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) ==
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Only leading and trailing spaces and tabs go; whitespace inside the text is kept.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// "application/json" or "application/{anything}+json", parameters allowed.
bool is_json_content_type(const http::fields &headers) {
  auto it = headers.find(http::field::content_type);
  if (it == headers.end()) {
    return false;
  }
  const std::string_view value(it->value().data(), it->value().size());
  if (!is_visible_ascii(value)) {
    return false;
  }
  // The media type is everything before the first ';'. For example "Application/Vnd.api+JSON ;
  // charset=utf-8" gives type "application" and subtype "vnd.api+json" once lowered, which ends in
  // "+json" and passes.
  const std::string_view essence = trim_ows(value.substr(0, value.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) {
    return false;
  }
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || lower(type) != "application") {
    return false;
  }
  const std::string sub = lower(subtype);
  // The size check above 5 refuses a bare "+json" subtype, which has no name before the suffix.
  return sub == "json" ||
         (sub.size() > 5 && sub.compare(sub.size() - 5, 5, "+json") == 0);
}

// find_route scans these in order and the first exact path match wins; the last field is the Allow
// value sent with a 405.
constexpr RouteEntry kRoutes[] = {
    {http::verb::post, "/askuser", Route::AskUser, "POST"},
    {http::verb::post, "/missivo/query", Route::MissivoQuery, "POST"},
    {http::verb::post, "/mcp/execute", Route::McpExecute, "POST"},
    {http::verb::get, "/mcp/tools", Route::McpTools, "GET"},
};

} // namespace

// Replies built here carry no Allow value; only the 405 in refuse_head sets one.
BridgeReply text_reply(http::status status, std::string text) {
  return BridgeReply{status, kTextPlain, std::move(text), nullptr};
}

BridgeReply json_reply(const util::Json &value) {
  return BridgeReply{http::status::ok, kBridgeApplicationJson,
                     util::dump_json(value), nullptr};
}

BridgeReply json_reply(const util::OrderedJson &value) {
  return BridgeReply{http::status::ok, kBridgeApplicationJson,
                     util::dump_json(value), nullptr};
}

BridgeReply unauthorized_reply() {
  return text_reply(http::status::unauthorized, "Unauthorized");
}

BridgeReply too_large_reply() {
  return text_reply(http::status::payload_too_large,
                    "Failed to buffer the request body: length limit exceeded");
}

BridgeReply too_many_values_reply() {
  return text_reply(
      http::status::payload_too_large,
      fmt::format("Failed to read the request body: it holds more than {} "
                  "JSON values",
                  kBridgeBodyValueLimit));
}

BridgeReply budget_full_reply(const std::string &why) {
  return text_reply(http::status::service_unavailable,
                    "Failed to read the request body: " + why);
}

std::string parse_error_of(const util::JsonBuild &built) {
  constexpr std::string_view kHead = "invalid JSON: ";
  std::string_view why = built.error;
  // The prefix is stripped only when the error starts with it; any other error text is returned
  // whole.
  if (why.substr(0, kHead.size()) == kHead) {
    why.remove_prefix(kHead.size());
  }
  return std::string(why);
}

BodyFootprint measure_body(std::string_view body) {
  // Counting stops past kBridgeBodyValueLimit, so measuring a huge body stays bounded.
  const util::JsonFootprint counted =
      util::measure_json(body, kBridgeBodyValueLimit);
  return BodyFootprint{counted.values, counted.text_bytes};
}

const RouteEntry *find_route(std::string_view target) {
  // The match is exact and case-sensitive on the part before '?', so "/mcp/tools?x=1" finds the
  // tools route but "/mcp/tools/" and "/MCP/tools" find none.
  const std::string_view path = target.substr(0, target.find('?'));
  for (const RouteEntry &entry : kRoutes) {
    if (entry.path == path) {
      return &entry;
    }
  }
  return nullptr;
}

std::optional<BridgeReply> refuse_head(const BridgeRequestParser &parser,
                                       const RouteEntry *route,
                                       bool has_secret) {
  const auto &request = parser.get();
  if (!route) {
    // An unknown path gets 404 with no content type and an empty body.
    return BridgeReply{http::status::not_found, "", "", nullptr};
  }
  if (request.method() != route->method) {
    return BridgeReply{http::status::method_not_allowed, "", "", route->allow};
  }
  // The tools route has no body, so its secret is checked here on the head and its content type
  // and length are not; the other routes check the secret only after the body is read, in
  // accept_body.
  if (route->route == Route::McpTools) {
    if (!has_secret) {
      return unauthorized_reply();
    }
    return std::nullopt;
  }
  if (!is_json_content_type(request)) {
    return text_reply(http::status::unsupported_media_type,
                      "Expected request with `Content-Type: application/json`");
  }
  // Only a declared Content-Length is checked here; a body without one is held to kBridgeBodyLimit
  // by the parser's body limit once the route is known.
  if (auto length = parser.content_length();
      length && *length > kBridgeBodyLimit) {
    return too_large_reply();
  }
  return std::nullopt;
}

std::optional<BridgeReply> bad_head_reply(const error_code &ec) {
  // Errors outside Beast's HTTP category (socket errors, for one) and a stream that ended or broke
  // off get no answer; the category is taken from a known HTTP error code.
  if (ec.category() !=
          http::make_error_code(http::error::bad_method).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  return BridgeReply{ec == http::error::header_limit
                         ? http::status::request_header_fields_too_large
                         : http::status::bad_request,
                     "", "", nullptr};
}

void limit_head(BridgeRequestParser &parser) {
  parser.header_limit(kHeaderLimit);
  // The body limit applies once the route is known (an empty optional here
  // would compare as smaller than every length).
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

bool expects_continue(const http::fields &headers) {
  // Only the first Expect field counts, compared whole and case-insensitively, so "100-Continue"
  // matches but "100-continue, x" does not.
  auto expect = headers.find(http::field::expect);
  return expect != headers.end() &&
         lower(std::string_view(expect->value().data(),
                                expect->value().size())) == "100-continue";
}

bool verify_bridge_secret(const McpBridgeState &state,
                          const boost::beast::http::fields &headers) {
  // One pass over the fields in the order received: the first of the
  // bridge's own name wins, else the first of the other one.
  const beast::string_view kBridgeName = "x-mcp-bridge-secret";
  const beast::string_view kAskUserName = "x-ask-user-secret";
  const http::fields::value_type *found = nullptr;
  for (const auto &field : headers) {
    const beast::string_view name = field.name_string();
    // The size test skips the case-insensitive compare for every name of another length.
    if (name.size() == kBridgeName.size() &&
        beast::iequals(name, kBridgeName)) {
      found = &field;
      break;
    }
    // The !found test keeps the first x-ask-user-secret field; the loop goes on, and a later
    // x-mcp-bridge-secret still replaces it.
    if (!found && name.size() == kAskUserName.size() &&
        beast::iequals(name, kAskUserName)) {
      found = &field;
    }
  }
  if (!found) {
    return false;
  }
  const std::string_view value(found->value().data(), found->value().size());
  // A value with control or non-ASCII bytes is refused before the comparison.
  return is_visible_ascii(value) && constant_time_equal(value, state.secret);
}

// --- a request on bytes ---

int bridge_request_status(std::string_view bytes, std::string_view secret) {
  McpBridgeState state;
  state.secret = std::string(secret);
  BridgeRequestParser parser;
  limit_head(parser);
  // With eager off, put stops once the head is parsed, so the head checks run before any body byte
  // is taken.
  parser.eager(false);
  error_code ec;
  // Feeds the bytes not yet taken; when they are used up, or too few to go
  // on with, the connection ends.
  auto feed = [&] {
    std::size_t taken = 0;
    if (!bytes.empty()) {
      taken = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(taken);
    }
    // Some bytes taken with need_more means progress, so the error is cleared and the loop feeds
    // again.
    if (taken > 0 && ec == http::error::need_more) {
      ec = {};
    } else if (taken == 0 && (!ec || ec == http::error::need_more)) {
      ec = http::error::end_of_stream;
      if (parser.got_some()) {
        ec = {};
        parser.put_eof(ec);
        if (!ec && !parser.is_done()) {
          ec = http::error::partial_message;
        }
      }
    }
  };
  // Each pass feeds what is left; need_more alone lets the loop go on.
  while (!parser.is_header_done()) {
    feed();
    if (ec && ec != http::error::need_more) {
      auto reply = bad_head_reply(ec);
      return reply ? static_cast<int>(reply->status) : 0;
    }
  }
  const RouteEntry *route = find_route(std::string_view(
      parser.get().target().data(), parser.get().target().size()));
  // The secret is verified for every route here, but refuse_head uses it only for the tools route.
  if (auto refusal = refuse_head(parser, route,
                                 verify_bridge_secret(state, parser.get()))) {
    return static_cast<int>(refusal->status);
  }
  // The tools route has no body to read, so a head that passed is answered 200.
  if (route->route == Route::McpTools) {
    return static_cast<int>(http::status::ok);
  }
  // The body limit set to its maximum by limit_head is lowered only now; a body past it makes put
  // fail with body_limit, answered 413.
  parser.body_limit(kBridgeBodyLimit);
  parser.eager(true);
  while (!parser.is_done()) {
    feed();
    if (ec == http::error::body_limit) {
      return static_cast<int>(http::status::payload_too_large);
    }
    if (ec && ec != http::error::need_more) {
      return 0; // the body ends early or does not read: closed unanswered
    }
  }
  const auto &request = parser.get();
  // body_refusal builds the record and checks the secret; an empty result means the request would
  // be served, so 200.
  const std::optional<BridgeReply> refusal =
      body_refusal(request, route->route, state);
  return static_cast<int>(refusal ? refusal->status : http::status::ok);
}

} // namespace ombrel
