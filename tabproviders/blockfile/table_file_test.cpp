// Lines and columns of the table files.
#include "kstab/table_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ks/text.h"

namespace {

using ks::tab::LineReader;

std::vector<std::string> Lines(std::string_view bytes, bool* failed = nullptr) {
  LineReader reader(bytes);
  std::vector<std::string> out;
  std::string_view line;
  while (reader.Next(&line)) out.emplace_back(line);
  if (failed) *failed = reader.failed();
  return out;
}

using V = std::vector<std::string>;

TEST(LineReader, ReadsTablesWrittenByEitherSystem) {
  struct Case {
    std::string bytes;
    V lines;
  } cases[] = {
      {"", {}},
      {"a\tb", {"a\tb"}},
      {"a\r\nb", {"a", "b"}},          // CR LF as written on disk
      {"a\nb\n", {"a", "b"}},          // LF only, trailing break
      {"a\r\n\r\nb", {"a", "", "b"}},  // an empty line counts
      {"a\rb\r\n", {"a\rb"}},          // a lone CR stays
      {"a\r", {"a"}},                  // a CR ending the file does not reach the last column
      {"a\r\r\nb", {"a", "b"}},        // nor do several
      {"a\r\nb\x1A"
       "c\r\nd",
       {"a", "b"}},                               // Ctrl-Z ends the file
      {std::string("a\0x\r\nb", 7), {"a", "b"}},  // the text of a line ends at a NUL
      {std::string("\0x\r\nb", 5), {"", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lines(c.bytes), c.lines) << testing::PrintToString(c.bytes);
}

TEST(LineReader, ReadsLongLinesWholeAndCountsEveryLine) {
  const std::string longLine(3000, 'x');
  const std::string bytes = "a\r\n" + longLine + "\tz\r\n\r\nb";
  LineReader reader(bytes);
  std::string_view line;
  std::vector<int> numbers;
  std::vector<size_t> sizes;
  while (reader.Next(&line)) {
    numbers.push_back(reader.lineNumber());
    sizes.push_back(line.size());
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 3002, 0, 1}));
}

// Streams deliver data in pieces; lines that straddle reads must come out whole.
TEST(LineReader, JoinsLinesAcrossReadsAndStopsAtItsLimit) {
  struct Source {
    std::string data;
    size_t pos = 0;
    static long Read(void* ctx, char* buf, size_t size) {
      auto* s = static_cast<Source*>(ctx);
      const size_t n = std::min<size_t>({size, 7, s->data.size() - s->pos});
      std::copy_n(s->data.data() + s->pos, n, buf);
      s->pos += n;
      return static_cast<long>(n);
    }
  };
  std::string data;
  for (int i = 0; i < 2000; ++i) data += "line" + std::to_string(i) + "\tcol\r\n";
  Source src{data};
  LineReader reader(&Source::Read, &src);
  std::string_view line;
  int n = 0;
  while (reader.Next(&line)) {
    ASSERT_EQ(line, "line" + std::to_string(n) + "\tcol");
    ++n;
  }
  EXPECT_FALSE(reader.failed());
  EXPECT_EQ(n, 2000);

  Source big{std::string(200, 'y') + "\r\nz"};
  LineReader limited(&Source::Read, &big, 100);
  EXPECT_FALSE(limited.Next(&line));
  EXPECT_TRUE(limited.failed());
}

TEST(LineReader, ReportsAReadError) {
  LineReader reader([](void*, char*, size_t) -> long { return -1; }, nullptr);
  std::string_view line;
  EXPECT_FALSE(reader.Next(&line));
  EXPECT_TRUE(reader.failed());
}

// The column rule is the GetField rule of the foundation; both must agree.
TEST(Columns, AgreeWithGetField) {
  const char* lines[] = {"a\tb\tc", "abc", "", "\t", "a\t\tc", "a\tb", "\t\tx\t", "x\ty\tz\tw"};
  for (const char* line : lines) {
    for (int index = 0; index <= 6; ++index) {
      for (int size : {2, 3, 1024}) {
        char buf[1024];
        std::strcpy(buf, "untouched");
        const int r = GetField(line, "\t", index, buf, size, 0);
        const auto col = ks::tab::GetColumn(line, index, static_cast<size_t>(size));
        EXPECT_EQ(col.present, r == 1) << line << " #" << index << " size " << size;
        // Whether the buffer was written (with the column, or emptied as too long).
        EXPECT_EQ(col.writes(), std::strcmp(buf, "untouched") != 0)
            << line << " #" << index << " size " << size;
        if (col.writes()) {
          EXPECT_EQ(col.text, buf) << line << " #" << index;
        }
      }
    }
  }
}

TEST(Columns, SplitNormalisesToTheTablesColumnCount) {
  struct Case {
    const char* line;
    V cols;
    size_t real;
  } cases[] = {
      {"a\t1\tA", {"a", "1", "A"}, 3},
      {"a\t1", {"a", "1", "1"}, 2},  // a short line repeats its last column
      {"a", {"a", "", ""}, 1},       // no TAB: no inherited columns
      {"a\t1\tA\textra\tmore", {"a", "1", "A"}, 5},
      {"\t\t", {"", "", ""}, 3},
  };
  for (const auto& c : cases) {
    std::string_view cols[3];
    EXPECT_EQ(ks::tab::SplitColumns(c.line, cols), c.real) << c.line;
    EXPECT_EQ((V{std::string(cols[0]), std::string(cols[1]), std::string(cols[2])}), c.cols)
        << c.line;
  }
}

TEST(Columns, ParseIntIsAtoi) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"12", 12},
               {"  -7x", -7},
               {"+3", 3},
               {"abc", 0},
               {"", 0},
               {"99999999999", INT32_MAX},
               {"-99999999999", INT32_MIN},
               {"-2147483648", INT32_MIN},
               {"\t5", 5}};
  for (const auto& c : cases) EXPECT_EQ(ks::tab::ParseInt(c.text), c.value) << c.text;
}

TEST(Columns, CompareWithoutCase) {
  EXPECT_TRUE(ks::tab::EqualNoCase("Sales", "sALES"));
  EXPECT_FALSE(ks::tab::EqualNoCase("Sales", "Sale"));
  EXPECT_FALSE(ks::tab::EqualNoCase("\xC9", "\xE9"));  // ASCII letters only
}

TEST(TableWriter, PutsTheBreakInFrontOfEveryLineButTheFirst) {
  ks::tab::TableWriter out;
  const std::string_view cols[] = {"a", "1", "A"};
  out.PutLine(cols);
  out.BeginLine();
  out.Put("b");
  out.PutTab();
  out.PutInt(-5);
  EXPECT_EQ(out.data(), "a\t1\tA\r\nb\t-5");
}

}  // namespace
