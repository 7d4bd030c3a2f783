// The application context: configuration, package identity, icons,
// permission tables and the embedded asset table, built once at start-up on
// a thread of its own and read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/acl.hpp"
#include "context/asset_table.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace context {

// A Semantic Versioning 2.0.0 version.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;   // without the "-"
  std::string build; // without the "+"

  // Strict: three decimal numbers without leading zeros, then an optional
  // pre-release and build metadata of dot-separated [0-9A-Za-z-]
  // identifiers (numeric pre-release identifiers without leading zeros).
  static util::Result<SemVer> parse(std::string_view text);

  // "major.minor.patch", then "-pre" and "+build" when present.
  std::string to_string() const;

  friend bool operator==(const SemVer &, const SemVer &) = default;
};

struct AppPackageInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view build_package_name;
};

// A window icon: raw RGBA rows, borrowed from static data.
struct WindowIconImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Plug-in configuration by plug-in name.
struct PluginsConfig {
  std::map<std::string, util::Json> entries;

  // The configuration of one plug-in, or nothing.
  std::optional<util::Json> get(std::string_view plugin) const;
};

struct BundleConfig {
  std::string macos_minimum_system_version;
};

struct ContextConfig {
  std::string product_name;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> icons;
  std::vector<util::Json> windows; // none: the setup hook opens the first
  PluginsConfig plugins;
  BundleConfig bundle;
};

struct Context {
  ContextConfig config;
  AppPackageInfo package_info;
  // There is no application icon and no tray icon of the configuration.
  WindowIconImage default_window_icon;
  AclTables acl;
  std::unique_ptr<const EmbeddedAssetTable> assets;
};

// The application's 32 x 32 icon.
WindowIconImage default_window_icon();

// Builds the whole record around the given table. A failure of its own data
// (which cannot happen with the data it carries) stops the process.
Context build_generated_context(EmbeddedAssetTable assets);

// The closure of the context-creation thread: the slot it fills and the table
// it builds around.
struct ContextSlot {
  std::optional<Context> context;
};

struct ContextCreationClosure {
  std::shared_ptr<ContextSlot> slot;
  EmbeddedAssetTable assets;
};

// The body of the context-creation thread.
void context_creation_thread_main(ContextCreationClosure closure);

inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

// Runs the body on a new thread with the given name and stack size and waits
// for it to end. Fails with the system's error text when no thread can be
// created.
util::Status run_joined_thread(const std::string &name, std::size_t stack_size,
                               std::function<void()> body);

// Builds the context on a thread with an 8 MiB stack and returns it. When the
// thread cannot be created the process stops with "unable to create thread
// with 8MiB stack: " and the system's error.
Context create_context_on_thread(EmbeddedAssetTable assets);

} // namespace context
