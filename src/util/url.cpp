/*
 * Parses an absolute URL into its lower-cased scheme and its serialisation in the URL standard's
 * form. parse_absolute_url cleans the input, reads the scheme, cuts off fragment and query, splits
 * the authority into userinfo, host and port, then writes the pieces back in order. parse_host
 * sends bracketed hosts to parse_ipv6 and special hosts through percent-decoding, ICU's IDNA
 * mapping and, for a numeric last label, parse_ipv4; normalise_path resolves dot segments. Each
 * piece is percent-encoded with the EncodeSet for its position.
 */
#include "util/url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <unicode/uidna.h>

namespace util {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The special schemes and their default ports (0: none).
std::optional<int> special_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return 80;
  }
  if (scheme == "https" || scheme == "wss") {
    return 443;
  }
  if (scheme == "ftp") {
    return 21;
  }
  if (scheme == "file") {
    return 0;
  }
  return std::nullopt;
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes below 0x20 and above 0x7E are in every set, so each encoding escapes control bytes and
// every byte of a non-ASCII character; C0 adds nothing beyond that.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) {
    return true;
  }
  auto any_of = [c](std::string_view chars) {
    return chars.find(static_cast<char>(c)) != std::string_view::npos;
  };
  switch (set) {
  case EncodeSet::C0:
    return false;
  case EncodeSet::Fragment:
    return any_of(" \"<>`");
  case EncodeSet::Query:
    return any_of(" \"#<>");
  case EncodeSet::SpecialQuery:
    return any_of(" \"#<>'");
  case EncodeSet::Path:
    return any_of(" \"#<>?`{}");
  case EncodeSet::Userinfo:
    return any_of(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      // Each byte gets its own escape: a space becomes %20, and the two UTF-8 bytes of é become
      // %C3%A9.
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

int hex_value(char c) {
  if (is_digit(c)) {
    return c - '0';
  }
  c = lower(c);
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// An escape that is short or not hex is copied as it stands, so "%zz" and a trailing "%4" stay
// unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 +
                                      hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool forbidden_host_char(char c) {
  // The length is given explicitly so the leading NUL byte belongs to the set instead of ending
  // the literal.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18).find(c) !=
         std::string_view::npos;
}

bool forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// inet_pton does the parsing, embedded IPv4 tails included; the 16 bytes are then written out
// again as eight 16-bit pieces in the standard form.
Result<std::string> parse_ipv6(std::string_view inside) {
  std::array<unsigned char, 16> bytes{};
  const std::string text(inside);
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
    return err("invalid IPv6 address");
  }
  // The URL standard's form: lower-case hex, the first longest run of two
  // or more zero pieces compressed.
  std::array<uint16_t, 8> pieces{};
  for (int i = 0; i < 8; ++i) {
    pieces[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  // best_len starts at 1, so only runs of two or more zero pieces qualify, and the strict
  // comparison keeps the first of equal runs: for 1:0:0:2:0:0:0:3 the run of three at piece 4
  // wins, giving [1:0:0:2::3].
  int best = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) {
      ++j;
    }
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    // The piece before the run already wrote its ':', so one more is enough, or "::" when the run
    // starts the address; a run ending the address leaves "::" at the end because no piece
    // follows.
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) {
      out += ":";
    }
  }
  out += "]";
  return out;
}

// Whether the domain's last label (ignoring one trailing dot) is a number,
// which makes the whole host an IPv4 address.
bool ends_in_number(std::string_view domain) {
  // For "example.0x1f." the dot is dropped and "0x1f" counts as a number, as does a bare "0x";
  // "a.1b" does not, nor does the empty label left by two trailing dots.
  if (!domain.empty() && domain.back() == '.') {
    domain.remove_suffix(1);
  }
  const auto dot = domain.rfind('.');
  const std::string_view last =
      dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) {
    return false;
  }
  bool digits = true;
  for (char c : last) {
    digits = digits && is_digit(c);
  }
  if (digits) {
    return true;
  }
  if (last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x') {
    for (char c : last.substr(2)) {
      if (hex_value(c) < 0) {
        return false;
      }
    }
    return true;
  }
  return false;
}

// The URL standard's IPv4 parser (decimal, octal and hex parts, the last
// part filling the remaining bytes).
Result<std::string> parse_ipv4(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') {
    domain.remove_suffix(1);
  }
  std::vector<uint64_t> numbers;
  std::size_t start = 0;
  // Each part is hex after "0x", octal after a leading 0 and decimal otherwise, so "010" is 8 and
  // "0x" is 0. A value over 0xFFFFFFFF fails at once, so the running value cannot overflow 64
  // bits.
  for (;;) {
    const auto dot = domain.find('.', start);
    std::string_view part = domain.substr(start, dot == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : dot - start);
    if (part.empty()) {
      return err("invalid IPv4 address");
    }
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
      radix = 16;
      part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
      radix = 8;
      part.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : part) {
      const int v = hex_value(c);
      if (v < 0 || v >= radix) {
        return err("invalid IPv4 address");
      }
      value = value * radix + v;
      if (value > 0xFFFFFFFFull) {
        return err("invalid IPv4 address");
      }
    }
    numbers.push_back(value);
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  if (numbers.size() > 4) {
    return err("invalid IPv4 address");
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return err("invalid IPv4 address");
    }
  }
  // The last part fills the bytes the others leave: "127.1" has two numbers, rest is 3, 1 is below
  // 2^24, and the address is 127<<24 plus 1, that is 127.0.0.1.
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (1ull << (8 * rest))) {
    return err("invalid IPv4 address");
  }
  uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return fmt::format("{}.{}.{}.{}", address >> 24 & 255, address >> 16 & 255,
                     address >> 8 & 255, address & 255);
}

// UTS #46 processing through ICU, nontransitional, with bidi and CONTEXTJ checks; the Closer frees
// the ICU object on every return once it is open.
Result<std::string> domain_to_ascii(const std::string &domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA *idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                &status);
  if (U_FAILURE(status)) {
    return err("invalid host");
  }
  struct Closer {
    UIDNA *idna;
    ~Closer() { uidna_close(idna); }
  } closer{idna};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // Four bytes per input byte plus slack as capacity; output that does not fit leaves ICU's status
  // failed, and that is answered as an invalid host.
  std::string out(domain.size() * 4 + 64, '\0');
  const int32_t length = uidna_nameToASCII_UTF8(
      idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
      static_cast<int32_t>(out.size()), &info, &status);
  // Label lengths are not checked (as browsers do not), and neither are
  // hyphens: "r3---sn-x.example" and "a-.example" are valid host names.
  const uint32_t ignored =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) {
    return err("invalid host");
  }
  out.resize(static_cast<std::size_t>(length));
  // A host made only of code points that map to nothing (a soft hyphen,
  // a combining grapheme joiner) is no host at all.
  if (out.empty()) {
    return err("empty host");
  }
  return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') {
      return err("invalid IPv6 address");
    }
    // The brackets are removed for inet_pton and put back by parse_ipv6.
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_char(c)) {
        return err("invalid host");
      }
    }
    return encode(input, EncodeSet::C0);
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) {
    return ascii;
  }
  for (char c : *ascii) {
    if (forbidden_domain_char(c)) {
      return err("invalid host");
    }
  }
  if (ends_in_number(*ascii)) {
    return parse_ipv4(*ascii);
  }
  return ascii;
}

bool single_dot(std::string_view s) {
  // Percent-encoded dots count as dots in either case of hex.
  return s == "." || s == "%2e" || s == "%2E";
}

// Two-byte inputs can only be ".."; longer ones are lower-cased so that ".%2E", "%2e." and
// "%2E%2e" all match.
bool double_dot(std::string_view s) {
  if (s.size() == 2) {
    return s == "..";
  }
  std::string l;
  for (char c : s) {
    l.push_back(lower(c));
  }
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A hierarchical path ("/a/b"), its dot segments resolved.
std::string normalise_path(std::string_view path, bool special) {
  // ".." drops the previous segment but never goes above the root, and "." is dropped; either one
  // as the last segment leaves an empty segment so the path ends in a slash: "/a/b/../." gives
  // "/a/". Special schemes also split on backslashes.
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!path.empty() && (path[0] == '/' || (special && path[0] == '\\'))) {
    start = 1;
  }
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/' &&
           !(special && path[end] == '\\')) {
      ++end;
    }
    const std::string_view segment = path.substr(start, end - start);
    const bool last = end >= path.size();
    if (double_dot(segment)) {
      if (!segments.empty()) {
        segments.pop_back();
      }
      if (last) {
        segments.emplace_back();
      }
    } else if (single_dot(segment)) {
      if (last) {
        segments.emplace_back();
      }
    } else {
      segments.push_back(encode(segment, EncodeSet::Path));
    }
    if (last) {
      break;
    }
    start = end + 1;
  }
  std::string out;
  for (const auto &segment : segments) {
    out += "/" + segment;
  }
  return out;
}

} // namespace

Result<ParsedUrl> parse_absolute_url(std::string_view input) {
  // Bytes up to 0x20 (controls and space) are cut from both ends; tab, LF and CR are then dropped
  // wherever they stand.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') {
      text.push_back(c);
    }
  }

  // scheme ":"
  std::size_t i = 0;
  // The scheme must start with a letter and run up to a ':'; "//host/x" or "example.com" counts as
  // relative.
  if (text.empty() || !is_alpha(text[0])) {
    return err("relative URL without a base");
  }
  while (i < text.size() &&
         (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' ||
          text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i >= text.size() || text[i] != ':') {
    return err("relative URL without a base");
  }
  ParsedUrl url;
  for (std::size_t k = 0; k < i; ++k) {
    url.scheme.push_back(lower(text[k]));
  }
  std::string_view rest = std::string_view(text).substr(i + 1);
  // A scheme is special when special_port knows it; only special schemes treat '\' as a slash.
  const auto default_port = special_port(url.scheme);
  const bool special = default_port.has_value();
  auto is_slash = [special](char c) {
    return c == '/' || (special && c == '\\');
  };

  // Fragment and query come off the end first.
  std::optional<std::string> fragment;
  // The first '#' ends the URL proper and the first '?' before it starts the query, so a '?'
  // inside the fragment stays there; each part is escaped with its own set.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string> query;
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = encode(rest.substr(mark + 1),
                   special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, mark);
  }

  std::optional<std::string> authority;
  const bool file = url.scheme == "file";
  if (special && !file) {
    while (!rest.empty() && is_slash(rest.front())) {
      rest.remove_prefix(1);
    }
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) {
      ++end;
    }
    authority = std::string(rest.substr(0, end));
    rest = rest.substr(end);
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) {
      ++end;
    }
    authority = std::string(rest.substr(0, end));
    rest = rest.substr(end);
  }

  std::string serialized = url.scheme + ":";
  if (authority) {
    std::string_view auth = *authority;
    std::string userinfo;
    bool has_userinfo = false;
    // The last '@' splits off the credentials, so an '@' in a password stays in the userinfo,
    // escaped; a password is kept only when it is not empty, so "u:@h" is written as "u@h".
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      has_userinfo = true;
      if (file) {
        return err("invalid host");
      }
      const std::string_view credentials = auth.substr(0, at);
      const auto colon = credentials.find(':');
      userinfo = encode(credentials.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos && colon + 1 < credentials.size()) {
        userinfo +=
            ":" + encode(credentials.substr(colon + 1), EncodeSet::Userinfo);
      }
      auth = auth.substr(at + 1);
    }
    std::string_view host_text = auth;
    std::string_view port_text;
    bool has_port = false;
    std::size_t search = 0;
    // A bracketed IPv6 host holds colons, so the port colon is searched for only after ']'.
    if (!auth.empty() && auth.front() == '[') {
      search = auth.find(']');
      if (search == std::string_view::npos) {
        return err("invalid IPv6 address");
      }
    }
    if (auto colon = auth.find(':', search); colon != std::string_view::npos) {
      host_text = auth.substr(0, colon);
      port_text = auth.substr(colon + 1);
      has_port = true;
    }
    if (file && has_port) {
      return err("invalid host");
    }
    std::optional<uint32_t> port;
    if (!port_text.empty()) {
      uint32_t value = 0;
      for (char c : port_text) {
        if (!is_digit(c)) {
          return err("invalid port number");
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) {
          return err("invalid port number");
        }
      }
      port = value;
    }
    if (host_text.empty() && special && !file) {
      return err("empty host");
    }
    // An "@" or a ":" promises a host: "msvo://@/x" and "msvo://:/x" are
    // not URLs, while "msvo:///x" is.
    if (host_text.empty() && (has_userinfo || has_port)) {
      return err("empty host");
    }
    std::string host;
    if (!host_text.empty()) {
      auto parsed = parse_host(host_text, special);
      if (!parsed) {
        return std::move(parsed).take_error();
      }
      host = std::move(*parsed);
    }
    if (file && host == "localhost") {
      host.clear();
    }
    serialized += "//";
    if (!userinfo.empty()) {
      serialized += userinfo + "@";
    }
    serialized += host;
    if (port && !(special && static_cast<int>(*port) == *default_port)) {
      serialized += fmt::format(":{}", *port);
    }
  } else if (file) {
    serialized += "//";
  }

  if (special || authority || (!rest.empty() && rest.front() == '/')) {
    std::string path;
    if (rest.empty()) {
      path = special ? "/" : "";
    } else {
      path = normalise_path(rest, special);
    }
    // Without an authority, a path starting with "//" would read back as one; the "/." prefix
    // prevents that, so "web+x:/.//p" keeps its form.
    if (!authority && !file && path.size() >= 2 && path[0] == '/' &&
        path[1] == '/') {
      serialized += "/.";
    }
    serialized += path;
  } else {
    // Any other text after the scheme, such as "mailto:a@b", is kept as it is apart from control
    // and non-ASCII bytes.
    serialized += encode(rest, EncodeSet::C0); // an opaque path
  }
  if (query) {
    serialized += "?" + *query;
  }
  if (fragment) {
    serialized += "#" + *fragment;
  }
  url.serialized = std::move(serialized);
  return url;
}

} // namespace util
