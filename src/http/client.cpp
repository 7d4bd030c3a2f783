/*
 * Runs HTTP requests through libcurl, one hop at a time, with redirects followed by this code
 * rather than by libcurl. A Client owns one easy handle inside its own multi handle; stream()
 * builds a Transfer, whose State configures the easy handle for each hop and holds the Hop record
 * that the header, body and progress callbacks fill in. Client::Impl::run_hop drives the multi
 * loop until libcurl finishes or Transfer::should_stop reports a cancel, an idle timeout or a
 * failed hook. Transfer::end_hop turns the outcome into an error, a finished stream, or a new hop
 * for a redirect. send() layers a size-capped in-memory body over stream().
 */
#include "http/client.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "http/curl_handles.hpp"
#include "http/headers.hpp"
#include "http/proxy_env.hpp"
#include "http/redirect.hpp"
#include "http/transfer.hpp"
#include "http/url.hpp"

namespace http {

// libcurl's global setup must run once before any handle exists, and it is not safe to race, so
// every Client constructor goes through this once_flag.
void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

using Clock = std::chrono::steady_clock;

// Guards g_test_limits, which holds the limits set for tests; when it is empty, current_limits
// falls back to the Limits defaults.
std::mutex g_limits_mutex;
std::optional<Limits> g_test_limits;

// "300 s", or "250 ms" for a limit that is not a whole number of seconds.
std::string duration_text(std::chrono::milliseconds d) {
  // 300000 ms gives "300 s"; 250 ms gives "250 ms"; 1500 ms gives "1500 ms", because the seconds
  // form is only used when the division leaves nothing over.
  if (d.count() % 1000 == 0) {
    return fmt::format("{} s", d.count() / 1000);
  }
  return fmt::format("{} ms", d.count());
}

// A limit as libcurl takes it: at least 1 ms, at most what a long holds.
long curl_ms(std::chrono::milliseconds d) {
  const auto count = d.count();
  // Zero or negative limits are raised to 1 ms so they never reach libcurl as zero; large counts
  // are clamped to the int32 maximum.
  if (count < 1) {
    return 1;
  }
  return count > std::numeric_limits<int32_t>::max()
             ? std::numeric_limits<int32_t>::max()
             : static_cast<long>(count);
}

// libcurl's words for a trailer line past its buffer: the only way its
// chunked decoder runs out of memory short of the process doing so.
constexpr std::string_view kTrailerOutOfMemory =
    "Out of memory in chunked-encoding";

// What one hop of a request collects.
struct Hop {
  // Both pointers point into the owning Transfer::State, which set_up_hop assigns for each hop;
  // the callbacks dereference them without checking.
  const StreamHooks *hooks = nullptr;
  const util::CancelToken *cancel = nullptr;
  ResponseHead head;
  // True from a status line to the blank line that ends that head; header lines that arrive while
  // it is false are trailers and are ignored.
  bool in_head = false;
  bool head_delivered = false;
  bool redirect = false;
  std::optional<std::string> location;
  bool stopped = false;
  // The idle limit: the last time a byte went either way.
  std::chrono::milliseconds idle{0};
  Clock::time_point last_activity = Clock::now();
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  bool idle_expired = false;
  // Set when a hook failed (out of memory, for one); ends the transfer.
  std::optional<std::string> hook_error;
};

std::string_view trim_http_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "HTTP/1.1 200 OK" and "HTTP/2 404" give 200 and 404; a status with fewer than three leading
// digits, or a line with no space, gives 0.
long parse_status(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  const auto space = line.find(' ');
  if (space == std::string_view::npos) {
    return 0;
  }
  std::string_view rest = line.substr(space + 1);
  long status = 0;
  int digits = 0;
  while (digits < 3 && digits < static_cast<int>(rest.size()) &&
         rest[static_cast<std::size_t>(digits)] >= '0' &&
         rest[static_cast<std::size_t>(digits)] <= '9') {
    status = status * 10 + (rest[static_cast<std::size_t>(digits)] - '0');
    ++digits;
  }
  return digits == 3 ? status : 0;
}

void end_of_head(Hop &hop) {
  hop.in_head = false;
  // A 1xx head, such as 100 Continue, is skipped, and the real head follows with its own status
  // line; headers collected so far are cleared when that status line arrives.
  if (hop.head.status < 200) {
    return; // an interim response; the real head follows
  }
  hop.location = find_header(hop.head.headers, "location");
  // A redirect status counts only when it comes with a Location header; a 3xx without one is
  // delivered to the caller as the final head.
  if (is_redirect_status(hop.head.status) && hop.location) {
    hop.redirect = true;
    return;
  }
  // on_head fires at most once per hop; end_hop checks head_delivered to decide whether it still
  // owes the call.
  if (!hop.head_delivered) {
    hop.head_delivered = true;
    if (hop.hooks->on_head) {
      hop.hooks->on_head(hop.head);
    }
  }
}

size_t on_header_lines(Hop &hop, char *data, size_t total) {
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  // Each status line starts a new head, so after interim responses hop.head holds only the latest
  // status and headers.
  if (line.substr(0, 5) == "HTTP/") {
    hop.head.status = parse_status(line);
    hop.head.headers.clear();
    hop.in_head = true;
    return total;
  }
  if (!hop.in_head) {
    return total; // trailers
  }
  if (line.empty()) {
    end_of_head(hop);
    return total;
  }
  // A line that starts with whitespace is a folded continuation; it is joined to the previous
  // header's value with one space.
  if ((line.front() == ' ' || line.front() == '\t') &&
      !hop.head.headers.empty()) {
    auto &last = hop.head.headers.back().value;
    last += ' ';
    last += trim_http_ws(line);
    return total;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    return total;
  }
  hop.head.headers.push_back(
      Header{std::string(line.substr(0, colon)),
             std::string(trim_http_ws(line.substr(colon + 1)))});
  return total;
}

// Every header byte counts as activity for the idle limit. Returning 0, which differs from total,
// makes libcurl abort the transfer; end_hop then reports hook_error.
size_t on_header(char *data, size_t size, size_t count, void *user) {
  auto &hop = *static_cast<Hop *>(user);
  const size_t total = size * count;
  hop.last_activity = Clock::now();
  try {
    return on_header_lines(hop, data, total);
  } catch (const std::exception &e) {
    hop.hook_error = e.what();
    return 0; // no exception crosses libcurl: the transfer ends
  }
}

// The request's token asks to stop.
bool cancel_asked(const Hop &hop) { return hop.cancel->cancelled(); }

size_t on_body_piece(Hop &hop, char *data, size_t total) {
  if (hop.redirect) {
    return total; // the body of a redirect is not wanted
  }
  // Aborting requires a return value different from total; for a zero-length piece 0 would equal
  // total, so 1 is returned.
  if (cancel_asked(hop)) {
    hop.stopped = true;
    return total == 0 ? 1 : 0;
  }
  // A hook returning false sets stopped the same way a cancel does, so the stream ends as
  // Cancelled.
  if (hop.hooks->on_data &&
      !hop.hooks->on_data(std::string_view(data, total))) {
    hop.stopped = true;
    return total == 0 ? 1 : 0;
  }
  return total;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
  auto &hop = *static_cast<Hop *>(user);
  const size_t total = size * count;
  hop.last_activity = Clock::now();
  try {
    return on_body_piece(hop, data, total);
  } catch (const std::exception &e) {
    hop.hook_error = e.what();
    return total == 0 ? 1 : 0;
  }
}

// Called by libcurl about once a second while nothing moves, and more often
// while bytes flow: it watches the idle limit and the caller's cancel.
int on_progress(void *user, curl_off_t, curl_off_t down, curl_off_t,
                curl_off_t up) {
  auto &hop = *static_cast<Hop *>(user);
  const auto now = Clock::now();
  // Any change in the byte counters resets the idle clock. Only an unchanged count older than
  // hop.idle expires it, for example five minutes with the default limit. A nonzero return aborts
  // with CURLE_ABORTED_BY_CALLBACK.
  if (down != hop.seen_down || up != hop.seen_up) {
    hop.seen_down = down;
    hop.seen_up = up;
    hop.last_activity = now;
  } else if (now - hop.last_activity >= hop.idle) {
    hop.idle_expired = true;
    return 1;
  }
  if (cancel_asked(hop)) {
    hop.stopped = true;
    return 1;
  }
  return 0;
}

// The header lines handed to libcurl. A header with an empty value is
// written "name;" (libcurl's form for an empty value).
util::Result<HeaderList> build_header_list(const Request &request) {
  HeaderList list;
  // curl_slist_append returns the list head, or null on failure, leaving the old list untouched
  // and still owned. Releasing before resetting hands ownership to the returned head without
  // freeing the nodes twice.
  auto append = [&](const std::string &line) -> bool {
    curl_slist *next = curl_slist_append(list.get(), line.c_str());
    if (!next) {
      return false;
    }
    (void)list.release();
    list.reset(next);
    return true;
  };
  bool has_accept = false;
  bool has_content_type = false;
  for (const auto &h : request.headers) {
    // Headers are validated before anything is appended, so a bad name or value fails the build
    // without sending a byte.
    if (!is_valid_header_name(h.name)) {
      return util::err("builder error: invalid HTTP header name");
    }
    if (!is_valid_header_value(h.value)) {
      return util::err(fmt::format(
          "builder error: invalid value for HTTP header {}", h.name));
    }
    has_accept = has_accept || iequals(h.name, "accept");
    has_content_type = has_content_type || iequals(h.name, "content-type");
    const std::string line =
        h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!append(line)) {
      return util::err("builder error: out of memory");
    }
  }
  bool ok = true;
  if (!has_accept) {
    ok = ok && append("accept: */*");
  }
  if (request.body && !has_content_type) {
    // libcurl's empty-value forms "Content-Type:" and "Expect:" suppress the headers libcurl would
    // otherwise add, the form content type and 100-continue.
    ok = ok && append("Content-Type:"); // no default form type
  }
  ok = ok && append("Expect:"); // no "Expect: 100-continue"
  if (!ok) {
    return util::err("builder error: out of memory");
  }
  return list;
}

} // namespace

Limits current_limits() {
  std::lock_guard<std::mutex> lock(g_limits_mutex);
  return g_test_limits.value_or(Limits{});
}

void set_limits_for_tests(std::optional<Limits> limits) {
  std::lock_guard<std::mutex> lock(g_limits_mutex);
  g_test_limits = limits;
}

// Keeps kMaxHeaderLine tied to libcurl's compiled cap, which end_hop's header-too-long message
// relies on.
static_assert(kMaxHeaderLine == CURL_MAX_HTTP_HEADER);

std::string header_line_too_long_text() {
  return fmt::format("Response header line too long (limit {} bytes)",
                     kMaxHeaderLine);
}

std::string trailer_line_too_long_text() {
  return fmt::format("Response trailer line too long (limit {} bytes)",
                     kMaxTrailerLine);
}

// 64 << 20 gives "response body larger than 64 MiB"; 1000 gives "response body larger than 1000
// bytes".
std::string body_too_large_text(std::size_t max_body) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (max_body % kMiB == 0) {
    return fmt::format("response body larger than {} MiB", max_body / kMiB);
  }
  return fmt::format("response body larger than {} bytes", max_body);
}

// How long a wait for the network lasts at most before the idle limit is
// looked at again (a cancel wakes it at once).
constexpr int kLookIntervalMs = 1000;

struct Client::Impl {
  // The handle runs in a multi handle of its own, so that a cancel can
  // wake its wait at once; the multi keeps the client's connections.
  MultiHandle multi;
  EasyHandle easy;
  Limits limits;

  // Runs one hop of the transfer to its end: libcurl's result, or
  // CURLE_ABORTED_BY_CALLBACK once the transfer is to stop (cancelled, or
  // idle past its limit).
  CURLcode run_hop(Transfer &transfer);
};

// curl_multi_init or curl_easy_init may return null; stream checks the multi handle and
// Transfer::begin checks the easy handle, so a failed init surfaces as a builder error instead of
// a crash.
Client::Client(Limits limits) : impl_(std::make_unique<Impl>()) {
  ensure_curl_global_init();
  impl_->multi.reset(curl_multi_init());
  impl_->easy.reset(curl_easy_init());
  impl_->limits = limits;
}

Client::~Client() = default;

const Limits &Client::limits() const { return impl_->limits; }

// Lives behind a unique_ptr so the addresses of hop, errbuf and current stay fixed while libcurl
// holds them as callback data, error buffer and POST body.
struct Transfer::State {
  CURL *easy = nullptr;
  Request current;
  // The first request's token: redirects keep it.
  util::CancelToken cancel;
  StreamHooks hooks;
  Limits limits;
  std::optional<Url> url;
  // What libcurl reads during a hop: the header lines, the hop's state, the
  // error text.
  HeaderList header_list;
  Hop hop;
  char errbuf[CURL_ERROR_SIZE] = {0};
  int redirects = 0;

  util::Status set_up_hop();
};

// Sets the handle up for a hop of the current request.
util::Status Transfer::State::set_up_hop() {
  // The new header list replaces the old one only after it has been built, and libcurl reads it
  // for the whole hop, so it stays in State.
  auto list = build_header_list(current);
  if (!list) {
    return std::move(list).take_error();
  }
  header_list = std::move(*list);
  hop = Hop{};
  hop.hooks = &hooks;
  hop.cancel = &cancel;
  hop.idle = limits.idle;
  hop.head.url = url->text;
  errbuf[0] = '\0';
  const ProxyChoice proxy = proxy_from_env(url->scheme);

  // Resetting clears every option of the previous hop, including its method and body, before this
  // hop's options are set. FOLLOWLOCATION stays off because end_hop follows redirects itself,
  // applying redirected_request's rules.
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_CURLU, url->handle.get());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, curl_ms(limits.connect));
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
  if (!proxy.no_proxy.empty()) {
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);

  // POSTFIELDS is given current.body's buffer, which State keeps alive for the hop. Other methods
  // that carry a body, such as PUT, are sent as POST with a CUSTOMREQUEST override.
  if (current.body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(current.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, current.body->data());
    if (current.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, current.method.c_str());
    }
  } else if (current.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (current.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, current.method.c_str());
  }
  return {};
}

Transfer::Transfer(CURL *easy, Request request, StreamHooks hooks,
                   Limits limits)
    : state_(std::make_unique<State>()) {
  state_->easy = easy;
  // The token is copied before the request is moved into current, and it stays on State so every
  // redirect hop checks the first request's token.
  state_->cancel = request.cancel;
  state_->current = std::move(request);
  state_->hooks = std::move(hooks);
  state_->limits = limits;
}

Transfer::~Transfer() = default;

util::Status Transfer::begin() {
  if (!state_->easy) {
    return util::err("builder error: the HTTP client could not be created");
  }
  if (!is_valid_method(state_->current.method)) {
    return util::err("builder error: invalid HTTP method");
  }
  auto url = parse_url(state_->current.url);
  if (!url) {
    return util::err(fmt::format("builder error: {}", url.error()));
  }
  state_->url = std::move(*url);
  return state_->set_up_hop();
}

// Called from run_hop between waits. It re-checks idle and cancel itself because libcurl may not
// call on_progress during a long wait. Flags already set by the callbacks end the hop at once.
bool Transfer::should_stop(Clock::time_point now) {
  Hop &hop = state_->hop;
  if (hop.idle_expired || hop.stopped || hop.hook_error) {
    return true;
  }
  if (now - hop.last_activity >= hop.idle) {
    hop.idle_expired = true;
    return true;
  }
  if (cancel_asked(hop)) {
    hop.stopped = true;
    return true;
  }
  return false;
}

std::optional<util::Result<StreamEnd>> Transfer::end_hop(CURLcode rc) {
  State &s = *state_;
  Hop &hop = s.hop;
  // Checked in a fixed order: hook failure, idle timeout, cancel or hook stop, the two libcurl
  // out-of-memory cases, then any other libcurl error. A stop that the code requested is therefore
  // never reported as libcurl's own abort error.
  if (hop.hook_error) {
    return util::err(*hop.hook_error);
  }
  if (hop.idle_expired) {
    return util::err(fmt::format("operation timed out: nothing received for {}",
                                 duration_text(s.limits.idle)));
  }
  if (hop.stopped) {
    return StreamEnd::Cancelled;
  }
  if (rc == CURLE_OUT_OF_MEMORY && !s.errbuf[0] && !hop.head_delivered) {
    // libcurl refuses a header line past its cap this way, without a word.
    return util::err(header_line_too_long_text());
  }
  if (rc == CURLE_RECV_ERROR && hop.head_delivered &&
      std::string_view(s.errbuf) == kTrailerOutOfMemory) {
    return util::err(trailer_line_too_long_text());
  }
  if (rc != CURLE_OK) {
    return util::err(s.errbuf[0] ? std::string(s.errbuf)
                                 : std::string(curl_easy_strerror(rc)));
  }
  // A redirect that is allowed and under kMaxRedirects replaces current and url, sets up the next
  // hop, and returns nullopt so stream runs that hop. Each refusal becomes the stream's error.
  if (hop.redirect) {
    if (s.redirects >= kMaxRedirects) {
      return util::err("error following redirect: too many redirects");
    }
    ++s.redirects;
    auto next =
        redirected_request(s.current, *s.url, hop.head.status, *hop.location);
    if (!next) {
      return std::move(next).take_error();
    }
    auto next_url = parse_url(next->url);
    if (!next_url) {
      return std::move(next_url).take_error();
    }
    s.current = std::move(*next);
    s.url = std::move(*next_url);
    auto set_up = s.set_up_hop();
    if (!set_up) {
      return std::move(set_up).take_error();
    }
    return std::nullopt;
  }
  // When a hop finished without end_of_head delivering a head, the status is read from libcurl so
  // on_head still runs once before Completed is returned.
  if (!hop.head_delivered) {
    long status = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
    hop.head.status = status;
    hop.head_delivered = true;
    if (s.hooks.on_head) {
      s.hooks.on_head(hop.head);
    }
  }
  return StreamEnd::Completed;
}

CURLcode Client::Impl::run_hop(Transfer &transfer) {
  CURLM *m = multi.get();
  CURL *e = easy.get();
  // The handle is added for each hop and removed on every exit, both on completion and on a stop,
  // so the next hop can add it again.
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    return CURLE_FAILED_INIT;
  }
  for (;;) {
    int still_running = 0;
    curl_multi_perform(m, &still_running);
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        const CURLcode rc = msg->data.result;
        curl_multi_remove_handle(m, e);
        return rc;
      }
    }
    if (transfer.should_stop(Clock::now())) {
      curl_multi_remove_handle(m, e); // closes the connection
      return CURLE_ABORTED_BY_CALLBACK;
    }
    // Each wait lasts at most kLookIntervalMs, or less when libcurl asks for an earlier timeout;
    // for example, a curl_wait of 200 gives a 200 ms poll. A cancel wakes the poll early through
    // curl_multi_wakeup.
    int wait_ms = kLookIntervalMs;
    long curl_wait = -1;
    curl_multi_timeout(m, &curl_wait);
    if (curl_wait >= 0 && curl_wait < wait_ms) {
      wait_ms = static_cast<int>(curl_wait);
    }
    curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }
}

util::Result<StreamEnd> Client::stream(const Request &request,
                                       const StreamHooks &hooks) {
  if (!impl_->multi) {
    return util::err("builder error: the HTTP client could not be created");
  }
  Transfer transfer(impl_->easy.get(), request, hooks, impl_->limits);
  auto begun = transfer.begin();
  if (!begun) {
    return std::move(begun).take_error();
  }
  // The request's token wakes the wait for the network at once.
  CURLM *multi = impl_->multi.get();
  // The waker is kept alive for the whole loop, so a cancel from another thread wakes
  // curl_multi_poll in run_hop.
  const util::CancelToken::Waker waker =
      request.cancel.on_cancel([multi] { curl_multi_wakeup(multi); });
  for (;;) {
    // Checked before every hop, so a cancelled request is not sent, and no further redirect hop is
    // started.
    if (request.cancel.cancelled()) {
      return StreamEnd::Cancelled; // not sent, or no further hop
    }
    auto end = transfer.end_hop(impl_->run_hop(transfer));
    if (end) {
      return std::move(*end);
    }
  }
}

util::Result<Response> Client::send(const Request &request) {
  // Passes an empty BodyGrowth, so the grow branch in on_data is never taken and only max_body
  // bounds the body.
  return send(request, BodyGrowth());
}

util::Result<Response> Client::send(const Request &request,
                                    const BodyGrowth &grow) {
  Response out;
  bool got_head = false;
  bool too_large = false;
  std::optional<std::string> refused;
  std::size_t declared = 0;
  const std::size_t max_body = impl_->limits.max_body;
  StreamHooks hooks;
  hooks.on_head = [&](const ResponseHead &head) {
    out.head = head;
    got_head = true;
    // declared is the Content-Length value capped at max_body. It is used only as a growth hint
    // and stays 0 when the value does not parse in full.
    declared = 0;
    if (auto length = find_header(head.headers, "content-length")) {
      std::size_t n = 0;
      const char *end = length->data() + length->size();
      if (std::from_chars(length->data(), end, n).ptr == end) {
        declared = std::min(n, max_body);
      }
    }
  };
  hooks.on_data = [&](std::string_view piece) {
    // The check subtracts from max_body and never adds, so nothing can overflow. With max_body
    // 100, a 90-byte body and a 20-byte piece, 20 > 10 sets too_large and stops the transfer.
    if (piece.size() > max_body - std::min(max_body, out.body.size())) {
      too_large = true;
      return false;
    }
    const std::size_t needs = out.body.size() + piece.size();
    // Room is the largest of what is needed, the declared length and double the capacity, capped
    // at max_body. With capacity 0, declared 5000 and needs 1000, grow is asked for 5000. With
    // capacity 8000, declared 0 and needs 8100, it is asked for 8000 + 16000.
    if (grow && needs > out.body.capacity()) {
      const std::size_t room = std::min(
          max_body, std::max({needs, declared, 2 * out.body.capacity()}));
      if (auto taken = grow(out.body.capacity() + room); !taken) {
        refused = taken.error();
        return false;
      }
      out.body.reserve(room);
    }
    out.body.append(piece);
    return true;
  };
  auto result = stream(request, hooks);
  // A refused growth wins over every other outcome; swapping with an empty string frees the buffer
  // instead of only clearing it.
  if (refused) {
    std::string().swap(out.body);
    out.body_error = std::move(*refused);
    return out;
  }
  // A stop by on_data also ends the stream as Cancelled, so too_large must be ruled out before
  // that result is reported as the caller's cancel.
  if (result && *result == StreamEnd::Cancelled && !too_large) {
    return util::err(std::string(kCancelledText));
  }
  if (too_large) {
    out.body = std::string();
    out.body_error = body_too_large_text(max_body);
    return out;
  }
  if (!result) {
    // After a head, a broken transfer still returns the response, with the partial body and the
    // error in body_error; before a head, the error is returned.
    if (got_head) {
      out.body_error = result.error();
      return out;
    }
    return std::move(result).take_error();
  }
  return out;
}

} // namespace http
