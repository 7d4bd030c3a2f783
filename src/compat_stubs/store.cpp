#include "compat_stubs/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "compat_stubs/settings_set_aside.hpp"
#include "shell/request_order.hpp"
#include "shell/shell.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/secret_mask.hpp"
#include "util/text.hpp"

namespace compat_stubs {

namespace fs = std::filesystem;
using util::Json;

namespace {

// Serialises every read-change-write of the file across threads.
std::mutex g_store_mutex;

std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

// The settings that the application itself writes: kept first when a file
// past its bound is split, so that they are never what is set aside.
const std::vector<std::string_view> kOwnSettings = {"app_config"};

// What reading the file gave.
struct Loaded {
  bool absent = false;
  bool unparsable = false;
  std::string parse_error;
  util::OwnedJson object{Json::object()};
};

util::Result<fs::path> store_path(const shell::PathResolver &paths) {
  // Every call asks for the path: it is made anew only when what it is
  // made of (the environment, the application) has changed.
  struct Made {
    std::string xdg, home, identifier;
    fs::path path;
  };
  thread_local std::optional<Made> made;
  const char *xdg = std::getenv("XDG_DATA_HOME");
  const char *home = std::getenv("HOME");
  const std::string_view xdg_now = xdg ? xdg : "";
  if (made && home && made->home == home && made->xdg == xdg_now &&
      made->identifier == paths.identifier()) {
    return made->path;
  }
  auto dir = paths.app_data_dir();
  if (!dir) {
    return std::move(dir).take_error();
  }
  fs::path path = *dir / kStoreFileName;
  if (home) {
    made = Made{std::string(xdg_now), home, paths.identifier(), path};
  } else {
    made.reset();
  }
  return path;
}

// A file's bytes, read into one buffer of their size that nothing fills
// first. The buffer is mapped for it alone, in large pages where the
// system gives them: a file of tens of megabytes then costs few page
// faults, and its memory goes back to the system when it is let go.
class FileBytes {
public:
  FileBytes() = default;
  FileBytes(FileBytes &&other) noexcept
      : map_(std::exchange(other.map_, nullptr)),
        mapped_(std::exchange(other.mapped_, 0)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  FileBytes &operator=(FileBytes &&other) noexcept {
    if (this != &other) {
      clear();
      std::swap(map_, other.map_);
      std::swap(mapped_, other.mapped_);
      std::swap(data_, other.data_);
      std::swap(size_, other.size_);
    }
    return *this;
  }
  ~FileBytes() { clear(); }

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  // Lets the bytes go.
  void clear() {
    if (map_) {
      ::munmap(map_, mapped_);
    }
    map_ = nullptr;
    mapped_ = 0;
    data_ = nullptr;
    size_ = 0;
  }

private:
  friend util::Result<FileBytes> read_bytes(const fs::path &path);

  // Room for `bytes`; false when nothing could be mapped.
  bool reserve(std::size_t bytes) {
    constexpr std::size_t kLargePage = std::size_t{2} << 20;
    const std::size_t room =
        (std::max<std::size_t>(bytes, 1) + kLargePage - 1) / kLargePage *
        kLargePage;
    void *map = ::mmap(nullptr, room + kLargePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
      return false;
    }
    const auto start =
        (reinterpret_cast<std::uintptr_t>(map) + kLargePage - 1) / kLargePage *
        kLargePage;
    char *data = reinterpret_cast<char *>(start);
    (void)::madvise(data, room, MADV_HUGEPAGE);
    if (size_ > 0) {
      std::memcpy(data, data_, size_);
    }
    const std::size_t size = size_;
    clear();
    map_ = map;
    mapped_ = room + kLargePage;
    data_ = data;
    size_ = size;
    room_ = room;
    return true;
  }

  void *map_ = nullptr;
  std::size_t mapped_ = 0;
  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t room_ = 0;
};

util::Result<FileBytes> read_bytes(const fs::path &path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    return util::err("Is a directory (os error 21)");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return util::err(errno_text(errno));
  }
  auto fail = [fd](int e) {
    ::close(fd);
    return util::err(errno_text(e));
  };
  struct stat st {};
  FileBytes bytes;
  if (!bytes.reserve(
          ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0)) {
    return fail(errno);
  }
  for (;;) {
    if (bytes.size_ == bytes.room_ && !bytes.reserve(bytes.room_ * 2)) {
      // The file grew since it was stated.
      return fail(errno);
    }
    const ssize_t n =
        ::read(fd, bytes.data_ + bytes.size_, bytes.room_ - bytes.size_);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(errno);
    }
    if (n == 0) {
      break;
    }
    bytes.size_ += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

util::Result<FileBytes> read_text(const fs::path &path) {
  auto text = read_bytes(path);
  if (text && !util::is_valid_utf8(text->view())) {
    return util::err("stream did not contain valid UTF-8");
  }
  return text;
}

// What identifies one version of the file: a change of content through any
// path changes at least one of these.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileId &) const = default;
};

int64_t ns_of(const struct timespec &t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileId file_id(const struct stat &st) {
  return {st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim),
          ns_of(st.st_ctim)};
}

// The wall clock, in the program's milliseconds (a test may move it): a
// time rounded down only makes a version less often reused.
int64_t realtime_ns() { return util::now_ms() * 1'000'000; }

// File systems stamp times with a coarse clock (a tick, or whole seconds on
// some): a second change within that span may leave every field of FileId
// as it was. A version is reused only when its stamp was already older
// than this when it was read.
constexpr int64_t kStampMarginNs = 2'000'000'000;

// The last version read or written, reused while the file on disk still
// has the same FileId. Guarded by g_store_mutex.
struct Cached {
  fs::path path;
  FileId id;
  bool reusable = false;
  // The mark (shell::request_order) taken before the last look at the file
  // that found this version: a request that came in before it is answered
  // from this version without a look of its own.
  std::uint64_t looked = 0;
  Loaded loaded;
};
Cached g_cached;

void remember(const fs::path &path, const FileId &id, int64_t seen_ns,
              std::uint64_t looked, Loaded loaded) {
  g_cached.path = path;
  g_cached.id = id;
  g_cached.looked = looked;
  g_cached.reusable = id.mtime_ns + kStampMarginNs < seen_ns &&
                      id.ctime_ns + kStampMarginNs < seen_ns;
  g_cached.loaded = std::move(loaded);
}

void forget() {
  g_cached.reusable = false;
  g_cached.looked = 0;
  g_cached.loaded = Loaded();
}

util::Result<std::optional<fs::path>> set_aside_locked(const fs::path &path);

// Steps shared by every operation: find the file, read it, parse it. The
// result stays valid until the next call, under g_store_mutex.
util::Result<const Loaded *> load(const fs::path &path) {
  // A request that came in before the last look at the file is answered
  // from what that look found: it cannot miss a change made before the
  // request was sent. Requests that wait in line behind a busy main thread
  // then share one look.
  const std::uint64_t asked = shell::request_order::current();
  if (asked != 0 && asked < g_cached.looked && g_cached.reusable &&
      g_cached.path.native() == path.native()) {
    return &g_cached.loaded;
  }
  const std::uint64_t looked = shell::request_order::mark();
  // One stat on the usual path; the entry itself is looked at only when
  // the file cannot be stated (a dangling link is not an absent file).
  struct stat st {};
  const bool stated = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!stated) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
      forget();
      g_cached.loaded.absent = true;
      return &g_cached.loaded;
    }
  }
  if (stated && g_cached.reusable && g_cached.path.native() == path.native() &&
      g_cached.id == file_id(st)) {
    g_cached.looked = looked;
    return &g_cached.loaded;
  }
  forget();
  if (stated && static_cast<std::size_t>(st.st_size) > kStoreSizeLimit) {
    // Written past the bound while the program runs: treated as at start,
    // and what is kept is the version read.
    auto aside = set_aside_locked(path);
    if (!aside) {
      return std::move(aside).take_error();
    }
    return &g_cached.loaded;
  }
  const int64_t seen = realtime_ns();
  auto text = read_text(path);
  if (!text) {
    return std::move(text).take_error();
  }
  Loaded loaded;
  util::JsonBuild built = build_settings_value(text->view());
  text->clear();
  if (!built.ok() && !failed_for_its_text(built)) {
    // No room in the budget now: nothing is taken for unparsable.
    return util::err("The settings file could not be read: " + built.error);
  }
  if (built.failure == util::JsonBuild::Failure::TooLarge) {
    // Its value would pass what a settings file may hold: treated as a
    // file past the bound.
    auto aside = set_aside_locked(path);
    if (!aside) {
      return std::move(aside).take_error();
    }
    return &g_cached.loaded;
  }
  if (!built.ok()) {
    loaded.unparsable = true;
    loaded.parse_error = built.error;
  } else if (!built.value->is_object()) {
    loaded.unparsable = true;
    loaded.parse_error =
        "invalid type: expected a JSON object at the top level";
  } else {
    loaded.object = std::move(built.value);
  }
  if (stated) {
    remember(path, file_id(st), seen, looked, std::move(loaded));
  } else {
    g_cached.loaded = std::move(loaded);
  }
  return &g_cached.loaded;
}

// A writer that met an unparsable file keeps it under another name first,
// so that no setting is destroyed without a trace. Runs under the lock.
void move_aside(const fs::path &path) {
  fs::path aside = path;
  aside += ".corrupt-" + std::to_string(util::now_ms());
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    util::log::warn("app_lib", "[store] could not keep unreadable {}: {}",
                    path.string(), ec.message());
    return;
  }
  util::log::warn("app_lib", "[store] {} could not be parsed; kept as {}",
                  path.string(), aside.string());
}

util::Status ensure_folder(const fs::path &file) {
  auto made = shell::ensure_private_dir(file.parent_path());
  if (!made) {
    return std::move(made).take_error();
  }
  return {};
}

// Writes the file's text and keeps its object as the cached version.
util::Status write_store(const fs::path &path, const std::string &text,
                         util::OwnedJson object) {
  // Taken before the file is replaced: a request that came in earlier
  // cannot have been sent after a change that the new file lacks.
  const std::uint64_t looked = shell::request_order::mark();
  struct stat written {};
  auto status = write_file_atomic(path, text, 0600, &written);
  if (!status) {
    forget();
    return status;
  }
  Loaded loaded;
  loaded.object = std::move(object);
  remember(path, file_id(written), realtime_ns(), looked, std::move(loaded));
  return {};
}

// Splits the file past its bound: what is kept is written back (and kept
// as the version read), the rest goes whole into a new file beside it,
// which is answered. The whole text is read, but only what is kept is
// built. Runs under the lock.
util::Result<std::optional<fs::path>> set_aside_locked(const fs::path &path) {
  using Answer = std::optional<fs::path>;
  auto text = read_bytes(path);
  if (!text) {
    return std::move(text).take_error();
  }
  const std::size_t bytes = text->size();
  auto refused = [&](const std::string &why) {
    return util::err(fmt::format("The settings file holds {} bytes, past its "
                                 "bound of {}, and could not be set aside: "
                                 "{}",
                                 bytes, kStoreSizeLimit, why));
  };
  auto split = split_settings(text->view(), kStoreSizeLimit, kOwnSettings);
  if (!split) {
    return refused(split.error());
  }
  if (!*split) {
    text->clear();
    auto moved = move_set_aside(path);
    if (!moved) {
      return refused(moved.error());
    }
    g_cached.loaded.absent = true;
    util::log::warn("app_lib",
                    "[store] {} held {} bytes, past the bound of {}, and no "
                    "JSON object; set aside whole as {}",
                    path.string(), bytes, kStoreSizeLimit, moved->string());
    return Answer(std::move(*moved));
  }
  std::optional<fs::path> aside;
  const std::size_t set_aside = (*split)->aside.size();
  if (set_aside > 0) {
    // The values are written beside it before the file loses them, so a
    // stop in between leaves them in both places, never in neither.
    auto written = write_set_aside(path, (*split)->aside);
    if (!written) {
      return refused(written.error());
    }
    aside = std::move(*written);
  }
  (*split)->aside.clear();
  text->clear();
  const std::string kept_text = util::dump_json(*(*split)->kept);
  const std::size_t kept = (*split)->kept->size();
  auto rewritten = write_store(path, kept_text, std::move((*split)->kept));
  if (!rewritten) {
    return refused(rewritten.error());
  }
  if (aside) {
    util::log::warn("app_lib",
                    "[store] {} held {} bytes, past the bound of {}: {} "
                    "setting(s) set aside whole in {}; the file keeps the "
                    "other {} ({} bytes)",
                    path.string(), bytes, kStoreSizeLimit, set_aside,
                    aside->string(), kept, kept_text.size());
  } else {
    util::log::info("app_lib",
                    "[store] {} held {} bytes; written again compact ({} "
                    "bytes)",
                    path.string(), bytes, kept_text.size());
  }
  return Answer(std::move(aside));
}

std::string text_at(const Json &doc, const char *pointer) {
  const Json::json_pointer ptr(pointer);
  if (!doc.contains(ptr)) {
    return {};
  }
  const Json &v = doc.at(ptr);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string text_member(const Json &obj, const char *name) {
  if (!obj.is_object()) {
    return {};
  }
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>()
                                            : std::string();
}

// The model settings as the file's object holds them.
ApiConfig api_config_of(const Json &object) {
  ApiConfig config;
  auto it = object.find("app_config");
  if (it != object.end()) {
    config.apiKey = text_at(*it, "/api/key");
    config.baseUrl = text_at(*it, "/api/baseUrl");
    config.model = text_at(*it, "/model/defaultModel");
  }
  return config;
}

// --- the size bound ---

// The bytes of a JSON string; a text that is past `cutoff` by its length
// alone is not read (its escapes would only add to it).
std::size_t text_bytes(const std::string &text, std::size_t cutoff) {
  std::size_t n = 2; // the quotes
  if (text.size() + n > cutoff) {
    return text.size() + n;
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      n += 2;
      break;
    default:
      n += byte < 0x20 ? 6 : 1; // the other controls take six bytes
    }
  }
  return n;
}

std::size_t digits(uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Adds the value's bytes to `total` until it passes `cutoff`.
void add_text_bytes(const Json &value, std::size_t cutoff, std::size_t &total) {
  switch (value.type()) {
  case Json::value_t::object: {
    total += value.empty() ? 2 : 1 + value.size(); // braces and commas
    for (auto it = value.begin(); it != value.end() && total <= cutoff; ++it) {
      total += text_bytes(it.key(), cutoff) + 1; // the name and its colon
      add_text_bytes(it.value(), cutoff, total);
    }
    return;
  }
  case Json::value_t::array:
    total += value.empty() ? 2 : 1 + value.size(); // brackets and commas
    for (auto it = value.begin(); it != value.end() && total <= cutoff; ++it) {
      add_text_bytes(*it, cutoff, total);
    }
    return;
  case Json::value_t::string:
    total += text_bytes(value.get_ref<const std::string &>(), cutoff);
    return;
  case Json::value_t::number_integer: {
    const int64_t v = value.get<int64_t>();
    total += v < 0 ? 1 + digits(0 - static_cast<uint64_t>(v))
                   : digits(static_cast<uint64_t>(v));
    return;
  }
  case Json::value_t::number_unsigned:
    total += digits(value.get<uint64_t>());
    return;
  case Json::value_t::boolean:
    total += value.get<bool>() ? 4 : 5;
    return;
  case Json::value_t::null:
  case Json::value_t::discarded:
    total += 4;
    return;
  case Json::value_t::number_float:
  case Json::value_t::binary:
    total += util::dump_json(value).size();
    return;
  }
}

// The refusal of a value that takes more than the bound by itself; checked
// before anything is copied, so a huge value costs a walk of the bound's
// length only.
std::optional<std::string> oversized_setting_refusal(const std::string &key,
                                                     const Json &value) {
  const std::size_t bytes = text_bytes(key, kStoreSizeLimit) + 1 +
                            store_text_bytes(value, kStoreSizeLimit);
  if (bytes <= kStoreSizeLimit) {
    return std::nullopt;
  }
  return fmt::format("The setting is too large: more than {} bytes (at most "
                     "{})",
                     kStoreSizeLimit, kStoreSizeLimit);
}

// The refusal of a file of `bytes` that a change would leave: past the
// bound. (A file found past it is split before any change reads it.)
std::optional<std::string> oversized_file_refusal(std::size_t bytes) {
  if (bytes <= kStoreSizeLimit) {
    return std::nullopt;
  }
  return fmt::format(
      "The settings file would be too large: {} bytes (at most {})", bytes,
      kStoreSizeLimit);
}

} // namespace

std::size_t store_text_bytes(const Json &value, std::size_t cutoff) {
  std::size_t total = 0;
  add_text_bytes(value, cutoff, total);
  return total;
}

util::Result<fs::path> write_temporary_beside(const fs::path &path,
                                              std::string_view content,
                                              unsigned mode,
                                              struct stat *written) {
  return write_temporary_beside(path, std::vector<std::string_view>{content},
                                mode, written);
}

util::Result<fs::path>
write_temporary_beside(const fs::path &path,
                       const std::vector<std::string_view> &pieces,
                       unsigned mode, struct stat *written) {
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmpl.data()); // O_EXCL, mode 0600
  if (fd < 0) {
    return util::err(errno_text(errno));
  }
  ::fchmod(fd, static_cast<mode_t>(mode));
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return util::err(errno_text(e));
  };
  // Small pieces are gathered, so that many of them take few writes.
  constexpr std::size_t kGather = 64 * 1024;
  std::string gathered;
  auto write_out = [&](std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return errno;
      }
      done += static_cast<std::size_t>(n);
    }
    return 0;
  };
  for (const std::string_view piece : pieces) {
    if (gathered.size() + piece.size() > kGather) {
      if (const int e = write_out(gathered)) {
        return fail(e);
      }
      gathered.clear();
    }
    if (piece.size() >= kGather) {
      if (const int e = write_out(piece)) {
        return fail(e);
      }
    } else {
      gathered += piece;
    }
  }
  if (const int e = write_out(gathered)) {
    return fail(e);
  }
  if (written && ::fstat(fd, written) != 0) {
    return fail(errno);
  }
  if (::fsync(fd) != 0) {
    return fail(errno);
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    return util::err(errno_text(e));
  }
  return fs::path(std::move(tmpl));
}

util::Status write_file_atomic(const fs::path &path, std::string_view content,
                               unsigned mode, struct stat *written) {
  auto tmp = write_temporary_beside(path, content, mode, written);
  if (!tmp) {
    return util::err(tmp.error());
  }
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp->c_str());
    return util::err(errno_text(e));
  }
  return {};
}

std::size_t sweep_store_temporaries(const shell::PathResolver &paths) {
  auto path = store_path(paths);
  if (!path) {
    return 0;
  }
  const std::string prefix = std::string(kStoreFileName) + ".tmp-";
  std::lock_guard<std::mutex> lock(g_store_mutex);
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(path->parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.rfind(prefix, 0) != 0) {
      continue;
    }
    std::error_code type_ec;
    if (fs::is_directory(it->symlink_status(type_ec))) {
      continue;
    }
    // unlink removes a link itself, never what it points to.
    if (::unlink(it->path().c_str()) == 0) {
      ++removed;
    } else {
      util::log::warn("app_lib", "[store] could not remove {}: {}",
                      it->path().string(), errno_text(errno));
    }
  }
  if (removed > 0) {
    util::log::info("app_lib",
                    "[store] removed {} temporary file(s) of an interrupted "
                    "write",
                    removed);
  }
  return removed;
}

util::Result<std::optional<fs::path>>
set_aside_oversized_store(const shell::PathResolver &paths) {
  using Answer = std::optional<fs::path>;
  auto path = store_path(paths);
  if (!path) {
    return std::move(path).take_error();
  }
  std::lock_guard<std::mutex> lock(g_store_mutex);
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) <= kStoreSizeLimit) {
    return Answer();
  }
  forget();
  return set_aside_locked(*path);
}

Json ApiConfig::to_json() const {
  Json out = Json::object();
  out["apiKey"] = apiKey;
  out["baseUrl"] = baseUrl;
  out["model"] = model;
  return out;
}

util::Result<ApiConfig> load_api_config(const shell::PathResolver &paths) {
  auto path = store_path(paths);
  if (!path) {
    return std::move(path).take_error();
  }
  std::lock_guard<std::mutex> lock(g_store_mutex);
  auto loaded = load(*path);
  if (!loaded) {
    return std::move(loaded).take_error();
  }
  return api_config_of(*(*loaded)->object);
}

namespace {

// Reads an existing file under the lock and hands its object to fn; an
// absent file answers null, an unparsable one the reader's error.
util::Result<Json> with_existing(
    const shell::PathResolver &paths,
    const std::function<util::Result<Json>(const fs::path &, const Json &)>
        &fn) {
  auto path = store_path(paths);
  if (!path) {
    return std::move(path).take_error();
  }
  std::lock_guard<std::mutex> lock(g_store_mutex);
  auto loaded = load(*path);
  if (!loaded) {
    return std::move(loaded).take_error();
  }
  if ((*loaded)->absent) {
    return Json(nullptr);
  }
  if ((*loaded)->unparsable) {
    return util::err((*loaded)->parse_error);
  }
  return fn(*path, *(*loaded)->object);
}

// The read-change-write of a writer: folder made when missing, an absent or
// unparsable file starts from {}, the result written whole. `change` runs
// under the lock on the object as it is now; its error writes nothing.
util::Status modify(const shell::PathResolver &paths,
                    const std::function<util::Status(Json &)> &change) {
  auto path = store_path(paths);
  if (!path) {
    return std::move(path).take_error();
  }
  std::lock_guard<std::mutex> lock(g_store_mutex);
  auto folder = ensure_folder(*path);
  if (!folder) {
    return folder;
  }
  auto loaded = load(*path);
  if (!loaded) {
    return std::move(loaded).take_error();
  }
  const bool unparsable = (*loaded)->unparsable;
  // The writer changes its own copy; the cached one stays as it was on disk
  // until the write has succeeded.
  Json object = unparsable ? Json::object() : Json(*(*loaded)->object);
  if (auto changed = change(object); !changed) {
    return changed;
  }
  const std::string text = util::dump_json(object);
  if (auto refused = oversized_file_refusal(text.size())) {
    return util::err(*refused);
  }
  if (unparsable) {
    move_aside(*path);
    forget();
  }
  return write_store(*path, text, util::OwnedJson(std::move(object)));
}

} // namespace

util::Result<Json> store_get_at(const shell::PathResolver &paths,
                                const std::string &key) {
  return with_existing(paths, [&](const fs::path &, const Json &object) {
    auto it = object.find(key);
    return util::Result<Json>(it == object.end() ? Json(nullptr) : *it);
  });
}

util::Result<Json> store_set_at(const shell::PathResolver &paths,
                                const std::string &key, const Json &value) {
  if (auto refused = oversized_setting_refusal(key, value)) {
    return util::err(*refused);
  }
  auto written = modify(paths, [&](Json &object) -> util::Status {
    if (key != "app_config") {
      object[key] = value;
      return {};
    }
    // The model settings: each masked value is tied to them as stored now,
    // under the lock of this write (see keep_masked_secrets).
    auto it = object.find(key);
    auto kept = util::keep_masked_secrets(
        value, it == object.end() ? Json(nullptr) : *it);
    if (!kept) {
      return std::move(kept).take_error();
    }
    object[key] = std::move(*kept);
    return {};
  });
  if (!written) {
    return std::move(written).take_error();
  }
  return Json(nullptr);
}

util::Result<Json> store_remove_at(const shell::PathResolver &paths,
                                   const std::string &key) {
  return with_existing(
      paths,
      [&](const fs::path &path, const Json &stored) -> util::Result<Json> {
        Json object = stored;
        object.erase(key);
        const std::string text = util::dump_json(object);
        auto written =
            write_store(path, text, util::OwnedJson(std::move(object)));
        if (!written) {
          return std::move(written).take_error();
        }
        return Json(nullptr);
      });
}

util::Result<Json> check_api_config_at(const shell::PathResolver &paths) {
  auto config = load_api_config(paths);
  if (!config) {
    return std::move(config).take_error();
  }
  Json reply = Json::object();
  reply["config"] = config->to_json();
  const bool complete = !util::is_blank(config->apiKey) &&
                        !util::is_blank(config->baseUrl) &&
                        !util::is_blank(config->model);
  if (!complete) {
    reply["error"] = "Missing API key/baseUrl/model";
  }
  reply["hasConfig"] = complete;
  return reply;
}

util::Result<Json> save_api_config_at(const shell::PathResolver &paths,
                                      const Json &config) {
  const Json given{{"apiKey", text_member(config, "apiKey")},
                   {"baseUrl", text_member(config, "baseUrl")},
                   {"model", text_member(config, "model")}};
  auto written = modify(paths, [&](Json &object) -> util::Status {
    // A masked value (in the key, anywhere in the base URL, in the model)
    // is tied to the settings as stored now, under the lock of this write.
    auto kept =
        util::keep_masked_secrets(given, api_config_of(object).to_json());
    if (!kept) {
      return std::move(kept).take_error();
    }
    const std::string api_key = text_member(*kept, "apiKey");
    const std::string base_url = text_member(*kept, "baseUrl");
    const std::string model = text_member(*kept, "model");
    Json app_config = Json::object();
    if (auto it = object.find("app_config");
        it != object.end() && it->is_object()) {
      app_config = *it;
    }
    // A blank field never clears a stored setting; a member that is not an
    // object is left as it is.
    if (!app_config.contains("api")) {
      app_config["api"] = Json::object();
    }
    Json &api = app_config["api"];
    if (api.is_object()) {
      if (!util::is_blank(api_key)) {
        api["key"] = api_key;
      }
      if (!util::is_blank(base_url)) {
        api["baseUrl"] = base_url;
      }
    }
    if (!app_config.contains("model")) {
      app_config["model"] = Json::object();
    }
    Json &model_obj = app_config["model"];
    if (model_obj.is_object() && !util::is_blank(model)) {
      model_obj["defaultModel"] = model;
    }
    object["app_config"] = std::move(app_config);
    return {};
  });
  if (!written) {
    return std::move(written).take_error();
  }
  Json reply = Json::object();
  reply["success"] = true;
  return reply;
}

util::Result<Json> store_get(shell::App &app, const std::string &key) {
  return store_get_at(app.paths(), key);
}

util::Result<Json> store_set(shell::App &app, const std::string &key,
                             const Json &value) {
  return store_set_at(app.paths(), key, value);
}

util::Result<Json> store_remove(shell::App &app, const std::string &key) {
  return store_remove_at(app.paths(), key);
}

util::Result<Json> get_api_config(shell::App &app) {
  auto config = load_api_config(app.paths());
  if (!config) {
    return std::move(config).take_error();
  }
  return config->to_json();
}

util::Result<Json> check_api_config(shell::App &app, const Json & /*options*/) {
  return check_api_config_at(app.paths());
}

util::Result<Json> save_api_config(shell::App &app, const Json &config) {
  return save_api_config_at(app.paths(), config);
}

} // namespace compat_stubs
