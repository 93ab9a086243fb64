#include "avscan/walker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <optional>
#include <string>

#include "avscan/cleaning.h"
#include "avscan/decoders.h"

namespace av {
namespace {

class StringSink : public Sink {
 public:
  void Write(const char* data, size_t size) override { text.append(data, size); }
  std::string text;
};

// Decodes every part that is not text by its transfer encoding (the
// extraction copies a part read as a message as it stands instead), and
// records the walk.
class Recorder : public WalkVisitor {
 public:
  std::map<int, std::string> files;  // part number -> decoded bytes
  std::string events;

  void HeadersDone(ContentMode mode) override { events += "mode" + std::to_string(mode) + ";"; }
  // The part's form: t text, a attachment, n nested multipart, r message/...,
  // w the whole message (no delimiter found), c conflicting headers.
  void PartBegin(const PartInfo& info) override {
    static const char kinds[] = "anrwc";
    events += "part" + std::to_string(info.number) +
              (info.isText ? 't' : kinds[static_cast<int>(info.kind)]) + ";";
    if (info.isText) return;
    Start(info.number, EncodingOf(info.encoding));
  }
  void PartBody(const Piece& p) override { Feed(p); }
  void PartEnd(const Piece* d) override {
    events += d ? "delim;" : "eof;";
    End();
  }
  // Leaves inside a container, decoded into files of their own.
  void NestedBegin(const PartInfo& info) override {
    events += "nested" + std::to_string(info.number) + ";";
    nested_[info.number].Start(info.number, EncodingOf(info.encoding));
  }
  void NestedBody(int n, const Piece& p) override { nested_[n].Feed(p); }
  void NestedEnd(int n) override {
    nested_[n].End();
    files[n] = nested_[n].sink_.text;
    nested_.erase(n);
  }
  // Leaves of a message part's decoded body, decoded the same way.
  void DecodedBegin(const PartInfo& info) override {
    events += "decoded" + std::to_string(info.number) + ";";
    nested_[info.number].Start(info.number, EncodingOf(info.encoding));
  }
  void DecodedBody(int n, const Piece& p) override { NestedBody(n, p); }
  void DecodedEnd(int n) override { NestedEnd(n); }
  void Unwalkable() override { events += "unwalkable;"; }
  void Text(const Piece& p) override { text += p.bytes; }
  void InlineBegin(int n, const Piece&) override {
    events += "inline" + std::to_string(n) + ";";
    Start(n, Encoding::kInlineUU);
  }
  void InlineLine(const Piece& p) override { Feed(p); }
  void InlineEnd(const Piece*) override { End(); }
  std::string text;

 private:
  void Start(int n, Encoding e) {
    number_ = n;
    sink_.text.clear();
    decoder_.emplace(e, sink_);
  }
  void Feed(const Piece& p) {
    if (decoder_) decoder_->Feed(p);
  }
  void End() {
    if (!decoder_) return;
    decoder_->Finish();
    decoder_.reset();
    files[number_] = sink_.text;
  }
  // A leaf inside a container: its own decoder and bytes.
  struct Leaf {
    int number_ = 0;
    StringSink sink_;
    std::optional<PartDecoder> decoder_;
    void Start(int n, Encoding e) {
      number_ = n;
      decoder_.emplace(e, sink_);
    }
    void Feed(const Piece& p) { decoder_->Feed(p); }
    void End() { decoder_->Finish(); }
  };
  std::map<int, Leaf> nested_;
  int number_ = 0;
  StringSink sink_;
  std::optional<PartDecoder> decoder_;
};

struct Walked {
  int parts;
  std::map<int, std::string> files;
  std::string events;
};

Walked Walk(const std::string& message, size_t chunk = 65536) {
  MemorySource source(message, chunk);
  Recorder r;
  const int n = WalkMessage(source, "MSG1", r);
  return {n, r.files, r.events};
}

const char kLfMultipart[] =
    "Subject: x\n"
    "Content-Type: multipart/mixed; boundary=\"B1\"\n"
    "\n"
    "preamble\n"
    "--B1\n"
    "Content-Type: text/plain;\n"
    "\tcharset=us-ascii\n"
    "\n"
    "hello\n"
    "--B1\n"
    "Content-Type: application/octet-stream\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "aGVsbG8g\n"
    "d29ybGQ=\n"
    "--B1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "a=3Db soft=\n"
    "break =ZZ end=\n"
    "--B1--\n";

TEST(Walker, TextPartAttachmentsAndTheEpilogue) {
  const Walked w = Walk(kLfMultipart);
  // The first part is text (no file); the second and third are attachments (the third has no
  // type of its own, and none carries over); the epilogue after the closing delimiter is one
  // more, empty, part.
  EXPECT_EQ(w.parts, 4);
  EXPECT_EQ(w.events, "mode1;part1t;delim;part2a;delim;part3a;delim;part4a;eof;");
  EXPECT_EQ(w.files.count(1), 0u);
  EXPECT_EQ(w.files.at(2), "hello world");
  EXPECT_EQ(w.files.at(3), "a=b softbreak =ZZ end");
  EXPECT_EQ(w.files.at(4), "");
}

TEST(Walker, FedInSmallChunksGivesTheSameWalk) {
  std::string longLine(5000, 'A');  // a base64 line longer than a piece
  const std::string messages[] = {
      kLfMultipart,
      std::string(
          "Content-Type: application/x; name=a\r\nContent-Transfer-Encoding: base64\r\n\r\n") +
          longLine + "\r\nQUJD\r\n",
      "Subject: x\n\nbegin 644 a.bin\n#86)C\n`\nend\nafter\n",
      std::string("Content-Type: multipart/mixed; boundary=Z\n\n--Z\nContent-Type: a/b\n\n") +
          std::string(3000, 'x') + "--Z\n--Z--\n",
  };
  for (const std::string& m : messages) {
    const Walked whole = Walk(m);
    for (size_t chunk : {1, 2, 3, 7, 64, 2047, 2048}) {
      const Walked w = Walk(m, chunk);
      EXPECT_EQ(w.parts, whole.parts) << chunk;
      EXPECT_EQ(w.events, whole.events) << chunk;
      EXPECT_EQ(w.files, whole.files) << chunk;
    }
  }
}

TEST(Walker, TextPartsAreAlikeForBothLineEnds) {
  // "text/plain;" is text with CR LF as with LF; a charset on the same line
  // makes an attachment.
  const Walked w = Walk(
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: "
      "text/plain;\r\n\r\nhi\r\n"
      "--B\r\nContent-Type: text/plain; charset=x\n\nhey\n--B--");
  EXPECT_EQ(w.events, "mode1;part1t;delim;part2a;delim;");
  EXPECT_EQ(w.files.at(2), "hey\n");  // the closing line without a line feed ends the file
}

TEST(Walker, BoundaryParameter) {
  struct Case {
    const char* value;
    const char* boundary;  // null: none
  } cases[] = {
      {" multipart/mixed; boundary=\"abc\"", "abc"},
      {" multipart/mixed; boundary=abc", "abc"},
      {" multipart/mixed; boundary=abc\r", "abc"},
      {" multipart/mixed; boundary=UQ; foo=bar", "UQ"},
      {" multipart/mixed; boundary=UQ\tfoo", "UQ"},
      {" multipart/mixed;\tBOUNDARY = \"a b;c\"", "a b;c"},
      {" multipart/mixed; xboundary=\"FAKE\"; boundary=\"REAL\"", "REAL"},
      {" multipart/mixed; name=\"x; boundary=FAKE\"; boundary=REAL", "REAL"},
      {" multipart/mixed; boundary=\"q\\\"x\"", "q\"x"},
      {" multipart/mixed; boundary=\"open", "open"},
      // RFC 2231 sections, joined in order.
      {" multipart/mixed; boundary*0=abc", "abc"},
      {" multipart/mixed; boundary*1=\"def\"; boundary*0=\"abc\"", "abcdef"},
      {" multipart/mixed; boundary*=''ab%63", "abc"},
      {" multipart/mixed; boundary*0*=us-ascii'en'a%62; boundary*1=c%41", "abc%41"},
      {" multipart/mixed; boundary=REAL; boundary*0=FAKE", "REAL"},
      {" multipart/mixed; boundary*x=abc", nullptr},
      {" multipart/mixed; boundary**=abc", nullptr},
      {" multipart/mixed; boundary=\"\"", nullptr},
      {" multipart/mixed; boundary=", nullptr},
      {" multipart/mixed", nullptr},
  };
  for (const Case& c : cases) {
    std::string b;
    EXPECT_EQ(ReadBoundary(c.value, &b), c.boundary != nullptr) << c.value;
    if (c.boundary) {
      EXPECT_EQ(b, c.boundary) << c.value;
    }
  }
  std::string b;
  EXPECT_TRUE(ReadBoundary("multipart/mixed; boundary=\"" + std::string(400, 'q') + "\"", &b));
  EXPECT_EQ(b, std::string(400, 'q'));  // taken whole, however long
}

// The cleaning walk's copy, with the parts numbered in infected replaced.
std::string Cleaned(const std::string& message, std::set<int> infected, size_t chunk = 65536) {
  MemorySource source(message, chunk);
  StringSink out;
  CleanWriter writer(out, [&](int n, std::string* notice) {
    *notice = "REMOVED";
    return infected.count(n) > 0;
  });
  WalkMessage(source, "MSG1", writer);
  return out.text;
}

TEST(Walker, BoundaryComesFromTheContentTypeHeaderOnly) {
  // Each message's one attachment, part 1, must be decoded whatever precedes
  // or follows the real boundary.
  const std::string body =
      "\r\n--REAL\r\nContent-Type: application/x\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "aGVsbG8=\r\n--REAL--\r\n";
  const std::string heads[] = {
      "Subject: re: boundary=\"FAKE\"\r\nContent-Type: multipart/mixed; boundary=\"REAL\"\r\n",
      "Content-Type: multipart/mixed; xboundary=\"FAKE\"; boundary=\"REAL\"\r\n",
      "Content-Type: multipart/mixed; boundary=REAL; foo=bar\r\n",
      "Content-Type: multipart/mixed;\r\n boundary=REAL\r\nX-Other: boundary=FAKE\r\n",
  };
  for (const std::string& head : heads) {
    const Walked w = Walk(head + body);
    EXPECT_EQ(w.events, "mode1;part1a;delim;part2a;eof;") << head;
    EXPECT_EQ(w.files.at(1), "hello") << head;
  }
}

TEST(Walker, CrLfMessageWithAnUnquotedBoundary) {
  const std::string message =
      "Subject: x\r\nContent-Type: multipart/mixed; boundary=B1\r\n\r\npre\r\n--B1\r\n"
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: "
      "base64\r\n\r\naGVsbG8g\r\nd29ybGQ=\r\n"
      "--B1\r\nContent-Type: application/octet-stream\r\n\r\nraw bytes\r\n--B1--\r\n\r\nlist "
      "footer\r\n";
  const Walked w = Walk(message);
  EXPECT_EQ(w.events, "mode1;part1a;delim;part2a;delim;part3a;eof;");
  EXPECT_EQ(w.files.at(1), "hello world");
  EXPECT_EQ(w.files.at(2), "raw bytes\r\n");    // ends before the closing delimiter
  EXPECT_EQ(w.files.at(3), "list footer\r\n");  // the epilogue, 7bit
  // The cleaned copy keeps the closing delimiter and the epilogue.
  EXPECT_EQ(Cleaned(message, {}), message);
  EXPECT_EQ(Cleaned(message, {2}),
            "Subject: x\r\nContent-Type: multipart/mixed; boundary=B1\r\n\r\npre\r\n--B1\r\n"
            "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: "
            "base64\r\n\r\naGVsbG8g\r\nd29ybGQ=\r\n"
            "--B1\r\n" +
                std::string(kReplacementHeaders) + "REMOVED\r\n\r\n--B1--\r\n\r\nlist footer\r\n");
}

TEST(Walker, PartHeadersLongerThanWhatIsKept) {
  // Folded padding lines past the kept 64 KiB still lead to the part's own
  // encoding; the part is an attachment, and its header lines are copied whole.
  std::string pad = "X-Pad: start\r\n";
  for (int i = 0; i < 1000; ++i) pad += "\t" + std::string(70, 'p') + "\r\n";
  const std::string head =
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
      "Content-Type: text/plain;\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n--B\r\n";
  const std::string second =
      pad + "Content-Type: text/plain;\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n";
  const std::string tail = "--B\r\n" + pad + "--B--\r\n";
  const std::string message = head + second + tail;
  for (size_t chunk : {size_t{65536}, size_t{1000}}) {
    const Walked w = Walk(message, chunk);
    EXPECT_EQ(w.events, "mode1;part1a;delim;part2a;delim;part3a;delim;part4a;eof;");
    EXPECT_EQ(w.files.at(2), "hello");
    EXPECT_EQ(w.files.at(3), "");
    EXPECT_EQ(Cleaned(message, {}, chunk), message);
    EXPECT_EQ(Cleaned(message, {2}, chunk), head + kReplacementHeaders + "REMOVED\r\n\r\n" + tail);
    EXPECT_EQ(Cleaned(message, {3}, chunk),
              head + second + "--B\r\n" + kReplacementHeaders + "REMOVED\r\n\r\n--B--\r\n");
  }
}

TEST(Walker, PartsWithoutTheirOwnHeadersAre7Bit) {
  // Neither the encoding nor the type carries over from the part before.
  const Walked w = Walk(
      "Content-Type: multipart/mixed; boundary=B\n\n--B\nContent-Type: "
      "text/plain;\nContent-Transfer-Encoding: base64"
      "\n\naGk=\n--B\n\nplain aGk=\n--B--\nlist footer\n");
  EXPECT_EQ(w.events, "mode1;part1a;delim;part2a;delim;part3a;eof;");
  EXPECT_EQ(w.files.at(1), "hi");
  EXPECT_EQ(w.files.at(2), "plain aGk=\n");
}

TEST(Walker, NestedMultipartsAndMessagesAreOneNumberedPartEach) {
  const std::string message =
      "Content-Type: multipart/alternative; boundary=O\n\n--O\nContent-Type: multipart/mixed; "
      "boundary=I\n\n"
      "--I\nContent-Transfer-Encoding: base64\n\naGk=\n--I--\n\n--O\nContent-Type: "
      "message/rfc822\n\n"
      "Subject: inner\n\nbody\n--O--\n";
  const Walked w = Walk(message);
  // The container is a part, and so is each leaf inside it.
  EXPECT_EQ(w.parts, 5);
  EXPECT_EQ(w.events, "mode1;part1n;nested2;delim;part3r;nested4;delim;part5a;eof;");
  EXPECT_EQ(w.files.at(2), "hi");
  EXPECT_EQ(w.files.at(4), "body\n");
  EXPECT_EQ(Cleaned(message, {}), message);
  EXPECT_EQ(
      Cleaned(message, {1}),
      "Content-Type: multipart/alternative; boundary=O\n\n--O\n" +
          std::string(kReplacementHeaders) +
          "REMOVED\r\n\r\n--O\nContent-Type: message/rfc822\n\nSubject: inner\n\nbody\n--O--\n");
  // An infected leaf gives way inside its container: the container's
  // headers, its delimiters and the other parts stay as they were.
  const std::string replaced = std::string(kReplacementHeaders) + "REMOVED\r\n\r\n";
  for (size_t chunk : {size_t{65536}, size_t{5}}) {
    EXPECT_EQ(Cleaned(message, {2}, chunk),
              "Content-Type: multipart/alternative; boundary=O\n\n--O\nContent-Type: "
              "multipart/mixed; boundary=I\n\n--I\n" +
                  replaced +
                  "--I--\n\n--O\nContent-Type: message/rfc822\n\nSubject: inner\n\nbody\n--O--\n");
    EXPECT_EQ(Cleaned(message, {4}, chunk),
              message.substr(0, message.find("Subject: inner")) + replaced + "--O--\n");
  }
}

TEST(Walker, CleaningKeepsTheSiblingsOfAnInfectedLeaf) {
  // An HTML body with an inline image, and a forwarded message whose text
  // stands beside an infected attachment; LF and CR LF.
  const std::string forwarded =
      "Content-Type: multipart/mixed; boundary=\"F\"\n\n--F\nContent-Type: text/plain\n\n"
      "see below\n--F\nContent-Type: message/rfc822\n\nFrom: carol@example.org\nSubject: fwd\n"
      "Content-Type: multipart/mixed; boundary=I\n\npre\n--I\nContent-Type: text/plain\n\n"
      "forwarded text\n--I\nContent-Type: application/octet-stream\n"
      "Content-Transfer-Encoding: base64\n\naGk=\n--I--\nepi\n--F--\n";
  const std::string related =
      "Content-Type: multipart/related; boundary=R\n\n--R\nContent-Type: text/html\n\n"
      "<img src=cid:a>\n--R\nContent-Type: image/gif\nContent-ID: <a>\n"
      "Content-Transfer-Encoding: base64\n\nR0lGODlh\n--R--\n";
  const std::string nested =
      "Content-Type: multipart/mixed; boundary=O\n\n--O\n" + related + "--O--\n";
  const std::string replaced = std::string(kReplacementHeaders) + "REMOVED\r\n\r\n";
  struct Case {
    std::string message, infectedLeaf, cleaned;
    int leaf;
  } cases[] = {
      {forwarded,
       "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\naGk=\n", "",
       4},
      {nested,
       "Content-Type: image/gif\nContent-ID: <a>\nContent-Transfer-Encoding: base64\n\nR0lGODlh\n",
       "", 3},
  };
  for (Case& c : cases) {
    const size_t at = c.message.find(c.infectedLeaf);
    ASSERT_NE(at, std::string::npos);
    c.cleaned = c.message.substr(0, at) + replaced + c.message.substr(at + c.infectedLeaf.size());
    for (const bool crlf : {false, true}) {
      auto eol = [&](const std::string& s) {
        if (!crlf) return s;
        std::string out;
        for (char ch : s) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        return out;
      };
      std::string expected = eol(c.cleaned);
      if (crlf) {  // the replacement part is written as it is
        const std::string r = eol(replaced);
        expected.replace(expected.find(r), r.size(), replaced);
      }
      const std::string message = eol(c.message);
      EXPECT_EQ(Walk(message).files.at(c.leaf), c.leaf == 4 ? "hi" : "GIF89a") << message;
      EXPECT_EQ(Cleaned(message, {c.leaf}), expected);
      EXPECT_EQ(Cleaned(message, {c.leaf}, 3), expected);
      EXPECT_EQ(Cleaned(message, {}), message);
    }
  }
}

TEST(Walker, ModesAndMalformedStructure) {
  struct Case {
    std::string message;
    std::string events;
  } cases[] = {
      // Application body: one part with the header's encoding.
      {"Content-Type: application/zip\nContent-Transfer-Encoding: base64\n\nUEsD\nBA==\n",
       "mode2;part1a;eof;"},
      // Blanks or a folded line before the type still give the mode.
      {"Content-Type:\t multipart/mixed; boundary=B\n\n--B\n\nx\n", "mode1;part1a;eof;"},
      {"Content-Type:\n application/pdf\n\nx\n", "mode2;part1a;eof;"},
      // A part whose headers run into the next delimiter is empty; the next part follows.
      {"Content-Type: multipart/mixed; boundary=B\n\n--B\nContent-Type: a/b\n--B\n\nbody\n--B--\n",
       "mode1;part1a;delim;part2a;delim;part3a;eof;"},
      // No opening delimiter anywhere: the body is one attachment, not skipped.
      {"Content-Type: multipart/mixed; boundary*0=B\n\nwhole body\n", "mode1;part1w;eof;"},
      // A delimiter inside a long line (after the first piece) is not a delimiter.
      {"Content-Type: multipart/mixed; boundary=B\n\n--B\n\n" + std::string(2047, 'y') +
           "--B\n--B--\n",
       "mode1;part1a;delim;part2a;eof;"},
      // Inline blocks: "begin" with a mode and a name only.
      {"Subject: x\n\nBegin forwarded message:\nbegin 644 a\n!80``\nend\nbegin 0 b\n",
       "mode0;inline1;"},
  };
  for (const Case& c : cases) EXPECT_EQ(Walk(c.message).events, c.events) << c.message;
}

TEST(Walker, HeaderBlocksDelimitersAndLineEnds) {
  const std::string att = "Content-Transfer-Encoding: base64\n\naGk=\n";
  struct Case {
    std::string message;
    std::string events;
  } cases[] = {
      // The first Content-Type counts; a second, different one hands over the whole message,
      // and its reading is walked too.
      {"Content-Type: multipart/mixed; boundary=R\nContent-Type: multipart/mixed; boundary=R\n\n"
       "--R\n" +
           att + "--R--\n",
       "mode1;part1a;delim;part2a;eof;"},
      {"Content-Type: multipart/mixed; boundary=R\nContent-Type: multipart/mixed; boundary=F\n\n"
       "--F\n\nx\n--R\n" +
           att,
       "mode1;part1w;decoded2;nested3;eof;"},
      // A line that is no header ends the block; what follows is body.
      {"Content-Type: multipart/mixed; boundary=R\nno header\nContent-Type: text/plain\n\n--R\n" +
           att,
       "mode1;part1a;eof;"},
      {"Subject: x\nno header\nContent-Type: application/zip\n\nx\n", "mode0;"},
      // Comments are skipped in the type and the encoding.
      {"Content-Type: (c) multipart/mixed; boundary=R\n\n--R\nContent-Transfer-Encoding: (c)\n "
       "base64\n\naGk=\n",
       "mode1;part1a;eof;"},
      // Top-level bodies: encoded text and message/... are part 1.
      {"Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\naGk=\n",
       "mode2;part1a;eof;"},
      {"Content-Type: message/rfc822\n\nSubject: inner\n\nbody\n", "mode2;part1r;nested2;eof;"},
      {"Content-Type: text/plain\nContent-Transfer-Encoding: 8bit\n\nhi\n", "mode0;"},
      // Two different part encodings: the part as it stands, as a message, and
      // its body decoded each way.
      {"Content-Type: multipart/mixed; boundary=R\n\n--R\nContent-Transfer-Encoding: base64\n"
       "Content-Transfer-Encoding: 7bit\n\naGk=\n--R--\n",
       "mode1;part1c;nested2;nested3;delim;part4a;eof;"},
      // A delimiter is "--B", "--" maybe, then blanks only.
      {"Content-Type: multipart/mixed; boundary=R\n\n--R \t\n" + att + "--R1\n--R-- x\n--R--\t\n",
       "mode1;part1a;delim;part2a;eof;"},
      // A text part's inline uuencoded blocks are numbered after it.
      {"Content-Type: multipart/mixed; boundary=R\n\n--R\nContent-Type: text/plain;\n\nsee\n"
       "begin 644 a\n!80``\nend\n--R\n" +
           att + "--R--\n",
       "mode1;part1t;inline2;delim;part3a;delim;part4a;eof;"},
      // A text part that names a file, or is not 7bit, is an attachment.
      {"Content-Type: multipart/mixed; boundary=R\n\n--R\nContent-Type: text/html;\n\tname=a\n\nx\n"
       "--R\nContent-Type: text/plain;\nContent-Disposition: attachment\n\nx\n--R\n"
       "Content-Type: text/plain;\nContent-Transfer-Encoding: quoted-printable\n\nx\n",
       "mode1;part1a;delim;part2a;delim;part3a;eof;"},
      // A CR that no LF follows ends a line.
      {"Content-Type: multipart/mixed; boundary=R\r\n\r\n--R\rContent-Transfer-Encoding: "
       "base64\r\raGk=\r--R--\r\n",
       "mode1;part1a;delim;part2a;eof;"},
      // Lines that begin with ":" and mailbox "From " lines are header lines,
      // in the message's block as in a part's.
      {"Subject: x\n:x\n:: y\nFrom me\nContent-Type: multipart/mixed; boundary=R\n\n--R\n"
       ":x\nFrom me\n" +
           att + "--R--\n",
       "mode1;part1a;delim;part2a;eof;"},
      // A boundary is taken whole: a delimiter cut short is none.
      {"Content-Type: multipart/mixed; boundary=\"" + std::string(300, 'L') + "\"\n\n--" +
           std::string(300, 'L') + "\n" + att + "--" + std::string(250, 'L') + "\n--" +
           std::string(300, 'L') + "--\n",
       "mode1;part1a;delim;part2a;eof;"},
      // In a digest, a part without a type is a message, at the top level and
      // nested.
      {"Content-Type: multipart/digest; boundary=R\n\n--R\n\nContent-Type: application/x\n" + att +
           "--R\nContent-Type: multipart/digest; boundary=S\n\n--S\n\n" + att + "--S--\n--R--\n",
       "mode1;part1r;nested2;delim;part3n;nested4;delim;part5r;eof;"},
  };
  for (const Case& c : cases) {
    const Walked w = Walk(c.message);
    EXPECT_EQ(w.events, c.events) << c.message;
    EXPECT_EQ(Cleaned(c.message, {}), c.message);
    EXPECT_EQ(Walk(c.message, 7).events, c.events) << c.message;
  }
}

// Message parts are read as messages whatever their transfer encoding, long
// delimiter, header and "begin" lines are judged whole, a part whose types
// disagree is read both ways, and what the walk cannot follow is announced.
TEST(Walker, MessagePartsLongLinesAndWhatCannotBeWalked) {
  const std::string att =
      "Content-Type: application/x\nContent-Transfer-Encoding: base64\n\naGk=\n";
  const std::string inner =
      "Subject: in\nContent-Type: multipart/mixed; boundary=I\n\n--I\n" + att + "--I--\n";
  // base64 of inner, in lines of 76.
  std::string b64;
  {
    StringSink s;
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string line;
    for (size_t i = 0; i < inner.size(); i += 3) {
      const uint32_t v = static_cast<uint8_t>(inner[i]) << 16 |
                         (i + 1 < inner.size() ? static_cast<uint8_t>(inner[i + 1]) << 8 : 0) |
                         (i + 2 < inner.size() ? static_cast<uint8_t>(inner[i + 2]) : 0);
      line += k[v >> 18 & 63];
      line += k[v >> 12 & 63];
      line += i + 1 < inner.size() ? k[v >> 6 & 63] : '=';
      line += i + 2 < inner.size() ? k[v & 63] : '=';
      if (line.size() >= 76) b64 += line + "\n", line.clear();
    }
    b64 += line + "\n";
  }
  // Read as it stands, its boundary is "3DI", which no line delimits.
  const std::string qp =
      "Subject: in\nContent-Type: multipart/mixed; boundary=3DI\n\n--I\nContent-Type: "
      "application/x\nContent-Transfer-Encoding: base64\n\naGk=3D\n--I--\n";
  auto message = [](const std::string& encoding, const std::string& body) {
    return "Content-Type: multipart/mixed; boundary=O\n\n--O\nContent-Type: message/rfc822\n"
           "Content-Transfer-Encoding: " +
           encoding + "\n\n" + body + "--O--\n";
  };
  const std::string longB(3000, 'L');
  const std::string pad(2100, ' ');
  const std::string name(3000, 'X');
  std::string deep = att;
  for (int i = 0; i < 1100; ++i)
    deep = "Content-Type: multipart/mixed; boundary=D" + std::to_string(i) + "\n\n--D" +
           std::to_string(i) + "\n" + deep + "--D" + std::to_string(i) + "--\n";
  struct Case {
    const char* name;
    std::string message;
    std::string events;
    int leaf;  // a part that decodes to "hi" (0: none)
  } cases[] = {
      {"a base64 message part: only its decoded reading", message("base64", b64),
       "mode1;part1r;decoded2;delim;part3a;eof;", 2},
      {"a quoted-printable message part: read as it stands and decoded",
       message("quoted-printable", qp), "mode1;part1r;decoded2;delim;part3a;eof;", 2},
      {"an unknown token: read as it stands", message("7-bit", inner),
       "mode1;part1r;nested2;delim;part3a;eof;", 2},
      {"the message's own body in base64",
       "Content-Type: message/rfc822\nContent-Transfer-Encoding: BASE64\n\n" + b64,
       "mode2;part1r;decoded2;eof;", 2},
      {"a boundary longer than a piece",
       "Content-Type: multipart/mixed; boundary=\"" + longB + "\"\n\n--" + longB + "\n" + att +
           "--" + longB + "--\n",
       "mode1;part1a;delim;part2a;eof;", 1},
      {"a delimiter padded past a piece, also nested",
       "Content-Type: multipart/mixed; boundary=O\n\n--O" + pad +
           "\nContent-Type: multipart/mixed; boundary=I\n\n--I" + pad + "\r\n" + att + "--I--" +
           pad + "\n--O--" + pad + "\n",
       "mode1;part1n;nested2;delim;part3a;eof;", 2},
      {"a header name longer than a piece",
       "Content-Type: multipart/mixed; boundary=O\n\n--O\n" + name + ": x\n" + att + "--O--\n",
       "mode1;part1a;delim;part2a;eof;", 1},
      {"a 'begin' line longer than a piece", "Subject: x\n\nbegin" + pad + "644 a\n!80``\nend\n",
       "mode0;inline1;", 0},
      {"nested deeper than the walk follows", deep,
       "mode1;part1n;unwalkable;nested2;delim;part3a;eof;", 0},
      {"a part whose types disagree on a container: both readings",
       "Content-Type: multipart/mixed; boundary=O\n\n--O\nContent-Type: application/x\n"
       "Content-Type: multipart/mixed; boundary=I\n\n--I\n" +
           att + "--I--\n--O--\n",
       "mode1;part1c;nested2;decoded3;delim;part4a;eof;", 3},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{65536}, size_t{7}}) {
      const Walked w = Walk(c.message, chunk);
      EXPECT_EQ(w.events, c.events) << c.name;
      if (c.leaf) {
        EXPECT_EQ(w.files.count(c.leaf) ? w.files.at(c.leaf) : "", "hi") << c.name;
      }
      EXPECT_EQ(Cleaned(c.message, {}, chunk), c.message) << c.name;
    }
  }
  // Quoted-printable message parts inside one another are each read two
  // ways: the readings are bounded, and past the bound the part is unwalkable.
  std::string chain = "Subject: in\n\n" + att;
  for (int i = 0; i < 40; ++i)
    chain = "Content-Type: message/rfc822\nContent-Transfer-Encoding: quoted-printable\n\n" + chain;
  EXPECT_NE(Walk(chain).events.find("unwalkable;"), std::string::npos);
  EXPECT_EQ(Cleaned(chain, {}), chain);
  // A leaf read only decoded cannot be replaced in place: the writer tells.
  const std::string encoded = message("base64", b64);
  MemorySource source(encoded);
  StringSink out;
  CleanWriter writer(out, [](int n, std::string* notice) {
    *notice = "REMOVED";
    return n == 2;
  });
  WalkMessage(source, "MSG1", writer);
  EXPECT_TRUE(writer.decodedInfected());
  EXPECT_EQ(out.text, encoded);
}

TEST(Decoders, UUEncode) {
  // x-uuencode part: "begin" turns decoding on, exactly "end" turns it off.
  const Walked w = Walk(
      "Content-Type: multipart/mixed; boundary=B\n\n--B\nContent-Transfer-Encoding: x-uuencode\n\n"
      "begin 644 f\n#86)C\nend\n#86)C\n--B\nContent-Transfer-Encoding: x-uuencode\r\n\r\n"
      "begin 644 f\r\n#86)C\r\nend\r\n#86)C\r\n--B--");
  EXPECT_EQ(w.files.at(1), "abc");
  // "end\r" is not "end": it is decoded as one more line.
  char out[64];
  const int k = UUDecodeLine("end\r", out);
  EXPECT_EQ(w.files.at(2), "abc" + std::string(out, static_cast<size_t>(k)) + "abc");
  EXPECT_EQ(UUDecodeLine("#86)C", out), 3);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(UUDecodeLine("M86", out), 1);  // a short line gives only what its characters hold
  EXPECT_EQ(UUDecodeLine("", out), 0);
  EXPECT_EQ(UUDecodeLine("`", out), 0);
}

TEST(Decoders, Base64IsLenientAndCarriesGroups) {
  StringSink sink;
  PartDecoder d(Encoding::kBase64, sink);
  for (const char* line : {"aGVs\n", "b*G8gd2\n", "9ybGQ=\n", "IQ\n"})
    d.Feed(Piece{line, true, true});
  d.Finish();
  EXPECT_EQ(sink.text, "hello world!");
  // A stray "=" shifts nothing (as mail readers decode): it is skipped after
  // a group's first or second character, and after its third unless a
  // second "=" follows.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"QUJD=REVG", "ABCDEF"},
      {"QU=JDREVG", "ABCDEF"},
      {"Q=UJD\n=\nREVG", "ABCDEF"},
      {"QUJDRE=VG", "ABCDEF"},
      {"QQ==REVG", "ADEF"},
      {"QUI=REVG", "ABDEF"},
      {"QQ=", "A"},
  };
  for (const Case& c : cases) {
    for (size_t split = 0; split <= std::strlen(c.in); ++split) {
      StringSink s;
      PartDecoder b(Encoding::kBase64, s);
      const std::string in = c.in;
      b.Feed(Piece{std::string_view(in).substr(0, split), true, false});
      b.Feed(Piece{std::string_view(in).substr(split), false, true});
      b.Finish();
      EXPECT_EQ(s.text, c.out) << c.in << " " << split;
    }
  }
}

TEST(Decoders, OneClassifierOfTransferEncodings) {
  struct Case {
    const char* token;
    Encoding encoding;
    bool plain;
  } cases[] = {
      {"", Encoding::kCopy, true},
      {"7bit", Encoding::kCopy, true},
      {"8BIT", Encoding::kCopy, true},
      {"binary", Encoding::kCopy, true},
      {"base64", Encoding::kBase64, false},
      {"BASE64", Encoding::kBase64, false},
      {"base-64", Encoding::kCopy, false},
      {"base64x", Encoding::kCopy, false},
      {"x-unknown", Encoding::kCopy, false},
      {"quoted-printable", Encoding::kQuotedPrintable, false},
      {"x-uuencode", Encoding::kUUEncode, false},
      {"uuencode", Encoding::kUUEncode, false},
      {"X-UUE", Encoding::kUUEncode, false},
      {"uue", Encoding::kUUEncode, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodingOf(c.token), c.encoding) << c.token;
    EXPECT_EQ(IsPlainEncoding(c.token), c.plain) << c.token;
  }
}

TEST(Decoders, QuotedPrintableLineEnds) {
  struct Case {
    const char* line;
    const char* out;
  } cases[] = {
      {"a=3Db\n", "a=b\r\n"}, {"soft=\n", "soft"},   {"x=ZZy\n", "x=ZZy\r\n"}, {"=4=\n", "=4"},
      {"ab=c\n", "ab=c\r\n"}, {"crlf=\r\n", "crlf"}, {"last", "last\r\n"},
  };
  for (const Case& c : cases) {
    StringSink sink;
    PartDecoder d(Encoding::kQuotedPrintable, sink);
    d.Feed(Piece{c.line, true, true});
    d.Finish();
    EXPECT_EQ(sink.text, c.out) << c.line;
  }
  // A line split into pieces decodes as the whole line.
  StringSink sink;
  PartDecoder d(Encoding::kQuotedPrintable, sink);
  d.Feed(Piece{"ab=3", true, false});
  d.Feed(Piece{"Dcd=", false, false});
  d.Feed(Piece{"\n", false, true});
  EXPECT_EQ(sink.text, "ab=cd");
}

}  // namespace
}  // namespace av
