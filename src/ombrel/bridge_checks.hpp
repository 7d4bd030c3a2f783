// The checks a bridge request passes before its handler runs, in the
// server's order: the head (route, method, content type, declared length),
// then the body read into its record, then the secret. Each refusal comes
// with its answer.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ombrel/mcp_bridge.hpp"
#include "util/json.hpp"
#include "util/json_budget.hpp"
#include "util/result.hpp"

namespace ombrel {

inline constexpr const char *kBridgeApplicationJson = "application/json";

using BridgeRequestParser =
    boost::beast::http::request_parser<boost::beast::http::string_body>;

// --- answers ---

struct BridgeReply {
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::string content_type; // none when empty
  std::string body;
  const char *allow = nullptr;
};

// Plain text, "text/plain; charset=utf-8".
BridgeReply text_reply(boost::beast::http::status status, std::string text);
// 200 with the value as JSON.
BridgeReply json_reply(const util::Json &value);
BridgeReply json_reply(const util::OrderedJson &value);
// 413: the body is larger than the limit.
BridgeReply too_large_reply();

// --- routes ---

enum class Route { AskUser, MissivoQuery, McpExecute, McpTools };

struct RouteEntry {
  boost::beast::http::verb method;
  std::string_view path;
  Route route;
  const char *allow;
};

// The entry of the target's path (the query left out); null when none.
const RouteEntry *find_route(std::string_view target);

// --- the head ---

// Sets the head's limit on a fresh parser.
void limit_head(BridgeRequestParser &parser);

// The checks made on the head alone, in this order: route, method, the
// secret of the tools route (`has_secret`: the head carries the right one),
// content type and declared length. The refusal, or none.
std::optional<BridgeReply> refuse_head(const BridgeRequestParser &parser,
                                       const RouteEntry *route,
                                       bool has_secret);

// The answer to a head that does not read: none (the connection closes)
// when the connection ended or failed, else 431 or 400.
std::optional<BridgeReply> bad_head_reply(const boost::system::error_code &ec);

// True when the head asks for "100 Continue" before the body.
bool expects_continue(const boost::beast::http::fields &headers);

// --- the body ---

// What the value of a JSON body holds once it is built, counted as a reader
// reads the text, without building it.
struct BodyFootprint {
  // Values, member names counted; counting stops at the first one past
  // kBridgeBodyValueLimit.
  std::size_t values = 0;
  // Bytes of the strings and member names, as read (escapes undone); a
  // long one in the whole pages it takes.
  std::size_t text_bytes = 0;

  bool too_many() const { return values > kBridgeBodyValueLimit; }
  // The bytes that the built value holds at most.
  std::size_t held_bytes() const {
    return values * kBridgeBytesPerValue + text_bytes;
  }
};

// The reader's own words of a body that is not JSON (those of
// util::parse_json).
std::string parse_error_of(const util::JsonBuild &built);

// The footprint of the body's value. Where the text stops being JSON the
// count stops too; what was counted up to there is kept.
BodyFootprint measure_body(std::string_view body);

// 413: the body holds more values than the reader builds.
BridgeReply too_many_values_reply();

// 503: the values read from outside the process hold what they may; the
// reader's words say how much this one would take.
BridgeReply budget_full_reply(const std::string &why);

// The body of a POST route read into its record, or the reader's answer. A
// body of more values than the reader builds, or one whose value would not
// fit what is left of the process's budget for values read from outside
// (util::build_json), is refused before any is built. `held_bytes`, when
// given, receives what the record's value holds at most; `charge`, when
// given, receives what is left of the built value once the record has
// taken its members, and with it the value's charge, which ends when it
// goes (keep it as long as the record).
template <class Record>
util::Result<Record> read_record(const std::string &body,
                                 std::optional<BridgeReply> &refusal,
                                 std::size_t *held_bytes = nullptr,
                                 util::OwnedJson *charge = nullptr) {
  util::JsonBuildLimits limits;
  limits.max_values = kBridgeBodyValueLimit;
  util::JsonBuild built =
      util::build_json(body, util::JsonBudget::process(), limits);
  if (built.failure == util::JsonBuild::Failure::TooLarge) {
    refusal = built.counted.past_limit ? too_many_values_reply()
                                       : budget_full_reply(built.error);
    return util::err("too large");
  }
  if (held_bytes) {
    *held_bytes = BodyFootprint{built.counted.values, built.counted.text_bytes}
                      .held_bytes();
  }
  if (!built.ok()) {
    refusal = text_reply(boost::beast::http::status::bad_request,
                         "Failed to parse the request body as JSON: " +
                             parse_error_of(built));
    return util::err(std::move(built.error));
  }
  auto record = Record::from_json(std::move(*built.value));
  if (!record) {
    refusal = text_reply(
        boost::beast::http::status::unprocessable_entity,
        "Failed to deserialize the JSON body into the target type: " +
            record.error());
  } else if (charge) {
    *charge = std::move(built.value);
  }
  return record;
}

// 401 "Unauthorized".
BridgeReply unauthorized_reply();

// The body read into its record, then the secret checked; the refusal
// otherwise. `held_bytes` and `charge` as for read_record.
template <class Record>
util::Result<Record> accept_body(
    const boost::beast::http::request<boost::beast::http::string_body> &request,
    const McpBridgeState &state, std::optional<BridgeReply> &refusal,
    std::size_t *held_bytes = nullptr, util::OwnedJson *charge = nullptr) {
  auto record =
      read_record<Record>(request.body(), refusal, held_bytes, charge);
  if (record && !verify_bridge_secret(state, request)) {
    refusal = unauthorized_reply();
    return util::err("unauthorized");
  }
  return record;
}

// What the body reader and the secret check of `route` answer a request
// with, its record left unbuilt past the check: the refusal, or nothing
// for a request that would be served (and for a route without a body).
inline std::optional<BridgeReply> body_refusal(
    const boost::beast::http::request<boost::beast::http::string_body> &request,
    Route route, const McpBridgeState &state) {
  std::optional<BridgeReply> refusal;
  switch (route) {
  case Route::AskUser:
    (void)accept_body<AskUserRequest>(request, state, refusal);
    break;
  case Route::MissivoQuery:
    (void)accept_body<MissivoQueryRequest>(request, state, refusal);
    break;
  case Route::McpExecute:
    (void)accept_body<McpExecuteRequest>(request, state, refusal);
    break;
  case Route::McpTools:
    break;
  }
  return refusal;
}

} // namespace ombrel
