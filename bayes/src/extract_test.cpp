/*
 * Drives the message extractor end to end. Each test writes a message file, points a MessageTokens
 * at it, and checks both the text ParseMessageFile collects and its return value. The Extract
 * fixture's Parse helper does the write, the parse and a NUL-termination check, then returns the
 * text by its length so embedded NULs survive. The cases cover header and multipart shapes,
 * transfer encodings, HTML tag stripping and the processHtml switch, and the text length limit.
 * They also cover long header lines, bounded nesting, files that cannot be read, and reads that
 * fault part way.
 */
#include "bayes/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <memory>
#include <string>

#include "ksp/error.h"
#include "ksp/fault.h"
#include "test_support.h"

namespace bayes {
namespace {

using namespace std::string_literals;

// Messages are stored as the mail system stores them: CR LF line ends.
std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Each line feed gains a carriage return before it, so "a\nb" becomes "a\r\nb"; text that
    // already holds CR LF would get a second CR.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class Extract : public ::testing::Test {
 protected:
  // Every call rewrites the same m.eml, so calls within one test replace each other's message. The
  // text is rebuilt from textLength, not from the first NUL, so NUL bytes kept by the extractor
  // appear in the result.
  std::string Parse(const std::string& disk, int* result = nullptr) {
    const std::string path = env.path("m.eml");
    kstest::WriteFile(path, disk);
    auto m = std::make_unique<MessageTokens>();
    m->SetPath(path.c_str());
    const int r = ParseMessageFile(*m);
    if (result != nullptr) *result = r;
    // The extractor must leave a terminator right after the collected text.
    EXPECT_EQ(m->text[m->textLength], '\0');
    return std::string(m->text, static_cast<size_t>(m->textLength));
  }
  kstest::TestEnv env;
  test::EngineDefaults defaults;
};

TEST_F(Extract, MessageShapes) {
  // Expected from this message: the preamble and epilogue add nothing, and the HTML part loses its
  // text before the first tag and its tags. The multipart/related part and the base64 image part
  // add nothing, and the plain part after the image is still kept.
  const std::string mixed =
      "Subject: Mixed\n"
      "Content-Type: multipart/mixed; boundary=\"OUT\"\n"
      "\n"
      "preamble\n"
      "--OUT\n"
      "Content-Type: multipart/alternative; boundary=\"IN\"\n"
      "\n"
      "--IN\n"
      "Content-Type: text/plain; charset=us-ascii\n"
      "\n"
      "plain alt\n"
      "--IN\n"
      "Content-Type: text/html\n"
      "\n"
      "dropped part<p>kept\n"
      "<b>Hello</b> <i>World</i>\n"
      "--IN--\n"
      "\n"
      "--OUT\n"
      "Content-Type: multipart/related; boundary=\"REL\"\n"
      "\n"
      "--REL\n"
      "Content-Type: text/plain\n"
      "\n"
      "related text is skipped\n"
      "--REL--\n"
      "--OUT\n"
      "Content-Type: image/png\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "iVBORw0KGgo=\n"
      "--OUT\n"
      "Content-Type: text/plain\n"
      "\n"
      "after the image\n"
      "--OUT--\n"
      "epilogue\n";
  // Each case pairs a message, written with LF and converted by Crlf, with the exact text
  // expected. Only the Subject value and body text are collected; a header such as From adds
  // nothing.
  struct Case {
    const char* name;
    std::string message;
    std::string text;
  } cases[] = {
      {"plain", "Subject: Cheap pills\nFrom: a\n\nBody line\nsecond\n",
       "Cheap pills\nBody line\nsecond\n"},
      {"single-part html keeps its tags", "Subject: s\nContent-Type: text/html\n\n<p>Hi</p>\n",
       "s\n<p>Hi</p>\n"},
      {"nested alternative, related skipped, image skipped", mixed,
       "Mixed\nplain alt\nkept\nHello World\nafter the image\n"},
      {"quoted-printable body",
       "Content-Transfer-Encoding: quoted-printable\n\nsoft=\nbreak caf=E9 a=3Db\n",
       "soft\nbreak caf\xe9 a=b\n"},
      {"base64 body, a bad line contributes nothing",
       "Subject: b\nContent-Transfer-Encoding: base64\n\nSGVsbG8gV29ybGQ=\nSGVs*\nISEh\n",
       "b\nHello World!!!"},
      {"only a lower-case html type is scanned for tags",
       "Content-Type: multipart/mixed; boundary=H\n\n--H\nContent-Type: TEXT/HTML\n\n<p>Up</p>\n"
       "--H\nContent-Type: Text/Html\n\n<p>Mixed</p>\n--H\nContent-Type: "
       "text/html\n\n<p>Low</p>\n--H--\n",
       "<p>Up</p>\n<p>Mixed</p>\nLow\n"},
      {"base64 part then a part without encoding",
       "Content-Type: multipart/mixed; boundary=B\n\n--B\nContent-Type: text/plain\n"
       "Content-Transfer-Encoding: base64\n\nSGVsbG8gV29ybGQ=\n--B\nContent-Type: "
       "text/plain\n\nplain\n--B--\n",
       "Hello Worldplain\n"},
      {"boundary on a folded line",
       "Content-Type: multipart/mixed;\n\tboundary=\"F\"\n\n--F\nContent-Type: "
       "text/plain\n\nfolded\n--F--\n",
       "folded\n"},
      {"marker never occurs", "Subject: only\nContent-Type: multipart/mixed; boundary=X\n\nbody\n",
       "only\n"},
      {"multipart without boundary is single-part", "Content-Type: multipart/mixed\n\nbody\n",
       "body\n"},
      {"headers never end", "Subject: s\nX: y\n", "s\n"},
      {"a Ctrl-Z early in the headers is a byte like any other",
       "X-Pad: \x1A\nSubject: s\n\nbody \x1A text\n", "s\nbody \x1A text\n"},
      {"a NUL is a byte like any other: the rest of its line is read",
       "Subject: cheap \0 pills\nX-Pad: \0\n\nbody \0 text\n\0\nnext\n"s,
       "cheap \0 pills\nbody \0 text\n\0\nnext\n"s},
      {"a NUL in a quoted-printable line",
       "Content-Transfer-Encoding: quoted-printable\n\ncaf=E9 \0 a=3Db\n"s, "caf\xe9 \0 a=b\n"s},
      {"a base64 line holding a NUL does not decode",
       "Content-Transfer-Encoding: base64\n\nSGVs\0bG8=\nISEh\n"s, "!!!"},
      {"a NUL in an html part",
       "Content-Type: multipart/mixed; boundary=H\n\n--H\nContent-Type: text/html\n\n"
       "<p>\n<b>cheap</b> \0 <i>pills</i>\n--H--\n"s,
       "\ncheap \0 pills\n"s},
      {"last header line at the end of the file is not examined", "Subject: s", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    int r = 0;
    EXPECT_EQ(Parse(Crlf(c.message), &r), c.text) << c.name;
    // Every case, the empty file and the unterminated headers included, counts as a parsed
    // message.
    EXPECT_EQ(r, 1);
  }
}

TEST_F(Extract, HtmlScanCarriesTagStateAcrossLines) {
  const std::string msg = Crlf(
      "Content-Type: multipart/alternative; boundary=A\n\n--A\nContent-Type: text/html\n\n"
      "<html>\n<p><b>Hello</b> World</p>\nplain <i>x</i> y\n<a\nhref=z>link</a>\n--A--\n");
  // With processHtml on, text before the first tag and all tags are removed, even when a tag opens
  // on one line and closes on the next ("<a" then "href=z>"). The line holding only "<html>"
  // leaves an empty line.
  EXPECT_EQ(Parse(msg), "\nHello World\nplain x y\nlink\n");
  // Turning processHtml off in the shared engine settings passes the HTML part through unchanged.
  Engine().processHtml = 0;
  EXPECT_EQ(Parse(msg),
            "<html>\n<p><b>Hello</b> World</p>\nplain <i>x</i> y\n<a\nhref=z>link</a>\n");
}

// Seven 2000-character lines come to 14007 characters with their line breaks, and the expected
// size adds "s\n" from the subject and "short\n". The 'b' line that would pass the limit is left
// out whole rather than cut, and extraction still goes on to take the short line after it.
TEST_F(Extract, TextLimitSkipsLongPiecesButTakesLaterShortOnes) {
  std::string body;
  const std::string line(2000, 'a');
  for (int i = 0; i < 7; ++i) body += line + "\n";  // 14007 characters
  body += std::string(2000, 'b') + "\n";            // would reach 16008: skipped
  body += "short\n";
  const std::string text = Parse(Crlf("Subject: s\n\n" + body));
  EXPECT_EQ(text.size(), 2u + 14007u + 6u);
  EXPECT_EQ(text.find('b'), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 6), "short\n");
}

TEST_F(Extract, LongHeaderLinesAreReadInPieces) {
  // A piece of a long header line that begins with the line break ends the
  // headers: the text after it is body.
  const std::string msg = "X-Long: " + std::string(2047 - 8, 'x') + "\r\nbody\r\n";
  EXPECT_EQ(Parse(msg), "body\n");
}

TEST_F(Extract, DeepNestingIsBoundedAndUnreadableFilesFail) {
  // Five thousand multipart/alternative levels each open the next boundary. The expected empty
  // text, with a result of 1, shows the innermost plain part is never reached yet the file still
  // counts as a message.
  std::string msg = "Content-Type: multipart/alternative; boundary=\"b0\"\n\n";
  for (int i = 0; i < 5000; ++i) {
    msg += "--b" + std::to_string(i) + "\nContent-Type: multipart/alternative; boundary=\"b" +
           std::to_string(i + 1) + "\"\n\n";
  }
  msg += "--b5000\nContent-Type: text/plain\n\ndeep\n";
  int r = 0;
  EXPECT_EQ(Parse(Crlf(msg), &r), "");
  EXPECT_EQ(r, 1);

  // A missing file, a folder and a FIFO each give 0, and the FIFO has to be turned down without
  // being opened.
  auto m = std::make_unique<MessageTokens>();
  m->SetPath(env.path("missing.eml").c_str());
  EXPECT_EQ(ParseMessageFile(*m), 0);
  m->SetPath(env.root().c_str());  // a folder is no message
  EXPECT_EQ(ParseMessageFile(*m), 0);
  const std::string fifo = env.path("fifo.eml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  m->SetPath(fifo.c_str());
  EXPECT_EQ(ParseMessageFile(*m), 0);  // would block if opened
  // A path too long for MessageTokens makes SetPath return false.
  EXPECT_FALSE(m->SetPath(std::string(1024, 'p').c_str()));
}

TEST_F(Extract, AReadThatFailsPartWayIsNoMessage) {
  // Read faults at the first read and after the headers and some of the body
  // were read: what came before is not the message.
  const std::string path = env.path("big.eml");
  // Twenty thousand lines make the file large enough that the second and third reads still fall
  // inside it.
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "cheap pills offer " + std::to_string(i) + "\r\n";
  kstest::WriteFile(path, "Subject: s\r\n\r\n" + body);
  auto m = std::make_unique<MessageTokens>();
  m->SetPath(path.c_str());
  // The same MessageTokens is reused for every attempt. Each failure must therefore also reset
  // textLength to 0 and set kReadFault as the last error.
  for (int nth : {1, 2, 3}) {
    ksp::fault::Arm(ksp::fault::Op::kRead, nth, EIO);
    EXPECT_EQ(ParseMessageFile(*m), 0) << nth;
    ksp::fault::DisarmAll();
    EXPECT_EQ(m->textLength, 0) << nth;
    EXPECT_EQ(ksp::GetLastError(), ksp::err::kReadFault) << nth;
  }
  // Once the fault is disarmed the same object parses the file, so a failed read leaves it usable.
  EXPECT_EQ(ParseMessageFile(*m), 1);
  EXPECT_GT(m->textLength, 4000);
}

}  // namespace
}  // namespace bayes
