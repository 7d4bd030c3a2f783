// The permission tables that gate the shell's plug-in commands, and the check
// that every invoke passes before it reaches a plug-in or the dispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace context {

// A glob pattern over labels ("*", "?", "[...]").
class LabelPattern {
public:
  static util::Result<LabelPattern> compile(std::string pattern);
  bool matches(std::string_view label) const;
  const std::string &text() const { return text_; }

private:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct ExecutionContext {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url_pattern; // Remote only: a glob over the page URL
};

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::string> description;
  std::optional<std::vector<util::Json>> scope_allow;
  std::optional<std::vector<util::Json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionSetEntry {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions; // "{key}:default" names another set
};

struct PermissionManifest {
  PermissionSetEntry default_set;
  std::optional<util::Json> global_scope_schema;
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, PermissionSetEntry> permission_sets;
};

struct CommandGrant {
  ExecutionContext context;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

using GrantTable =
    std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AclTables {
  std::map<std::string, PermissionManifest> manifests;
  GrantTable allowed_commands; // by invoke name "plugin:<plug-in>|<command>"
  GrantTable denied_commands;
  std::map<std::uint64_t, util::Json> command_scopes;
  std::map<std::string, util::Json> global_scopes;
};

// Expands the manifests of the shell's plug-ins and resolves the permissions
// granted to the web UI into the command tables. Fails only when its own
// data is inconsistent.
util::Result<AclTables> build_acl_tables();

// The plug-ins a shell has registered, by invoke name ("event", "process"),
// each with the commands it answers.
using PluginRegistry =
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// Every plug-in of the desktop shell (those the run function registers and
// the core facilities) with the commands of its manifest.
PluginRegistry desktop_plugin_registry(const AclTables &tables);

// The plug-in commands answered by plugin_commands.hpp on every backend.
PluginRegistry portable_plugin_registry();

// Who calls.
struct InvokeCaller {
  std::string_view webview_label;
  std::string_view window_label;
  std::string_view page_url;
};

inline constexpr std::string_view kPluginPrefix = "plugin:";

// The check of a "plugin:<plug-in>|<command>" invoke: nothing when the call
// may go to the plug-in, else the rejection text ("Command {} not allowed by
// ACL", "plugin {} not found", "Command {} not found").
std::optional<std::string> check_plugin_invoke(const AclTables &tables,
                                               const PluginRegistry &plugins,
                                               std::string_view invoke_name,
                                               const InvokeCaller &caller);

// The check of every invoke: plug-in commands against the tables, the
// application's own commands against the application's origin.
std::optional<std::string> check_invoke(const AclTables &tables,
                                        const PluginRegistry &plugins,
                                        std::string_view invoke_name,
                                        const InvokeCaller &caller);

} // namespace context
