/*
 * Checks the ACL tables produced by build_acl_tables and the invoke checks that read them. A
 * function-local static builds the tables once, and every test shares that instance. The first two
 * tests pin totals, per-manifest counts and selected permission entries. The third runs invoke
 * names and calling pages through check_invoke against a desktop and a portable plugin registry.
 * The last builds small AclTables by hand to show how label patterns, remote contexts and the
 * denied table decide check_plugin_invoke.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "context/acl.hpp"
#include "context/app_origin.hpp"

namespace {

using context::AclTables;

// The lambda-initialised local static runs the build only on first use, so every test receives a
// reference to the same object. A build failure is reported through EXPECT_TRUE with the builder's
// error text.
const AclTables &tables() {
  static const AclTables t = [] {
    auto built = context::build_acl_tables();
    EXPECT_TRUE(built.ok()) << built.error();
    return std::move(built).value();
  }();
  return t;
}

// Sums permissions and permission sets across every manifest while checking invariants that hold
// for each one. Each default set is named "default" with an empty description, and no manifest has
// a global scope schema. Each permission is stored under its own identifier, with no description,
// deny scope, platform list or version.
TEST(AclTables, TotalsAndTheAllowedCommands) {
  const AclTables &t = tables();
  std::size_t permissions = 0;
  std::size_t sets = 0;
  for (const auto &[key, m] : t.manifests) {
    permissions += m.permissions.size();
    sets += m.permission_sets.size();
    EXPECT_EQ(m.default_set.identifier, "default") << key;
    EXPECT_EQ(m.default_set.description, "") << key;
    EXPECT_FALSE(m.global_scope_schema.has_value()) << key;
    for (const auto &[id, p] : m.permissions) {
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description || p.scope_deny || p.platforms || p.version)
          << key << ":" << id;
    }
  }
  // The 21 manifests hold 558 permissions and 151 sets between them. Since fs alone holds all 151
  // sets, every other manifest has none.
  EXPECT_EQ(t.manifests.size(), 21u);
  EXPECT_EQ(permissions, 558u);
  EXPECT_EQ(sets, 151u);
  EXPECT_EQ(t.manifests.at("fs").permission_sets.size(), 151u);

  std::vector<std::string> allowed;
  // Every allowed command has exactly one grant. That grant uses a local context, has no window
  // patterns, has a single "*" webview pattern and has no scope id, so the command is granted to
  // any webview label under a local context.
  for (const auto &[name, grants] : t.allowed_commands) {
    allowed.push_back(name);
    ASSERT_EQ(grants.size(), 1u) << name;
    const context::CommandGrant &g = grants[0];
    EXPECT_EQ(g.context.kind, context::ExecutionContext::Kind::Local);
    EXPECT_TRUE(g.windows.empty());
    ASSERT_EQ(g.webviews.size(), 1u);
    EXPECT_EQ(g.webviews[0].text(), "*");
    EXPECT_FALSE(g.scope_id.has_value());
  }
  // The names are collected in the iteration order of allowed_commands and compared with this
  // sorted list, so the table must iterate in key order. A new allowed command belongs here at its
  // sorted position.
  const std::vector<std::string> expected = {
      "plugin:event|emit",
      "plugin:event|emit_to",
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:notification|is_permission_granted",
      "plugin:notification|notify",
      "plugin:notification|request_permission",
      "plugin:process|exit",
      "plugin:process|restart",
      "plugin:shell|open",
      "plugin:updater|check",
      "plugin:updater|download",
      "plugin:updater|download_and_install",
      "plugin:updater|install",
      "plugin:window|is_fullscreen",
      "plugin:window|start_dragging",
  };
  EXPECT_EQ(allowed, expected);
  // The build produces no deny entries, command scopes or global scopes, so the outcome of a check
  // depends on allowed_commands alone.
  EXPECT_TRUE(t.denied_commands.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_TRUE(t.global_scopes.empty());
}

// Pins each manifest's permission count and default-set size, then spot-checks individual fs
// entries.
TEST(AclTables, ManifestContents) {
  const AclTables &t = tables();
  struct Case {
    const char *key;
    std::size_t permissions;
    std::size_t default_members;
  };
  // Each row gives the manifest key, its permission count and its default-set member count. For
  // example, "core" has no permissions of its own but nine default members, the first of which is
  // "core:path:default".
  const Case cases[] = {
      {"autostart", 6, 3},
      {"core", 0, 9},
      {"core:app", 28, 7},
      {"core:event", 8, 4},
      {"core:image", 10, 5},
      {"core:menu", 44, 22},
      {"core:path", 16, 8},
      {"core:resources", 2, 1},
      {"core:tray", 22, 11},
      {"core:webview", 36, 4},
      {"core:window", 152, 26},
      {"deep-link", 8, 1},
      {"fs", 140, 3},
      {"log", 2, 1},
      {"notification", 32, 16},
      {"os", 16, 7},
      {"process", 4, 2},
      {"shell", 10, 1},
      {"sql", 8, 3},
      {"updater", 8, 4},
      {"window-state", 6, 3},
  };
  for (const Case &c : cases) {
    const auto &m = t.manifests.at(c.key);
    EXPECT_EQ(m.permissions.size(), c.permissions) << c.key;
    EXPECT_EQ(m.default_set.permissions.size(), c.default_members) << c.key;
  }

  using Strings = std::vector<std::string>;
  const auto &fs = t.manifests.at("fs");
  // Command lists keep their declared order rather than being sorted, as "write_file" coming
  // before "open" and "write" shows.
  EXPECT_EQ(fs.permissions.at("allow-read-text-file-lines").commands_allow,
            (Strings{"read_text_file_lines", "read_text_file_lines_next"}));
  EXPECT_EQ(fs.permissions.at("allow-write-file").commands_allow,
            (Strings{"write_file", "open", "write"}));
  EXPECT_EQ(fs.permissions.at("deny-write-file").commands_deny,
            (Strings{"write_file"}));
  // An allow list can carry a permission id ("scope-app-index") next to a command name; it is
  // stored as written.
  EXPECT_EQ(fs.permissions.at("create-app-specific-dirs").commands_allow,
            (Strings{"mkdir", "scope-app-index"}));
  const auto &scope = fs.permissions.at("scope");
  // The bare "scope" permission has neither commands nor an allow scope.
  EXPECT_TRUE(scope.commands_allow.empty() && !scope.scope_allow);

  struct ScopeCase {
    const char *id;
    std::vector<std::string> paths;
  };
  const ScopeCase scopes[] = {
      {"scope-home", {"$HOME", "$HOME/*"}},
      {"scope-template-index", {"$TEMPLATE"}},
      {"scope-appconfig-recursive", {"$APPCONFIG", "$APPCONFIG/**"}},
      {"scope-app-index",
       {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}},
      {"scope-app",
       {"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA",
        "$APPLOCALDATA/*", "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}},
  };
  for (const ScopeCase &c : scopes) {
    const auto &p = fs.permissions.at(c.id);
    ASSERT_TRUE(p.scope_allow.has_value()) << c.id;
    std::vector<std::string> paths;
    for (const auto &entry : *p.scope_allow) {
      EXPECT_EQ(entry.size(), 1u);
      paths.push_back(entry.at("path").get<std::string>());
    }
    EXPECT_EQ(paths, c.paths) << c.id;
  }
  // A permission set lists member ids in declared order, here pairing an operation permission with
  // a scope permission.
  EXPECT_EQ(fs.permission_sets.at("allow-video-write-recursive").permissions,
            (Strings{"write-all", "scope-video-recursive"}));
  EXPECT_EQ(fs.permission_sets.at("allow-home-read").permissions,
            (Strings{"read-all", "scope-home"}));
  EXPECT_EQ(fs.permission_sets.at("deny-default").permissions,
            (Strings{"deny-webview-data-linux", "deny-webview-data-windows"}));
  // The first default member of "core" carries another manifest's key as a prefix.
  EXPECT_EQ(t.manifests.at("core").default_set.permissions.front(),
            "core:path:default");
  EXPECT_EQ(t.manifests.at("core:event")
                .permissions.at("allow-emit-to")
                .commands_allow,
            (Strings{"emit_to"}));
}

// Each row sends one invoke name from one calling page through check_invoke with the chosen
// registry. A nullopt outcome means allowed; otherwise the exact error text is compared. An ACL
// refusal quotes the whole invoke name. A name the ACL allows can still fail at the registry:
// "plugin X not found" when the plugin is absent, or "Command restart not found" when the plugin
// lacks the command.
TEST(AclCheck, InvokeNameAndCallerGiveTheOutcome) {
  const AclTables &t = tables();
  const auto desktop = context::desktop_plugin_registry(t);
  const auto portable = context::portable_plugin_registry();
  const std::string app = "quorrin://localhost/index.html";
  const std::string uuid = "3f2b6a1e-9c4d-4e8f-a1b2-c3d4e5f60718";
  struct Case {
    std::string name;
    std::string page;
    const context::PluginRegistry *plugins;
    std::optional<std::string> outcome; // nothing = allowed
  };
  const Case cases[] = {
      {"plugin:window|start_dragging", app, &desktop, std::nullopt},
      {"plugin:window|start_dragging", "https://example.com/", &desktop,
       "Command plugin:window|start_dragging not allowed by ACL"},
      {"plugin:fs|read_file", app, &desktop,
       "Command plugin:fs|read_file not allowed by ACL"},
      {"plugin:window|close", app, &desktop,
       "Command plugin:window|close not allowed by ACL"},
      {"plugin:core:event|emit", app, &desktop,
       "Command plugin:core:event|emit not allowed by ACL"},
      {"plugin:event", app, &desktop,
       "Command plugin:event not allowed by ACL"},
      {"plugin:updater|check", app, &desktop, "plugin updater not found"},
      {"plugin:shell|open", app, &desktop, std::nullopt},
      {"plugin:event|emit", app, &portable, std::nullopt},
      {"plugin:event|emit", "quorrin://localhost.example.com/", &portable,
       "Command plugin:event|emit not allowed by ACL"},
      {"plugin:process|restart", app, &portable, "Command restart not found"},
      {"plugin:notification|notify", app, &portable,
       "plugin notification not found"},
      {"plugin:notification|notify", app, &desktop, std::nullopt},
      // Application commands: only from the application's own pages.
      {"cowork_start_session", app, &desktop, std::nullopt},
      {"cowork_start_session", "quorrin://localhost", &desktop, std::nullopt},
      {"store_get", "quorrin://localhost?x#y", &desktop, std::nullopt},
      {"store_get", "quorrin://localhost#/chats", &desktop, std::nullopt},
      {"no_such_command", app, &desktop, std::nullopt},
      {"store_get", "https://example.com/", &desktop,
       "Command store_get not allowed by ACL"},
      {"store_get", "quorrin://localhost@example.com/", &desktop,
       "Command store_get not allowed by ACL"},
      {"store_get", "quorrin://localhost:8080/", &desktop,
       "Command store_get not allowed by ACL"},
      {"store_get", "http://localhost/", &desktop,
       "Command store_get not allowed by ACL"},
      {"store_get", "QUORRIN://LOCALHOST/", &desktop,
       "Command store_get not allowed by ACL"},
      {"store_get", "", &desktop, "Command store_get not allowed by ACL"},
      {"store_get", "about:blank", &desktop,
       "Command store_get not allowed by ACL"},
  };
  // The webview and window labels are the same uuid in every row, so only the name, the page and
  // the registry vary.
  for (const Case &c : cases) {
    const context::InvokeCaller caller{uuid, uuid, c.page};
    EXPECT_EQ(context::check_invoke(t, *c.plugins, c.name, caller), c.outcome)
        << c.name << " from " << c.page;
  }
}

// A LabelPattern works like a glob: "*" matches any label, including the empty one, and a bracket
// class matches one character from a range. An unclosed bracket makes compile fail.
TEST(AclCheck, GrantsMatchLabelsAndRemoteContexts) {
  auto star = context::LabelPattern::compile("*");
  auto main = context::LabelPattern::compile("main-[0-9]");
  ASSERT_TRUE(star.ok() && main.ok());
  EXPECT_TRUE(star->matches(""));
  EXPECT_TRUE(star->matches("3f2b6a1e-9c4d"));
  EXPECT_TRUE(main->matches("main-4"));
  EXPECT_FALSE(main->matches("main-x"));
  EXPECT_FALSE(context::LabelPattern::compile("main-[0-9").ok());

  // A table of one window-label grant and one remote grant.
  AclTables t;
  context::CommandGrant by_window;
  by_window.windows.push_back(std::move(*main));
  // This grant leaves webviews empty and keeps the default context, which accepts the app page, so
  // only its window pattern decides the match.
  t.allowed_commands["plugin:process|exit"].push_back(std::move(by_window));
  context::CommandGrant remote;
  remote.context = {context::ExecutionContext::Kind::Remote,
                    "https://trusted.example/*"};
  remote.webviews.push_back(std::move(*star));
  // The remote grant matches only pages whose URL fits its pattern; the app's own page does not.
  t.allowed_commands["plugin:event|emit"].push_back(std::move(remote));
  const auto plugins = context::portable_plugin_registry();

  const std::string app = "quorrin://localhost/";
  // The pattern is matched against the second InvokeCaller field. {"other", "main-1"} passes, and
  // the same labels swapped fail.
  EXPECT_EQ(context::check_plugin_invoke(t, plugins, "plugin:process|exit",
                                         {"other", "main-1", app}),
            std::nullopt);
  EXPECT_NE(context::check_plugin_invoke(t, plugins, "plugin:process|exit",
                                         {"main-1", "other", app}),
            std::nullopt);
  EXPECT_EQ(
      context::check_plugin_invoke(t, plugins, "plugin:event|emit",
                                   {"w", "w", "https://trusted.example/page"}),
      std::nullopt);
  EXPECT_NE(context::check_plugin_invoke(t, plugins, "plugin:event|emit",
                                         {"w", "w", app}),
            std::nullopt);

  // The denied table wins over the allowed one.
  auto any = context::LabelPattern::compile("*");
  // The deny grant matches any webview label. It refuses a caller that the allow grant above
  // accepted, so the denied table is consulted with precedence.
  context::CommandGrant deny;
  deny.webviews.push_back(std::move(*any));
  t.denied_commands["plugin:process|exit"].push_back(std::move(deny));
  EXPECT_EQ(context::check_plugin_invoke(t, plugins, "plugin:process|exit",
                                         {"other", "main-1", app}),
            "Command plugin:process|exit not allowed by ACL");
}

} // namespace
