// Absolute URLs as browsers read them.
#include <gtest/gtest.h>

#include "util/url.hpp"

namespace {

TEST(Url, ParsesAndWritesAbsoluteUrls) {
  struct Case {
    const char *input;
    const char *written; // nullptr: not an absolute URL
  };
  const Case cases[] = {
      // the application's own scheme (not special): kept as written
      {"msvo://open?chat=1#top", "msvo://open?chat=1#top"},
      {"MSVO://Open/a/../b", "msvo://Open/b"},
      {"msvo:chat/42", "msvo:chat/42"},
      {"msvo://", "msvo://"},
      {"  msvo://x\t\n ", "msvo://x"},
      {"msvo://a b/c d?e f#g h", nullptr}, // a space in the host
      {"msvo://host/c d?e f#g h", "msvo://host/c%20d?e%20f#g%20h"},
      {"msvo://h:99999", nullptr},
      {"msvo://h:12x", nullptr},
      {"msvo://[::1]:8080/x", "msvo://[::1]:8080/x"},
      {"msvo://[::1/x", nullptr},
      {"msvo://ho<st/", nullptr},
      // an "@" or ":" in the authority needs a host after it
      {"msvo://@/chat", nullptr},
      {"msvo://:/chat", nullptr},
      {"msvo://user@/chat", nullptr},
      {"msvo://:80/chat", nullptr},
      {"msvo:///chat", "msvo:///chat"},
      {"msvo://user@host:1/chat", "msvo://user@host:1/chat"},
      // special schemes: host checks and their written form
      {"HTTPS://Example.COM", "https://example.com/"},
      {"https://example.com:443/a/./b/../c", "https://example.com/a/c"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http:\\\\example.com\\a", "http://example.com/a"},
      {"https://user:pw@example.com/", "https://user:pw@example.com/"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://1.2.3.256/", nullptr},
      {"http://[::ffff:1:2]/", "http://[::ffff:1:2]/"},
      {"https:///", nullptr},
      {"https://exa%20mple.com/", nullptr},
      // hyphens anywhere in a label of a special scheme's host
      {"https://r3---sn-ab5l6nzr.example.com/v",
       "https://r3---sn-ab5l6nzr.example.com/v"},
      {"http://a-.example/", "http://a-.example/"},
      {"http://-a.example/", "http://-a.example/"},
      {"https://xn--a.example/", nullptr}, // not valid punycode
      {"https://@example.com/", "https://example.com/"},
      {"https://@/x", nullptr},
      // hosts that map to nothing are empty once turned into ASCII
      {"https://\u00AD/x", nullptr},
      {"https://%C2%AD/x", nullptr},
      {"http:cha\x19%@\xCD\x8F", nullptr},
      {"https://a\u00AD.example/", "https://a.example/"},
      {"file:///tmp/a b", "file:///tmp/a%20b"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      // not absolute
      {"", nullptr},
      {"not a url", nullptr},
      {"/relative/path", nullptr},
      {"1abc:x", nullptr},
      {"://x", nullptr},
  };
  for (const auto &c : cases) {
    auto url = util::parse_absolute_url(c.input);
    if (c.written == nullptr) {
      EXPECT_FALSE(url.ok()) << c.input << " -> " << url->serialized;
    } else {
      ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
      EXPECT_EQ(url->serialized, c.written) << c.input;
    }
  }
  EXPECT_EQ(util::parse_absolute_url("MSVO://x")->scheme, "msvo");
}

} // namespace
