// The driver's read buffer: bytes appended read by read, lines cut out of
// it, checked against the same bytes kept in a std::string.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/read_buffer.hpp"

namespace {

using shell::ReadBuffer;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Cuts the whole lines out of `in` as the driver's reader does: a line
// longer than `long_bytes` that starts the buffer takes the block with it
// and what follows goes to a new one; shorter lines are copied out, and
// what is left is moved to the front. `scanned` is how much of `in` was
// searched already.
std::vector<ReadBuffer> cut(ReadBuffer &in, std::size_t &scanned,
                            std::size_t long_bytes) {
  std::vector<ReadBuffer> lines;
  std::size_t start = 0;
  for (std::size_t end;
       (end = in.find('\n', std::max(start, scanned))) != ReadBuffer::npos;) {
    const std::size_t length = end - start;
    if (start == 0 && length > long_bytes) {
      ReadBuffer text = std::move(in);
      in = ReadBuffer(text.view().substr(end + 1));
      text.truncate(length);
      lines.push_back(std::move(text));
      scanned = 0;
      continue;
    }
    lines.emplace_back(in.view().substr(start, length));
    start = end + 1;
  }
  in.erase_front(start);
  scanned = in.size();
  return lines;
}

// The same on a std::string: every whole line out, the rest kept.
std::vector<std::string> cut(std::string &in) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = in.find('\n', start)) != std::string::npos;) {
    lines.push_back(in.substr(start, end - start));
    start = end + 1;
  }
  in.erase(0, start);
  return lines;
}

// Appends each read to a buffer and to a string, cutting the lines after
// each; both must give the same lines and keep the same rest.
void expect_same_as_string(const std::vector<std::string> &reads,
                           std::size_t long_bytes) {
  ReadBuffer in;
  std::size_t scanned = 0;
  std::string model;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE("read " + std::to_string(i));
    in.append(reads[i]);
    model += reads[i];
    ASSERT_EQ(in.view(), model);
    const std::vector<ReadBuffer> lines = cut(in, scanned, long_bytes);
    const std::vector<std::string> expected = cut(model);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t l = 0; l < lines.size(); ++l) {
      ASSERT_EQ(lines[l].view(), expected[l]) << "line " << l;
      ASSERT_EQ(lines[l].size(), expected[l].size());
    }
    ASSERT_EQ(in.view(), model);
    ASSERT_EQ(in.size(), model.size());
    ASSERT_EQ(in.empty(), model.empty());
  }
}

std::vector<std::string> repeated(std::string_view read, int times) {
  return std::vector<std::string>(times, std::string(read));
}

std::string letters(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>('a' + i % 26);
  }
  return s;
}

TEST(ReadBufferTest, CutsTheLinesAStringWould) {
  struct Case {
    const char *name;
    std::vector<std::string> reads;
    std::size_t long_bytes;
  };
  // A long line built of 64 KiB reads, well past where the block is first
  // grown, then cut in the middle of a read with a rest behind it.
  std::vector<std::string> long_reads = repeated(letters(1 << 16), 20);
  long_reads.push_back(letters(100) + "\n{\"id\":2}\n{\"i");
  long_reads.push_back("d\":3}\n");
  // Two long lines in a row, the second starting in the read that ends the
  // first.
  std::vector<std::string> two_long = {letters(5000),
                                       letters(3000) + "\n" + letters(4000),
                                       letters(6000) + "\nx"};
  const Case cases[] = {
      {"many small reads, a line each", repeated("{\"id\":1}\n", 2000), 1024},
      {"many small reads, no line end until the last",
       [] {
         auto reads = repeated("abc", 3000);
         reads.push_back("\n");
         return reads;
       }(),
       1 << 20},
      {"one large read of many lines",
       {[] {
         std::string s;
         for (int i = 0; i < 20000; ++i) {
           s += letters(i % 50) + "\n";
         }
         return s;
       }()},
       1 << 20},
      {"lines cut across reads", {"ab", "c\nd", "e", "f\ng\nh", "\n"}, 1024},
      {"a rest behind each line is moved to the front",
       {"one\ntw", "o\nthr", "ee\nfour\nfi", "ve"},
       1024},
      {"empty lines and empty reads", {"", "\n", "\n\n", "", "x\n\n"}, 1024},
      {"a line feed alone ends a long line", {letters(300), "\n", "y\n"}, 16},
      {"a long line takes the block", long_reads, 1 << 16},
      {"long lines in a row", two_long, 1000},
      {"a read past twice the block", {"a", letters(1 << 20) + "\nb"}, 1024},
      {"a short line after a long one in the same read",
       {"0123456789012345678901234\nab\ncd"},
       16},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_as_string(c.reads, c.long_bytes);
  }
}

TEST(ReadBufferTest, ALongLineIsNotCopiedOutOfTheBuffer) {
  ReadBuffer in;
  std::size_t scanned = 0;
  for (int i = 0; i < 32; ++i) {
    in.append(letters(1 << 16));
  }
  in.append("end\nrest");
  const char *block = in.data();
  std::vector<ReadBuffer> lines = cut(in, scanned, 1 << 16);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].data(), block);
  EXPECT_EQ(lines[0].size(), (32u << 16) + 3);
  EXPECT_EQ(lines[0].view().substr(lines[0].size() - 3), "end");
  EXPECT_EQ(in.view(), "rest");
}

TEST(ReadBufferTest, MovedFromAndResetBuffersAreEmptyAndUsable) {
  ReadBuffer a(std::string_view("hello\nworld"));
  ReadBuffer b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.find('\n'), ReadBuffer::npos);
  EXPECT_EQ(b.view(), "hello\nworld");

  ReadBuffer c(std::string_view("old"));
  c = std::move(b);
  EXPECT_EQ(c.view(), "hello\nworld");
  EXPECT_TRUE(b.empty());

  a.append("again");
  EXPECT_EQ(a.view(), "again");
  c.reset();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.data(), nullptr);
  c.append("x\n");
  EXPECT_EQ(c.find('\n'), 1u);
}

TEST(ReadBufferTest, FindEraseAndTruncateAtTheirEdges) {
  ReadBuffer in(std::string_view("a\nb\n"));
  EXPECT_EQ(in.find('\n', 0), 1u);
  EXPECT_EQ(in.find('\n', 1), 1u);
  EXPECT_EQ(in.find('\n', 2), 3u);
  EXPECT_EQ(in.find('\n', 4), ReadBuffer::npos);
  EXPECT_EQ(in.find('\n', ReadBuffer::npos), ReadBuffer::npos);
  EXPECT_EQ(in.find('z'), ReadBuffer::npos);

  in.truncate(10);
  EXPECT_EQ(in.view(), "a\nb\n");
  in.erase_front(0);
  EXPECT_EQ(in.view(), "a\nb\n");
  in.erase_front(2);
  EXPECT_EQ(in.view(), "b\n");
  in.erase_front(5);
  EXPECT_TRUE(in.empty());
  in.append("c");
  EXPECT_EQ(in.view(), "c");
}

TEST(ReadBufferTest, AnAppendThatCannotGrowThrowsAndKeepsWhatWasRead) {
  ReadBuffer in(std::string_view("kept"));
  const char *const data = in.data();
  // Its size would wrap around: refused before anything is allocated.
  const std::string_view past_max(data, SIZE_MAX - 1);
  EXPECT_THROW(in.append(past_max), std::bad_alloc);
  EXPECT_EQ(in.view(), "kept");
  if (!kSanitized) {
    // More than the address space: the allocator refuses it (under ASan
    // such a request ends the process).
    const std::string_view huge(data, SIZE_MAX / 4);
    EXPECT_THROW(in.append(huge), std::bad_alloc);
    EXPECT_EQ(in.view(), "kept");
  }
}

RC_GTEST_PROP(ReadBufferTest, AnyReadsCutAsAStringWould, ()) {
  const auto reads = *rc::gen::container<std::vector<std::string>>(
      rc::gen::container<std::string>(rc::gen::element('a', 'b', '\n')));
  const auto long_bytes = *rc::gen::inRange<std::size_t>(0, 8);
  ReadBuffer in;
  std::size_t scanned = 0;
  std::string model;
  for (const std::string &read : reads) {
    in.append(read);
    model += read;
    const std::vector<ReadBuffer> lines = cut(in, scanned, long_bytes);
    const std::vector<std::string> expected = cut(model);
    RC_ASSERT(lines.size() == expected.size());
    for (std::size_t l = 0; l < lines.size(); ++l) {
      RC_ASSERT(lines[l].view() == expected[l]);
    }
    RC_ASSERT(in.view() == model);
  }
}

} // namespace
