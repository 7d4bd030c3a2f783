// The bridge's request and answer records, read from and written to JSON.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace ombrel {

// --- request and answer records ---
// from_json yields the JSON reader's text on a mismatch, such as "missing
// field `behavior`" or "invalid type: integer `5`, expected a string". The
// request records take their value whole and move its members out.

// Body of POST "/askuser".
struct AskUserRequest {
  util::Json questions;
  static util::Result<AskUserRequest> from_json(util::Json value);
};

// The user's answer: argument of `resolve_ask_user` and the reply body.
struct AskUserResponse {
  std::string behavior;
  std::optional<std::map<std::string, std::string>> answers;
  static util::Result<AskUserResponse> from_json(const util::Json &value);
  // "behavior", then "answers" when present.
  util::OrderedJson to_json() const;
};

// Body of POST "/missivo/query".
struct MissivoQueryRequest {
  std::string selector;
  util::Json params; // null when absent
  static util::Result<MissivoQueryRequest> from_json(util::Json value);
};

// The web UI's answer: argument of `resolve_missivo_query` and the reply.
struct MissivoQueryResponse {
  bool success = false;
  std::optional<util::Json> data;
  std::optional<std::string> error;
  static util::Result<MissivoQueryResponse> from_json(const util::Json &value);
  // "success", then "data" and "error" when present.
  util::OrderedJson to_json() const;
};

// Body of POST "/mcp/execute".
struct McpExecuteRequest {
  std::optional<std::string> server_id;
  std::string tool_name;
  util::Json arguments;
  static util::Result<McpExecuteRequest> from_json(util::Json value);
};

} // namespace ombrel
