/*
 * Builds the access-control tables from constant manifest data and checks plugin invokes against
 * them. build_acl_tables turns each PlainManifest and the "fs" data into a PermissionManifest and
 * checks that every set resolves. It then expands the granted permissions into allowed and denied
 * (manifest key, command) pairs. Each pair becomes a GrantTable entry named
 * "{kPluginPrefix}{plugin}|{command}", holding one grant whose webview pattern "*" matches any
 * label. check_invoke sends plugin names to check_plugin_invoke, which refuses a denied name or
 * one with no matching allowed grant, and then requires the plugin and command in the
 * PluginRegistry; other names go to check_invoke_origin.
 */
#include "context/acl.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fnmatch.h>

#include "context/app_origin.hpp"

namespace context {

namespace {

// A manifest whose permissions follow the plain rule: each command C yields
// "allow-{N}" and "deny-{N}", N being C with "_" written as "-".
struct PlainManifest {
  // The manifest's key; granted identifiers and set members name it before their last colon.
  std::string_view key;
  std::string_view commands;    // separated by blanks
  std::string_view default_set; // separated by blanks
};

// clang-format off
constexpr std::array<PlainManifest, 20> kPlainManifests{{
    {"autostart",
     "disable enable is_enabled",
     "allow-enable allow-disable allow-is-enabled"},
    {"core",
     "",
     "core:path:default core:event:default core:window:default "
     "core:webview:default core:app:default core:image:default "
     "core:resources:default core:menu:default core:tray:default"},
    {"core:app",
     "app_hide app_show bundle_type default_window_icon "
     "fetch_data_store_identifiers identifier name "
     "register_listener remove_data_store remove_listener "
     "set_app_theme set_dock_visibility version shell_version",
     "allow-version allow-name allow-shell-version "
     "allow-identifier allow-bundle-type allow-register-listener "
     "allow-remove-listener"},
    {"core:event",
     "emit emit_to listen unlisten",
     "allow-listen allow-unlisten allow-emit allow-emit-to"},
    {"core:image",
     "from_bytes from_path new rgba size",
     "allow-new allow-from-bytes allow-from-path allow-rgba "
     "allow-size"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled "
     "items new popup prepend remove remove_at set_accelerator "
     "set_as_app_menu set_as_help_menu_for_nsapp "
     "set_as_window_menu set_as_windows_menu_for_nsapp "
     "set_checked set_enabled set_icon set_text text",
     "allow-new allow-append allow-prepend allow-insert "
     "allow-remove allow-remove-at allow-items allow-get "
     "allow-popup allow-create-default allow-set-as-app-menu "
     "allow-set-as-window-menu allow-text allow-set-text "
     "allow-is-enabled allow-set-enabled allow-set-accelerator "
     "allow-set-as-windows-menu-for-nsapp "
     "allow-set-as-help-menu-for-nsapp allow-is-checked "
     "allow-set-checked allow-set-icon"},
    {"core:path",
     "basename dirname extname is_absolute join normalize resolve "
     "resolve_directory",
     "allow-resolve-directory allow-resolve allow-normalize "
     "allow-join allow-dirname allow-extname allow-basename "
     "allow-is-absolute"},
    {"core:resources",
     "close",
     "allow-close"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template "
     "set_menu set_show_menu_on_left_click set_temp_dir_path "
     "set_title set_tooltip set_visible",
     "allow-new allow-get-by-id allow-remove-by-id allow-set-icon "
     "allow-set-menu allow-set-tooltip allow-set-title "
     "allow-set-visible allow-set-temp-dir-path "
     "allow-set-icon-as-template "
     "allow-set-show-menu-on-left-click"},
    {"core:webview",
     "clear_all_browsing_data create_webview "
     "create_webview_window get_all_webviews "
     "internal_toggle_devtools print reparent "
     "set_webview_auto_resize set_webview_background_color "
     "set_webview_focus set_webview_position set_webview_size "
     "set_webview_zoom webview_close webview_hide "
     "webview_position webview_show webview_size",
     "allow-get-all-webviews allow-webview-position "
     "allow-webview-size allow-internal-toggle-devtools"},
    {"core:window",
     "available_monitors center close create current_monitor "
     "cursor_position destroy get_all_windows hide inner_position "
     "inner_size internal_toggle_maximize is_always_on_top "
     "is_closable is_decorated is_enabled is_focused "
     "is_fullscreen is_maximizable is_maximized is_minimizable "
     "is_minimized is_resizable is_visible maximize minimize "
     "monitor_from_point outer_position outer_size "
     "primary_monitor request_user_attention scale_factor "
     "set_always_on_bottom set_always_on_top set_background_color "
     "set_badge_count set_badge_label set_closable "
     "set_content_protected set_cursor_grab set_cursor_icon "
     "set_cursor_position set_cursor_visible set_decorations "
     "set_effects set_enabled set_focus set_focusable "
     "set_fullscreen set_icon set_ignore_cursor_events "
     "set_max_size set_maximizable set_min_size set_minimizable "
     "set_overlay_icon set_position set_progress_bar "
     "set_resizable set_shadow set_simple_fullscreen set_size "
     "set_size_constraints set_skip_taskbar set_theme set_title "
     "set_title_bar_style set_visible_on_all_workspaces show "
     "start_dragging start_resize_dragging theme title "
     "toggle_maximize unmaximize unminimize",
     "allow-get-all-windows allow-scale-factor "
     "allow-inner-position allow-outer-position allow-inner-size "
     "allow-outer-size allow-is-fullscreen allow-is-minimized "
     "allow-is-maximized allow-is-focused allow-is-decorated "
     "allow-is-resizable allow-is-maximizable "
     "allow-is-minimizable allow-is-closable allow-is-visible "
     "allow-is-enabled allow-title allow-current-monitor "
     "allow-primary-monitor allow-monitor-from-point "
     "allow-available-monitors allow-cursor-position allow-theme "
     "allow-is-always-on-top allow-internal-toggle-maximize"},
    {"deep-link",
     "get_current is_registered register unregister",
     "allow-get-current"},
    {"log",
     "log",
     "allow-log"},
    {"notification",
     "batch cancel check_permissions create_channel "
     "delete_channel get_active get_pending is_permission_granted "
     "list_channels notify permission_state register_action_types "
     "register_listener remove_active request_permission show",
     "allow-is-permission-granted allow-request-permission "
     "allow-notify allow-register-action-types "
     "allow-register-listener allow-cancel allow-get-pending "
     "allow-remove-active allow-get-active "
     "allow-check-permissions allow-show allow-batch "
     "allow-list-channels allow-delete-channel "
     "allow-create-channel allow-permission-state"},
    {"os",
     "arch exe_extension family hostname locale os_type platform "
     "version",
     "allow-arch allow-exe-extension allow-family allow-locale "
     "allow-os-type allow-platform allow-version"},
    {"process",
     "exit restart",
     "allow-exit allow-restart"},
    {"shell",
     "execute kill open spawn stdin_write",
     "allow-open"},
    {"sql",
     "close execute load select",
     "allow-close allow-load allow-select"},
    {"updater",
     "check download download_and_install install",
     "allow-check allow-download allow-install "
     "allow-download-and-install"},
    {"window-state",
     "filename restore_state save_window_state",
     "allow-filename allow-restore-state allow-save-window-state"},
}};
// clang-format on

// The "fs" manifest.
constexpr std::string_view kFsCommands =
    "copy_file create exists fstat ftruncate lstat mkdir open read read_dir "
    "read_file read_text_file read_text_file_lines read_text_file_lines_next "
    "remove rename seek size start_accessing_security_scoped_resource stat "
    "stop_accessing_security_scoped_resource truncate unwatch watch write "
    "write_file write_text_file";

// Allow permissions of "fs" that allow more than their own command.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2>
    kFsWiderAllows{{
        {"read_text_file_lines",
         "read_text_file_lines read_text_file_lines_next"},
        {"write_file", "write_file open write"},
    }};

// The "fs" group permissions: each identifier with the commands it allows. Some members are scope
// permission identifiers such as "scope-app-index", which desktop_plugin_registry later strips
// from the command set.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11>
    kFsGroups{{
        {"read-all", "read_dir read_file read open read_text_file "
                     "read_text_file_lines read_text_file_lines_next seek "
                     "stat lstat fstat exists watch unwatch"},
        {"read-dirs", "read_dir stat lstat fstat exists"},
        {"read-files", "read_file read open read_text_file "
                       "read_text_file_lines read_text_file_lines_next seek "
                       "stat lstat fstat exists"},
        {"read-meta", "read_dir stat lstat fstat exists size"},
        {"write-all", "mkdir create copy_file remove rename truncate ftruncate "
                      "write write_file write_text_file"},
        {"write-files", "create copy_file remove rename truncate ftruncate "
                        "write write_file write_text_file"},
        {"create-app-specific-dirs", "mkdir scope-app-index"},
        {"read-app-specific-dirs-recursive",
         "read_dir read_file read_text_file read_text_file_lines "
         "read_text_file_lines_next exists scope-app-recursive"},
        {"scope", ""},
        {"deny-webview-data-linux", ""},
        {"deny-webview-data-windows", ""},
    }};

// Each folder yields three scope permissions and six permission sets in fs_manifest; its variable
// is "$" plus the name in upper case, except for "app".
constexpr std::string_view kFsFolders =
    "app appcache appconfig appdata applocaldata applog audio cache config "
    "data desktop document download exe font home localdata log picture "
    "public resource runtime temp template video";

// The folder variables that "app" stands for.
constexpr std::string_view kFsAppFolders =
    "$APPCONFIG $APPDATA $APPLOCALDATA $APPCACHE $APPLOG";

// "deny-default" is a set that fs_manifest adds at its end; it resolves to the two
// deny-webview-data permissions, which hold no commands.
constexpr std::string_view kFsDefaultSet =
    "create-app-specific-dirs read-app-specific-dirs-recursive deny-default";

// What the web UI is granted, as permission identifiers "{key}:{name}".
constexpr std::array<std::string_view, 9> kGrantedPermissions{{
    "core:event:default",
    "core:window:allow-is-fullscreen",
    "core:window:allow-start-dragging",
    "notification:allow-is-permission-granted",
    "notification:allow-notify",
    "notification:allow-request-permission",
    "process:default",
    "shell:default",
    "updater:default",
}};

// The plug-ins that the run function registers, then the core facilities.
constexpr std::array<std::string_view, 20> kDesktopPlugins{{
    "single-instance", "os",         "fs",           "shell",
    "notification",    "log",        "window-state", "deep-link",
    "process",         "sql",        "autostart",    "core:app",
    "core:event",      "core:image", "core:menu",    "core:path",
    "core:resources",  "core:tray",  "core:webview", "core:window",
}};

// Splits on spaces only, so runs of blanks and blanks at either end give no empty words: "a  b "
// gives {"a", "b"}, and an empty text, such as core's command list, gives an empty vector.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') {
      ++i;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') {
      ++j;
    }
    if (j > i) {
      out.emplace_back(text.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

// "read_text_file" becomes "read-text-file".
std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

PermissionSetEntry make_set(std::string identifier,
                            std::vector<std::string> members) {
  // The set's description is left empty.
  return PermissionSetEntry{std::move(identifier), "", std::move(members)};
}

void add_permission(PermissionManifest &manifest, PermissionEntry entry) {
  // The identifier is copied first: the key and the value are both moved into the map in one call,
  // and reading entry.identifier for the key could leave the stored entry's identifier moved out.
  // emplace keeps the first entry under a duplicate identifier.
  std::string id = entry.identifier;
  manifest.permissions.emplace(std::move(id), std::move(entry));
}

// The allow permission lists `allowed`, which may name more than the command, while the deny
// permission names only the command; "is_enabled" yields "allow-is-enabled" and "deny-is-enabled".
void add_command_pair(PermissionManifest &manifest, const std::string &command,
                      std::vector<std::string> allowed) {
  const std::string n = dashed(command);
  PermissionEntry allow;
  allow.identifier = "allow-" + n;
  allow.commands_allow = std::move(allowed);
  add_permission(manifest, std::move(allow));
  PermissionEntry deny;
  deny.identifier = "deny-" + n;
  deny.commands_deny = {command};
  add_permission(manifest, std::move(deny));
}

// The default set lists the manifest's named permissions, and each command allows only itself.
PermissionManifest plain_manifest(const PlainManifest &data) {
  PermissionManifest manifest;
  manifest.default_set = make_set("default", words(data.default_set));
  for (const std::string &command : words(data.commands)) {
    add_command_pair(manifest, command, {command});
  }
  return manifest;
}

// Changes ASCII letters only; other bytes are kept as they are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

PermissionManifest fs_manifest() {
  PermissionManifest manifest;
  manifest.default_set = make_set("default", words(kFsDefaultSet));
  for (const std::string &command : words(kFsCommands)) {
    std::vector<std::string> allowed{command};
    // The allow permission of "write_file" allows write_file, open and write; every other command
    // allows only itself.
    for (const auto &[own, wider] : kFsWiderAllows) {
      if (own == command) {
        allowed = words(wider);
      }
    }
    add_command_pair(manifest, command, std::move(allowed));
  }
  // Groups become permissions, not sets; "scope" and the two deny-webview-data groups have empty
  // lists and so allow no command.
  for (const auto &[id, commands] : kFsGroups) {
    PermissionEntry entry;
    entry.identifier = std::string(id);
    entry.commands_allow = words(commands);
    add_permission(manifest, std::move(entry));
  }
  for (const std::string &folder : words(kFsFolders)) {
    // "app" stands for five folder variables; "appdata" gives only "$APPDATA".
    const std::vector<std::string> variables =
        folder == "app" ? words(kFsAppFolders)
                        : std::vector<std::string>{"$" + upper(folder)};
    struct Scope {
      std::string suffix;
      std::vector<std::string_view> globs;
    };
    const Scope scopes[] = {
        {"", {"", "/*"}}, {"-index", {""}}, {"-recursive", {"", "/**"}}};
    for (const Scope &scope : scopes) {
      PermissionEntry entry;
      entry.identifier = "scope-" + folder + scope.suffix;
      std::vector<util::Json> allow;
      for (const std::string &variable : variables) {
        for (std::string_view glob : scope.globs) {
          allow.push_back(util::Json{{"path", variable + std::string(glob)}});
        }
      }
      entry.scope_allow = std::move(allow);
      add_permission(manifest, std::move(entry));
    }
    // Each spec names a group and a scope kind; "plain" picks the scope permission without a
    // suffix.
    const std::pair<std::string_view, std::string_view> sets[] = {
        {"-meta", "read-meta index"},
        {"-meta-recursive", "read-meta recursive"},
        {"-read", "read-all plain"},
        {"-read-recursive", "read-all recursive"},
        {"-write", "write-all plain"},
        {"-write-recursive", "write-all recursive"},
    };
    for (const auto &[suffix, spec] : sets) {
      const auto parts = words(spec);
      // For "data" and "-read-recursive", the set "allow-data-read-recursive" holds "read-all" and
      // "scope-data-recursive".
      const std::string scope = parts[1] == "plain"
                                    ? "scope-" + folder
                                    : "scope-" + folder + "-" + parts[1];
      std::string id = "allow-" + folder + std::string(suffix);
      // The set is stored under the same identifier that it carries.
      manifest.permission_sets.emplace(id, make_set(id, {parts[0], scope}));
    }
  }
  manifest.permission_sets.emplace(
      "deny-default", make_set("deny-default", {"deny-webview-data-linux",
                                                "deny-webview-data-windows"}));
  return manifest;
}

// "core:event" is reached as the plug-in "event".
std::string_view invoke_plugin_name(std::string_view key) {
  // Removes a leading "core:" so that the core facilities are reached by their short name; other
  // keys are unchanged.
  constexpr std::string_view kCore = "core:";
  return key.starts_with(kCore) ? key.substr(kCore.size()) : key;
}

// A grant for every webview: the pattern "*" matches any label; its context is CommandGrant's
// default.
util::Result<CommandGrant> local_grant() {
  auto any = LabelPattern::compile("*");
  if (!any) {
    return std::move(any).take_error();
  }
  CommandGrant grant;
  grant.webviews.push_back(std::move(*any));
  return grant;
}

// Collects the commands that a permission or set allows and denies, by
// manifest key; "{key}:default" members lead into other manifests.
util::Status
resolve_permission(const AclTables &tables, std::string_view id,
                   std::string_view key, int depth,
                   std::vector<std::pair<std::string, std::string>> &allowed,
                   std::vector<std::pair<std::string, std::string>> &denied) {
  // The depth limit ends cycles between sets: a set that names itself fails once the depth reaches
  // 9.
  if (depth > 8) {
    return util::err(fmt::format("permission {} nests too deeply", id));
  }
  auto manifest = tables.manifests.find(std::string(key));
  if (manifest == tables.manifests.end()) {
    return util::err(fmt::format("no permission manifest {}", key));
  }
  const PermissionManifest &m = manifest->second;
  const PermissionSetEntry *set = nullptr;
  // "default" always means the manifest's default set; any other identifier is tried as a named
  // set first, then as a permission.
  if (id == "default") {
    set = &m.default_set;
  } else if (auto s = m.permission_sets.find(std::string(id));
             s != m.permission_sets.end()) {
    set = &s->second;
  }
  if (set != nullptr) {
    for (const std::string &member : set->permissions) {
      // The member is split at its last colon: "core:window:default" names "default" in manifest
      // "core:window", and a member without a colon stays in the current manifest.
      const std::size_t colon = member.rfind(':');
      util::Status status =
          colon == std::string::npos
              ? resolve_permission(tables, member, key, depth + 1, allowed,
                                   denied)
              : resolve_permission(tables, member.substr(colon + 1),
                                   member.substr(0, colon), depth + 1, allowed,
                                   denied);
      if (!status) {
        return status;
      }
    }
    return {};
  }
  auto permission = m.permissions.find(std::string(id));
  if (permission == m.permissions.end()) {
    return util::err(fmt::format("no permission {}:{}", key, id));
  }
  // Commands are tagged with the manifest key, which fill later turns into the plugin part of the
  // invoke name.
  for (const std::string &command : permission->second.commands_allow) {
    allowed.emplace_back(std::string(key), command);
  }
  for (const std::string &command : permission->second.commands_deny) {
    denied.emplace_back(std::string(key), command);
  }
  return {};
}

bool grant_matches(const CommandGrant &grant, const InvokeCaller &caller) {
  // A Local grant needs a page of the app's origin; any other grant matches the whole page URL
  // against its pattern with flags 0, so "*" also crosses "/".
  const bool context_ok =
      grant.context.kind == ExecutionContext::Kind::Local
          ? is_app_origin(caller.page_url)
          : ::fnmatch(grant.context.url_pattern.c_str(),
                      std::string(caller.page_url).c_str(), 0) == 0;
  if (!context_ok) {
    return false;
  }
  // One matching webview or window pattern is enough; a grant with no patterns matches nothing.
  for (const LabelPattern &p : grant.webviews) {
    if (p.matches(caller.webview_label)) {
      return true;
    }
  }
  for (const LabelPattern &p : grant.windows) {
    if (p.matches(caller.window_label)) {
      return true;
    }
  }
  return false;
}

bool any_grant_matches(const GrantTable &table, std::string_view name,
                       const InvokeCaller &caller) {
  auto it = table.find(name);
  if (it == table.end()) {
    return false;
  }
  return std::any_of(
      it->second.begin(), it->second.end(),
      [&](const CommandGrant &g) { return grant_matches(g, caller); });
}

} // namespace

util::Result<LabelPattern> LabelPattern::compile(std::string pattern) {
  // A "[" must be closed; fnmatch would otherwise take it as a plain letter.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A backslash escapes the next character, so an escaped "[" opens no bracket.
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '[') {
      std::size_t j = i + 1;
      // A leading "!" or "^" negates the bracket, and a "]" right after the opening or the
      // negation is a member, not the close: "[]a]" closes at its last character.
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        ++j;
      }
      if (j < pattern.size() && pattern[j] == ']') {
        ++j;
      }
      while (j < pattern.size() && pattern[j] != ']') {
        ++j;
      }
      if (j >= pattern.size()) {
        return util::err(fmt::format("unclosed [ in pattern {}", pattern));
      }
      i = j;
    }
  }
  return LabelPattern(std::move(pattern));
}

bool LabelPattern::matches(std::string_view label) const {
  // Flags 0: no special handling of "/", leading dots or escapes beyond fnmatch's defaults.
  return ::fnmatch(text_.c_str(), std::string(label).c_str(), 0) == 0;
}

util::Result<AclTables> build_acl_tables() {
  AclTables tables;
  for (const PlainManifest &data : kPlainManifests) {
    tables.manifests.emplace(std::string(data.key), plain_manifest(data));
  }
  tables.manifests.emplace("fs", fs_manifest());

  // Every member of every set must name something that exists.
  for (const auto &[key, manifest] : tables.manifests) {
    std::vector<std::pair<std::string, std::string>> ignored_allow;
    std::vector<std::pair<std::string, std::string>> ignored_deny;
    // The default set is checked first, then each named set; once one fails, the rest are skipped
    // and that error is returned.
    util::Status status = resolve_permission(tables, "default", key, 0,
                                             ignored_allow, ignored_deny);
    for (const auto &[id, set] : manifest.permission_sets) {
      if (status) {
        status =
            resolve_permission(tables, id, key, 0, ignored_allow, ignored_deny);
      }
    }
    if (!status) {
      return std::move(status).take_error();
    }
  }

  std::vector<std::pair<std::string, std::string>> allowed;
  std::vector<std::pair<std::string, std::string>> denied;
  for (std::string_view granted : kGrantedPermissions) {
    // Each identifier is split at its last colon: "core:window:allow-is-fullscreen" resolves
    // "allow-is-fullscreen" in "core:window".
    const std::size_t colon = granted.rfind(':');
    util::Status status =
        resolve_permission(tables, granted.substr(colon + 1),
                           granted.substr(0, colon), 0, allowed, denied);
    if (!status) {
      return std::move(status).take_error();
    }
  }
  auto fill =
      [](GrantTable &table,
         const std::vector<std::pair<std::string, std::string>> &commands)
      -> util::Status {
    for (const auto &[key, command] : commands) {
      // "core:event" and "listen" give kPluginPrefix followed by "event|listen".
      const std::string name = fmt::format("{}{}|{}", kPluginPrefix,
                                           invoke_plugin_name(key), command);
      // A pair reached through more than one granted permission still gets only one grant.
      if (table.count(name) != 0) {
        continue;
      }
      auto grant = local_grant();
      if (!grant) {
        return std::move(grant).take_error();
      }
      table[name].push_back(std::move(*grant));
    }
    return {};
  };
  if (auto s = fill(tables.allowed_commands, allowed); !s) {
    return std::move(s).take_error();
  }
  // A command may land in both tables; check_plugin_invoke lets the denied table win.
  if (auto s = fill(tables.denied_commands, denied); !s) {
    return std::move(s).take_error();
  }
  return tables;
}

PluginRegistry desktop_plugin_registry(const AclTables &tables) {
  PluginRegistry registry;
  for (std::string_view key : kDesktopPlugins) {
    // operator[] creates the plugin's entry before the manifest lookup, so a key with no manifest,
    // such as "single-instance", is registered with no commands.
    auto &commands = registry[std::string(invoke_plugin_name(key))];
    auto manifest = tables.manifests.find(std::string(key));
    if (manifest == tables.manifests.end()) {
      continue;
    }
    for (const auto &[id, permission] : manifest->second.permissions) {
      for (const std::string &c : permission.commands_allow) {
        commands.insert(c);
      }
      for (const std::string &c : permission.commands_deny) {
        commands.insert(c);
      }
    }
  }
  // "fs" lists scope permissions among its commands; they are no commands.
  auto &fs = registry["fs"];
  // Removes the "scope-" identifiers that the fs group permissions list among their commands.
  std::erase_if(fs,
                [](const std::string &c) { return c.starts_with("scope-"); });
  return registry;
}

// A fixed registry of two plugins and their commands, independent of the tables.
PluginRegistry portable_plugin_registry() {
  return {
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"process", {"exit"}},
  };
}

std::optional<std::string> check_plugin_invoke(const AclTables &tables,
                                               const PluginRegistry &plugins,
                                               std::string_view invoke_name,
                                               const InvokeCaller &caller) {
  // The same text answers a name without the plugin prefix and one the grants refuse.
  const std::string not_allowed =
      fmt::format("Command {} not allowed by ACL", invoke_name);
  if (!invoke_name.starts_with(kPluginPrefix)) {
    return not_allowed;
  }
  // The denied table is checked first, so a name that is both denied and allowed is refused.
  if (any_grant_matches(tables.denied_commands, invoke_name, caller) ||
      !any_grant_matches(tables.allowed_commands, invoke_name, caller)) {
    return not_allowed;
  }
  const std::string_view rest = invoke_name.substr(kPluginPrefix.size());
  // The name is split at its first "|": "event|listen" gives plugin "event" and command "listen";
  // without a "|" the command is empty, which the word lists used here never produce.
  const std::size_t bar = rest.find('|');
  const std::string_view plugin = rest.substr(0, bar);
  const std::string_view command =
      bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  auto found = plugins.find(plugin);
  if (found == plugins.end()) {
    return fmt::format("plugin {} not found", plugin);
  }
  if (found->second.find(command) == found->second.end()) {
    return fmt::format("Command {} not found", command);
  }
  return std::nullopt;
}

std::optional<std::string> check_invoke(const AclTables &tables,
                                        const PluginRegistry &plugins,
                                        std::string_view invoke_name,
                                        const InvokeCaller &caller) {
  if (invoke_name.starts_with(kPluginPrefix)) {
    return check_plugin_invoke(tables, plugins, invoke_name, caller);
  }
  // Names without the plugin prefix are judged only by the page URL, through check_invoke_origin.
  return check_invoke_origin(invoke_name, caller.page_url);
}

} // namespace context
