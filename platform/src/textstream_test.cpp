// Windows text-mode streams: exact bytes on disk and in memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ksp/error.h"
#include "ksp/fault.h"
#include "ksp/files.h"

namespace fs = ksp::fs;
namespace stdfs = std::filesystem;

namespace {

class TextStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "kstext-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    ksp::fault::DisarmAll();
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void PutRaw(const std::string& rel, const std::string& bytes) {
    std::ofstream(P(rel), std::ios::binary) << bytes;
  }
  std::string GetRaw(const std::string& rel) const {
    std::ifstream in(P(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes text through a stream opened with mode.
  void Write(const std::string& rel, const char* mode, const std::string& text) {
    FILE* f = fs::OpenStream(P(rel), mode);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(fclose(f), 0);
  }
  // Reads a whole stream with fread (chunk bytes at a time).
  std::string Read(const std::string& rel, const char* mode = "r", size_t chunk = 4096,
                   fs::CtrlZ ctrlZ = fs::CtrlZ::kEndsFile) {
    FILE* f = fs::OpenStream(P(rel), mode, ctrlZ);
    EXPECT_NE(f, nullptr);
    if (!f) return "";
    std::string out;
    std::string buf(chunk, '\0');
    size_t n;
    while ((n = fread(buf.data(), 1, chunk, f)) > 0) out.append(buf.data(), n);
    EXPECT_TRUE(feof(f));
    EXPECT_FALSE(ferror(f));
    EXPECT_EQ(fclose(f), 0);
    return out;
  }
  std::string root_;
};

TEST_F(TextStreamTest, WritingTranslatesLineFeeds) {
  struct Case {
    std::string memory, disk;
  };
  for (const auto& c :
       {Case{"a\nb", "a\r\nb"}, Case{"\n\n", "\r\n\r\n"}, Case{"a\r\nb", "a\r\r\nb"},
        Case{"lone\rcr", "lone\rcr"}, Case{"", ""}, Case{"x\n", "x\r\n"}}) {
    Write("w.txt", "w", c.memory);
    EXPECT_EQ(GetRaw("w.txt"), c.disk);
  }
  // fprintf and fputs go the same way; binary mode is untouched.
  FILE* f = fs::OpenStream(P("p.txt"), "wt");
  ASSERT_NE(f, nullptr);
  fprintf(f, "%s\t%d", "first", 1);
  fputs("\nsecond\t2", f);
  ASSERT_EQ(fclose(f), 0);
  EXPECT_EQ(GetRaw("p.txt"), "first\t1\r\nsecond\t2");
  Write("b.bin", "wb", "a\nb");
  EXPECT_EQ(GetRaw("b.bin"), "a\nb");
}

TEST_F(TextStreamTest, ReadingTranslatesCrLfAndStopsAtCtrlZ) {
  struct Case {
    std::string disk, memory;
    std::string data;  // read as outside content (a Ctrl-Z is data); "=" as memory
  };
  for (const auto& c : {
           Case{"a\r\nb", "a\nb", "="},
           Case{"a\nb", "a\nb", "="},          // a bare LF stays
           Case{"lone\rcr", "lone\rcr", "="},  // a lone CR stays
           Case{"end\r", "end\r", "="},        // also at the end of the file
           Case{"\r\r\n", "\r\n", "="},
           Case{"\r\n\r\n", "\n\n", "="},
           Case{"data\x1A"
                "after",
                "data",
                "data\x1A"
                "after"},  // Ctrl-Z ends the file, unless it is data
           Case{"\x1A", "", "\x1A"},
           Case{"a\r\x1A\r\n", "a\r", "a\r\x1A\n"},
           Case{"X-Pad: \x1A\r\n\r\nbody\r\n", "X-Pad: ", "X-Pad: \x1A\n\nbody\n"},
           Case{"", "", "="},
       }) {
    PutRaw("r.txt", c.disk);
    EXPECT_EQ(Read("r.txt"), c.memory);
    EXPECT_EQ(Read("r.txt", "r", 1), c.memory);  // one byte per call
    EXPECT_EQ(Read("r.txt", "rb"), c.disk);
    const std::string data = c.data == "=" ? c.memory : c.data;
    EXPECT_EQ(Read("r.txt", "r", 4096, fs::CtrlZ::kIsData), data);
    EXPECT_EQ(Read("r.txt", "r", 1, fs::CtrlZ::kIsData), data);
    EXPECT_EQ(Read("r.txt", "rb", 4096, fs::CtrlZ::kIsData), c.disk);
  }
  // Appending to outside content keeps a Ctrl-Z that ends it.
  PutRaw("z.txt", std::string("old\r\n\x1A"));
  FILE* f = fs::OpenStream(P("z.txt"), "a", fs::CtrlZ::kIsData);
  ASSERT_NE(f, nullptr);
  fputs("new\n", f);
  ASSERT_EQ(fclose(f), 0);
  EXPECT_EQ(GetRaw("z.txt"), std::string("old\r\n\x1Anew\r\n"));
}

TEST_F(TextStreamTest, CrLfAcrossTheReadBufferBoundary) {
  // The cookie reads 64 KiB at a time: put the CR as the last byte of the
  // first block, then a lone CR there.
  const size_t block = 64 * 1024;
  for (char after : {'\n', 'x'}) {
    std::string disk(block - 1, 'a');
    disk += '\r';
    disk += after;
    disk += "tail";
    PutRaw("edge.txt", disk);
    std::string expected(block - 1, 'a');
    if (after == '\n') {
      expected += "\ntail";
    } else {
      expected += "\rxtail";
    }
    EXPECT_EQ(Read("edge.txt"), expected);
    EXPECT_EQ(Read("edge.txt", "r", 1000), expected);
  }
  // fgets line by line, as the table readers do.
  PutRaw("lines.txt", std::string(block - 2, 'z') + "\r\nsecond\r\nthird");
  FILE* f = fs::OpenStream(P("lines.txt"), "r");
  ASSERT_NE(f, nullptr);
  std::string buf(block + 16, '\0');
  ASSERT_NE(fgets(buf.data(), static_cast<int>(buf.size()), f), nullptr);
  EXPECT_EQ(std::string(buf.c_str()), std::string(block - 2, 'z') + "\n");
  ASSERT_NE(fgets(buf.data(), static_cast<int>(buf.size()), f), nullptr);
  EXPECT_STREQ(buf.c_str(), "second\n");
  ASSERT_NE(fgets(buf.data(), static_cast<int>(buf.size()), f), nullptr);
  EXPECT_STREQ(buf.c_str(), "third");
  EXPECT_EQ(fgets(buf.data(), static_cast<int>(buf.size()), f), nullptr);
  EXPECT_EQ(fclose(f), 0);
}

TEST_F(TextStreamTest, LargeRoundTrip) {
  std::string text;
  for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) {
    text += "line " + std::to_string(i) + "\twith\rcr\n";
    if (i % 97 == 0) text += std::string(static_cast<size_t>(i % 5000), 'w');
  }
  Write("big.txt", "w", text);
  size_t lfs = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(stdfs::file_size(P("big.txt")), text.size() + lfs);
  EXPECT_EQ(Read("big.txt"), text);
  EXPECT_EQ(Read("big.txt", "r", 100000), text);
}

TEST_F(TextStreamTest, AppendAndUpdateModes) {
  Write("a.txt", "w", "one\n");
  Write("a.txt", "a", "two\n");
  Write("a.txt", "at", "three");
  EXPECT_EQ(GetRaw("a.txt"), "one\r\ntwo\r\nthree");
  // "a+" reads from the start and appends at the end.
  FILE* f = fs::OpenStream(P("a.txt"), "a+");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "one\n");
  fputs("\nfour", f);
  ASSERT_EQ(fclose(f), 0);
  EXPECT_EQ(GetRaw("a.txt"), "one\r\ntwo\r\nthree\r\nfour");
  // A Ctrl-Z that ends the file goes before appending, in "a" and "a+", so the
  // appended lines are read; one inside the file stays.
  for (const char* mode : {"a", "a+", "at"}) {
    SCOPED_TRACE(mode);
    PutRaw("z.txt", std::string("x\x1Ay\r\nold\r\n\x1A"));
    f = fs::OpenStream(P("z.txt"), mode);
    ASSERT_NE(f, nullptr);
    fputs("new\n", f);
    ASSERT_EQ(fclose(f), 0);
    EXPECT_EQ(GetRaw("z.txt"), std::string("x\x1Ay\r\nold\r\nnew\r\n"));
  }
  PutRaw("z.txt", std::string("old\r\n\x1A"));
  Write("z.txt", "ab", "bin");  // binary appends keep every byte
  EXPECT_EQ(GetRaw("z.txt"), std::string("old\r\n\x1A"
                                         "bin"));
  // "r+" and "w+" in text mode are refused at open (a write after a read could
  // not be placed); in binary mode they are plain stdio.
  for (const char* mode : {"r+", "w+", "r+t", "w+t"}) {
    EXPECT_EQ(fs::OpenStream(P("a.txt"), mode), nullptr) << mode;
    EXPECT_EQ(ksp::GetLastError(), 87u);
  }
  EXPECT_EQ(GetRaw("a.txt"), "one\r\ntwo\r\nthree\r\nfour");
  f = fs::OpenStream(P("a.txt"), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "one\r\n");
  ASSERT_EQ(fseek(f, 0, SEEK_CUR), 0);
  fputs("TWO", f);
  ASSERT_EQ(fclose(f), 0);
  EXPECT_EQ(GetRaw("a.txt"), "one\r\nTWO\r\nthree\r\nfour");
  // "x" creates exclusively.
  EXPECT_EQ(fs::OpenStream(P("a.txt"), "wx"), nullptr);
  EXPECT_EQ(ksp::GetLastError(), 80u);
}

TEST_F(TextStreamTest, SeekingATextStreamFails) {
  Write("s.txt", "w", "abc\n");
  FILE* f = fs::OpenStream(P("s.txt"), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fgetc(f), 'a');
  errno = 0;
  EXPECT_EQ(ftell(f), -1L);
  EXPECT_EQ(errno, ESPIPE);
  EXPECT_NE(fseek(f, 0, SEEK_SET), 0);
  EXPECT_EQ(fgetc(f), 'b');  // the failed seek moved nothing
  EXPECT_EQ(fclose(f), 0);
  // Binary streams seek as usual.
  f = fs::OpenStream(P("s.txt"), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fseek(f, 0, SEEK_END), 0);
  EXPECT_EQ(ftell(f), 5L);
  EXPECT_EQ(fclose(f), 0);
}

TEST_F(TextStreamTest, FailedWritesSurfaceAtClose) {
  using ksp::fault::Op;
  // The only write happens at fclose: it must report the failure.
  FILE* f = fs::OpenStream(P("full.txt"), "w");
  ASSERT_NE(f, nullptr);
  fputs("table line\n", f);
  ksp::fault::Arm(Op::kWrite, 1, ENOSPC);
  EXPECT_EQ(fclose(f), EOF);
  // A failing close of the descriptor too.
  f = fs::OpenStream(P("close.txt"), "w");
  ASSERT_NE(f, nullptr);
  fputs("x", f);
  ksp::fault::Arm(Op::kClose, 1, EIO);
  EXPECT_EQ(fclose(f), EOF);
  // A read error is an error, not an end of file.
  Write("r.txt", "w", "data");
  f = fs::OpenStream(P("r.txt"), "r");
  ASSERT_NE(f, nullptr);
  ksp::fault::Arm(Op::kRead, 1, EIO);
  EXPECT_EQ(fgetc(f), EOF);
  EXPECT_TRUE(ferror(f));
  fclose(f);
  // An injected open failure gives its error number and no stream.
  ksp::fault::Arm(Op::kOpen, 1, EACCES);
  EXPECT_EQ(fs::OpenStream(P("r.txt"), "r"), nullptr);
  EXPECT_EQ(ksp::GetLastError(), 5u);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(TextStreamTest, OpensThroughWindowsPaths) {
  stdfs::create_directories(P("Tables/Sub"));
  PutRaw("Tables/Sub/POSTOFFICE.TAB", "Sales\tSALES\r\nHR\tHR");
  std::string win = root_ + "\\TABLES\\sub\\postoffice.tab";
  FILE* f = fs::OpenStream(win, "r");
  ASSERT_NE(f, nullptr);
  char line[1024];
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "Sales\tSALES\n");
  fclose(f);
  // Writing by another spelling updates the same file.
  f = fs::OpenStream(win, "w");
  ASSERT_NE(f, nullptr);
  fputs("only\tline", f);
  ASSERT_EQ(fclose(f), 0);
  EXPECT_EQ(GetRaw("Tables/Sub/POSTOFFICE.TAB"), "only\tline");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(P("Tables/Sub")), stdfs::directory_iterator()),
            1);
}

}  // namespace
