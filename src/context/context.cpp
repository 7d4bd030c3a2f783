/*
 * Assembles the application context from values fixed in this file: configuration, a deep-link
 * plug-in entry, and package identity with a strictly parsed version. It adds a window icon
 * computed at compile time, the permission tables and the given asset table. A failure of this
 * fixed data stops the process through util::fatal. create_context_on_thread runs the build on a
 * joined pthread with its own stack size, and the result comes back through a shared ContextSlot.
 */
#include "context/context.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <pthread.h>

#include <fmt/format.h>

#include "app_identity.hpp"
#include "util/fatal.hpp"

namespace context {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '-';
}

util::Result<std::uint64_t> parse_number(std::string_view part,
                                         std::string_view text) {
  // Leading zeros are refused first ("01" fails, "0" passes). from_chars then rejects signs,
  // trailing characters and values above 2^64 - 1. text only feeds the message.
  if (part.empty() || (part.size() > 1 && part.front() == '0')) {
    return util::err(fmt::format("invalid version number in {}", text));
  }
  std::uint64_t value = 0;
  const auto [end, ec] =
      std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) {
    return util::err(fmt::format("invalid version number in {}", text));
  }
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones without
// leading zeros when `numeric_rule` is set.
bool valid_identifiers(std::string_view part, bool numeric_rule) {
  if (part.empty()) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = part.find('.', start);
    const std::string_view id = part.substr(start, dot == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : dot - start);
    if (id.empty()) {
      return false;
    }
    bool numeric = true;
    for (char c : id) {
      if (!is_identifier_char(c)) {
        return false;
      }
      numeric = numeric && is_digit(c);
    }
    // With the rule, "rc.01" fails while "rc.0" and "0a" pass; build metadata is checked without
    // it.
    if (numeric_rule && numeric && id.size() > 1 && id.front() == '0') {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    start = dot + 1;
  }
}

constexpr std::uint32_t kIconSize = 32;

// A white ring with a tail on a teal rounded square.
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_icon() {
  // Starts zeroed, so skipped pixels stay fully transparent; the literal 32s in the loops must
  // follow kIconSize.
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Twice the distance from the pixel's centre to the icon's centre.
      const int dx = 2 * x + 1 - 32;
      const int dy = 2 * y + 1 - 32;
      const int d2 = dx * dx + dy * dy;
      // Rounded corners of radius 6.
      const int cx = x < 6 ? 6 - x : (x > 25 ? x - 25 : 0);
      const int cy = y < 6 ? 6 - y : (y > 25 ? y - 25 : 0);
      // Pixel (0, 0) has cx = cy = 6, giving 72 > 36, and is cut; (2, 2) gives 32 and stays.
      const bool inside = cx * cx + cy * cy <= 36;
      // d2 is four times the squared distance, so the ring spans 7 to 11 pixels. Pixel (16, 7) has
      // dx 1 and dy -17, giving 290, and lies on it.
      const bool ring = d2 >= 4 * 7 * 7 && d2 <= 4 * 11 * 11;
      // The tail is a band three pixels wide along the diagonal x = y, inside the square 19..26.
      const bool tail = x >= 19 && x <= 26 && y >= 19 && y <= 26 &&
                        (x - y <= 1 && y - x <= 1);
      std::uint8_t *p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
      if (!inside) {
        continue; // transparent
      }
      if (ring || tail) {
        p[0] = 0xFF, p[1] = 0xFF, p[2] = 0xFF;
      } else {
        p[0] = 0x0F, p[1] = 0x76, p[2] = 0x6E;
      }
      p[3] = 0xFF;
    }
  }
  return px;
}

// Built at compile time with static storage, so the span that default_window_icon hands out stays
// valid for the whole program.
constexpr auto kIconPixels = make_icon();

constexpr std::string_view kProductName = "Quorrin";
// Must pass SemVer::parse, or build_generated_context stops the process.
constexpr std::string_view kVersion = "2.10.3";
constexpr std::string_view kAuthors = "The Quorrin developers";

// Adapts a std::function to the entry signature pthread_create expects. The function lives in
// run_joined_thread's frame, which waits for the thread.
void *thread_trampoline(void *arg) {
  auto *body = static_cast<std::function<void()> *>(arg);
  (*body)();
  return nullptr;
}

} // namespace

util::Result<SemVer> SemVer::parse(std::string_view text) {
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // Cutting at the first "+" before looking for "-" lets build metadata contain hyphens:
  // "1.2.3-rc.1+b-5" gives pre "rc.1" and build "b-5".
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  SemVer v;
  std::uint64_t *fields[] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) {
      return util::err(fmt::format("invalid version {}", text));
    }
    auto n = parse_number(
        core.substr(start, i < 2 ? dot - start : std::string_view::npos), text);
    if (!n) {
      return std::move(n).take_error();
    }
    *fields[i] = *n;
    start = dot + 1;
  }
  // The flags, not emptiness, decide the check, so "1.2.3-" is refused rather than read as
  // "1.2.3". For the same reason to_string can skip empty parts.
  if (has_pre && !valid_identifiers(pre, true)) {
    return util::err(fmt::format("invalid pre-release in version {}", text));
  }
  if (has_build && !valid_identifiers(build, false)) {
    return util::err(fmt::format("invalid build metadata in version {}", text));
  }
  v.pre = std::string(pre);
  v.build = std::string(build);
  return v;
}

std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) {
    out += "-" + pre;
  }
  if (!build.empty()) {
    out += "+" + build;
  }
  return out;
}

std::optional<util::Json> PluginsConfig::get(std::string_view plugin) const {
  // The map's plain comparator needs a std::string key, and the found value is copied into the
  // result.
  auto it = entries.find(std::string(plugin));
  if (it == entries.end()) {
    return std::nullopt;
  }
  return it->second;
}

WindowIconImage default_window_icon() {
  return WindowIconImage{kIconPixels, kIconSize, kIconSize};
}

Context build_generated_context(EmbeddedAssetTable assets) {
  Context context;
  ContextConfig &config = context.config;
  config.product_name = std::string(kProductName);
  config.identifier = kAppIdentifier;
  config.frontend_dist = "../dist";
  config.icons = {"icons/macos/32x32.png", "icons/macos/128x128.png",
                  "icons/macos/128x128@2x.png", "icons/macos/icon.icns",
                  "icons/macos/icon.ico"};
  config.bundle.macos_minimum_system_version = "10.13";
  util::Json desktop = util::Json::object();
  // The finished entry is {"desktop": {"schemes": ["msvo"]}}.
  desktop["schemes"] = util::Json::array({"msvo"});
  util::Json deep_link = util::Json::object();
  deep_link["desktop"] = std::move(desktop);
  config.plugins.entries.emplace("deep-link", std::move(deep_link));

  // Only the table's views are copied to the heap; the data they point at must outlive the
  // context.
  context.assets = std::make_unique<const EmbeddedAssetTable>(assets);

  context.package_info.name = std::string(kProductName);
  auto version = SemVer::parse(kVersion);
  if (!version) {
    util::fatal(version.error());
  }
  context.package_info.version = std::move(*version);
  context.package_info.authors = kAuthors;
  context.package_info.description = kProductName;
  context.package_info.build_package_name = kProductName;

  auto acl = build_acl_tables();
  if (!acl) {
    util::fatal(acl.error());
  }
  context.acl = std::move(*acl);
  context.default_window_icon = default_window_icon();
  return context;
}

void context_creation_thread_main(ContextCreationClosure closure) {
  closure.slot->context.emplace(build_generated_context(closure.assets));
  // Drops this thread's reference, leaving the caller's pointer as the slot's only owner.
  closure.slot.reset();
}

util::Status run_joined_thread(const std::string &name, std::size_t stack_size,
                               std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return util::err(std::strerror(rc));
  }
  // A stack size the system refuses skips pthread_create, but the attributes are still destroyed
  // before the error returns.
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  // Capturing by reference works because the thread is joined before this function returns.
  std::function<void()> named = [&name, &body] {
    // Thread names are limited to 15 bytes.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    body();
  };
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, thread_trampoline, &named);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return util::err(fmt::format("{} (os error {})", std::strerror(rc), rc));
  }
  pthread_join(thread, nullptr);
  return {};
}

Context create_context_on_thread(EmbeddedAssetTable assets) {
  auto slot = std::make_shared<ContextSlot>();
  ContextCreationClosure closure{slot, assets};
  util::Status started =
      run_joined_thread("context-builder", kContextThreadStack, [&closure] {
        context_creation_thread_main(std::move(closure));
      });
  if (!started) {
    util::fatal("unable to create thread with 8MiB stack: " + started.error());
  }
  // Checked after the join, when the thread can no longer touch the slot.
  if (!slot->context) {
    util::fatal("the context-creation thread ended without a context");
  }
  return std::move(*slot->context);
}

} // namespace context
