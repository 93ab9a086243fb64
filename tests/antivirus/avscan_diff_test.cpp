// The filter against two outside readers of mail, on generated messages from
// two sources. The first varies a few base messages (a multipart with a
// base64 attachment, nested multiparts, a message/rfc822 part, an inline
// uuencoded block) in header order, duplicate and folded headers, case,
// comments, parameter forms, quoting, transport padding, line ends, nesting,
// encodings and decoy boundaries. The second builds real-world shapes (HTML
// with inline images, forwarded messages, bounces, digests, mailing-list
// footers) and applies the forms mail readers read and a walk may not:
// header-breaking lines, long boundaries with decoys cut short, stray base64
// padding, a quoted-printable "=" kept as it is, uuencode aliases, digest
// parts without a type, filler parts in front, deep nesting, message parts
// under any transfer encoding token (quoted-printable, base64, unknown ones)
// with deep nesting inside, boundaries and transport padding longer than a
// line piece. The payload is only ever where a reader decodes it.
// Whenever clamscan on the raw message file, or Python's email package (either
// policy), finds the payload outside a plain text body, the filter (handling
// delete, the libclamav plug-in as its agent) must find it too; the same
// variant without the payload must pass byte for byte under cleaning.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "avscan_fixture.h"
#include "ks_test_db.h"

namespace avtest {
namespace {

// A second signature, which holds an "=".
constexpr char kEqMarker[] = "KSTEST-EQ=MARK-7f3a9c";

// CI's variants (a fifth of them in the sanitized build, which looks for
// memory faults rather than for the forms); KSTEST_AVDIFF_SEED and
// KSTEST_AVDIFF_VARIANTS explore others.
int Variants(int inCi = 300) {
  const char* v = std::getenv("KSTEST_AVDIFF_VARIANTS");
  return v ? std::atoi(v) : kSanitized ? inCi / 5 : inCi;
}
uint32_t Seed() {
  const char* v = std::getenv("KSTEST_AVDIFF_SEED");
  return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 20261215u;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // One message; infected puts the marker into its attachment.
  std::string Message(bool infected) {
    infected_ = infected;
    const int base = Pick(5);
    std::string head = "From: alice@example.com\nTo: bob@example.org\n";
    if (Chance(20))
      head += "Subject: re: boundary=\"FAKE\"\n";
    else
      head += "Subject: test\n";
    if (Chance(70)) head += "MIME-Version: 1.0\n";
    std::string m;
    switch (base) {
      case 0:  // multipart with a base64 attachment
        m = head + Multipart({Text(), Attachment()}, 0);
        break;
      case 1:  // nested
        m = head + Multipart({Multipart({Text(), Html()}, 1, "alternative"),
                              Multipart({Attachment(), Text()}, 1)},
                             0);
        break;
      case 2:  // message/rfc822
        m = head + Multipart({Text(), Rfc822(Multipart({Text(), Attachment()}, 1))}, 0);
        break;
      case 3:  // inline uuencode in a text part
        m = head + Multipart({UUText()}, 0);
        break;
      default:  // a single body
        m = head + (Chance(50) ? Attachment() : UUText());
        break;
    }
    return LineEnds(m);
  }

 private:
  bool Chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  template <typename T>
  const T& One(const std::vector<T>& v) {
    return v[static_cast<size_t>(Pick(static_cast<int>(v.size())))];
  }

  std::string Payload() {
    return infected_ ? std::string("payload ") + kMarker + " end\n" : "clean payload bytes\n";
  }
  std::string Case(std::string s) {
    switch (Pick(4)) {
      case 0:
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
      case 1:
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        break;
      default:
        break;
    }
    return s;
  }
  std::string Comment() { return Chance(20) ? "(c) " : ""; }
  // A header line: name, a blank or not, maybe folded before the value.
  std::string Header(const std::string& name, const std::string& value) {
    std::string sep = One<std::string>({" ", " ", " ", "", "\t", "\n ", "\n\t"});
    return Case(name) + ":" + sep + value + "\n";
  }
  std::string Params(const std::string& type, const std::string& name, const std::string& value) {
    std::string v = Quote(value);
    std::string fold = One<std::string>({" ", " ", "\n\t", "\n "});
    std::string p = Comment() + Case(type) + ";" + fold;
    if (Chance(15)) p += "x-extra=1;" + fold;
    p += Case(name) + "=" + v;
    if (Chance(15)) p += "; x-after=\"a;b\"";
    return p;
  }
  std::string Quote(const std::string& v) {
    const bool token = v.find_first_of("()<>@,;:\\\"/[]?= ") == std::string::npos;
    return (token && Chance(50)) ? v : "\"" + v + "\"";
  }
  std::string Boundary(int depth) {
    static const std::vector<std::string> names = {"B", "=_KS_b0undary", "(:)", "a'b", "part.sep"};
    std::string b = One(names);
    if (depth > 0) b += (Chance(50) ? "" : "_") + std::to_string(depth);  // prefix of the outer one
    return b;
  }
  // Headers in some order, with duplicates now and then.
  std::string Headers(std::vector<std::string> lines) {
    if (Chance(30)) std::shuffle(lines.begin(), lines.end(), rng_);
    if (Chance(10) && !lines.empty()) lines.push_back(lines[0]);  // the same header again
    std::string out;
    for (const std::string& l : lines) out += l;
    return out;
  }

  std::string Base64Body(const std::string& bytes) {
    std::string b = kstest::MimeBase64(bytes);
    std::string out;
    for (char c : b)
      if (c != '\r') out.push_back(c);
    if (Chance(15)) {  // one long line
      std::string joined;
      for (char c : out)
        if (c != '\n') joined.push_back(c);
      out = joined + "\n";
    }
    return out;
  }
  std::string QuotedPrintable(const std::string& bytes) {
    std::string out;
    char hex[4];
    size_t col = 0;
    for (unsigned char c : bytes) {
      std::snprintf(hex, sizeof hex, "=%02X", c);
      out += hex;
      if ((col += 3) >= 72) {
        out += "=\n";
        col = 0;
      }
    }
    return out + "\n";
  }
  std::string UU(const std::string& bytes) { return UUEncoded("v.bin", bytes, "\n"); }

  std::string Attachment() {
    std::vector<std::string> h;
    std::string type = One<std::string>(
        {"application/octet-stream", "application/x-msdownload", "image/gif", "text/plain"});
    if (type == "text/plain" && Chance(50)) {
      h.push_back(Header("Content-Type", "text/plain;\n\tname=" + Quote("v.txt")));
    } else {
      h.push_back(Header("Content-Type", Params(type, Chance(80) ? "name" : "name*", "v.bin")));
    }
    std::string body;
    std::string cte;
    switch (Pick(6)) {
      case 0:
      case 1:
      case 2:
        cte = "base64";
        body = Base64Body(Payload());
        break;
      case 3:
        cte = "quoted-printable";
        body = QuotedPrintable(Payload());
        break;
      case 4:
        cte = "x-uuencode";
        body = UU(Payload());
        break;
      default:  // an alias of uuencode, with text before "begin"
        cte = One<std::string>({"uuencode", "x-uue", "uue", "UUE"});
        body = "see:\n" + UU(Payload());
        break;
    }
    if (!cte.empty()) {
      h.push_back(Header("Content-Transfer-Encoding", Comment() + Case(cte)));
      if (Chance(8)) h.push_back(Header("Content-Transfer-Encoding", "7bit"));  // conflicting
    }
    if (Chance(40)) h.push_back(Header("Content-Disposition", "attachment; filename=\"v.bin\""));
    if (cte == "base64" && Chance(10)) body = "--decoy.\n" + body;  // skipped by base64
    return Headers(h) + "\n" + body;
  }
  std::string Text() {
    std::string h = One<std::string>(
        {"text/plain; charset=us-ascii", "text/plain;\n\tcharset=us-ascii", "text/plain"});
    std::string body = "Hello,\nplease see the file.\n";
    if (Chance(20)) body += "--" + Boundary(0) + "x not a delimiter\n";
    return Header("Content-Type", h) + "\n" + body;
  }
  std::string Html() {
    return Header("Content-Type", "text/html;\n\tcharset=us-ascii") + "\n<p>Hello</p>\n";
  }
  std::string UUText() {
    return Header("Content-Type", Chance(50) ? "text/plain;\n\tcharset=us-ascii" : "text/plain") +
           "\nsee the file:\n\n" + UU(Payload()) + "\nbye\n";
  }
  std::string Rfc822(const std::string& inner) {
    return Header("Content-Type", "message/rfc822") + "\nFrom: carol@example.org\nSubject: fwd\n" +
           inner;
  }
  std::string Multipart(const std::vector<std::string>& parts, int depth,
                        const std::string& subtype = "mixed") {
    const std::string b = Boundary(depth);
    std::string type = Header("Content-Type", Params("multipart/" + subtype, "boundary", b));
    if (depth == 0 && Chance(8))
      type += Header("Content-Type", "multipart/mixed; boundary=\"FAKE\"");
    std::string m = type + "\n";
    if (Chance(50)) m += "This is a multi-part message.\n";
    if (Chance(15)) m += "--FAKE\nContent-Type: text/plain\n\ndecoy\n--FAKE--\n";
    auto pad = [&] { return Chance(15) ? std::string(" \t") : std::string(); };
    for (const std::string& p : parts) m += "--" + b + pad() + "\n" + p;
    m += "--" + b + "--" + pad() + "\n";
    if (Chance(30)) m += "epilogue\n";
    return m;
  }
  // CR LF, LF, lone CR, or CR LF with lone CRs in places.
  std::string LineEnds(const std::string& m) {
    const int form = Pick(10);
    std::string out;
    for (size_t i = 0; i < m.size(); ++i) {
      if (m[i] != '\n') {
        out.push_back(m[i]);
      } else if (form < 5) {
        out += "\r\n";
      } else if (form < 8) {
        out += "\n";
      } else if (form < 9) {
        out += "\r";
      } else {
        out += Chance(20) ? "\r" : "\r\n";
      }
    }
    return out;
  }

  std::mt19937 rng_;
  bool infected_ = false;
};

// Real-world shapes, each variant with one or more of the forms readers read.
class Shapes {
 public:
  explicit Shapes(uint32_t seed) : rng_(seed) {}

  std::string Message(bool infected) {
    infected_ = infected;
    eq_ = Chance(12);
    std::string entity;
    switch (Pick(5)) {
      case 0:
        entity = Html();
        break;
      case 1:
        entity = Forwarded();
        break;
      case 2:
        entity = Bounce();
        break;
      case 3:
        entity = Digest();
        break;
      default:
        entity = ListFooter();
        break;
    }
    if (Chance(15)) entity = Nest(entity, 20 + Pick(100));
    std::string head =
        "Received: from mx.example.com (mx.example.com [192.0.2.1])\n\tby mx.example.org; Mon, 5 "
        "Jan 2026 10:00:00 +0000\nFrom: \"Alice\" <alice@example.com>\nTo: bob@example.org\n"
        "Subject: Re: the report\nDate: Mon, 5 Jan 2026 10:00:00 +0000\n"
        "Message-ID: <1234@example.com>\n";
    if (Chance(25)) head += One<std::string>({":x\n", ":: y\n", "From someone@example.net\n"});
    head += "MIME-Version: 1.0\n";
    return LineEnds(head + entity);
  }

 private:
  bool Chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  template <typename T>
  const T& One(const std::vector<T>& v) {
    return v[static_cast<size_t>(Pick(static_cast<int>(v.size())))];
  }

  std::string Payload() const {
    if (!infected_) return "clean payload bytes, nothing to see\n";
    return std::string("payload ") + (eq_ ? kEqMarker : kMarker) + " end\n";
  }
  std::string Base64(const std::string& bytes) {
    std::string out;
    for (char c : kstest::MimeBase64(bytes))
      if (c != '\r') out.push_back(c);
    if (Chance(20)) out.insert(1, "=");  // stray padding inside the stream
    return out;
  }
  // Every byte encoded, but an "=" of the payload stays as it is before the
  // plain byte after it (readers keep an "=" they cannot decode).
  static std::string QuotedPrintable(const std::string& bytes) {
    std::string out;
    char hex[4];
    size_t col = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c == '=' && i + 1 < bytes.size()) {
        out += '=';
        out += bytes[++i];
      } else {
        std::snprintf(hex, sizeof hex, "=%02X", c);
        out += hex;
      }
      if ((col += 3) >= 72) {
        out += "=\n";
        col = 0;
      }
    }
    return out + "\n";
  }
  // The part that carries the payload, as readers decode it.
  std::string Attachment() {
    const std::string type =
        One<std::string>({"application/pdf", "application/octet-stream", "application/zip"});
    std::string h = "Content-Type: " + type + "; name=\"report.bin\"\n";
    if (Chance(50)) h += "Content-Disposition: attachment; filename=\"report.bin\"\n";
    std::string cte, body;
    const int pick = eq_ ? 1 : Pick(4);
    if (pick == 0 || pick == 3) {
      cte = "base64";
      body = Base64(Payload());
    } else if (pick == 1) {
      cte = "quoted-printable";
      body = QuotedPrintable(Payload());
    } else {
      cte = One<std::string>({"x-uuencode", "uuencode", "x-uue", "uue", "X-UUENCODE"});
      body = "see:\n" + UUEncoded("report.bin", Payload(), "\n");
    }
    std::string breaker = Chance(15) ? One<std::string>({":x\n", "From a\n"}) : "";
    return h + breaker + "Content-Transfer-Encoding: " + cte + "\n\n" + body;
  }
  static std::string Text(const std::string& text) {
    return "Content-Type: text/plain; charset=\"utf-8\"\nContent-Transfer-Encoding: 7bit\n\n" +
           text + "\n";
  }
  std::string Multipart(const std::string& subtype, const std::vector<std::string>& parts,
                        const std::string& params = "") {
    std::string b =
        "----=_Part_" + std::to_string(rng_() % 100000) + "_" + std::to_string(++boundaries_);
    std::string preamble = Chance(50) ? "This is a multi-part message in MIME format.\n" : "";
    if (Chance(12)) {  // longer than 250 characters (or a line piece), with a decoy cut short
      b += std::string(Chance(50) ? 260 : 2100, 'x');
      preamble += "--" + b.substr(0, 250) + "\n\n";
    }
    // Transport padding, now and then longer than a line piece.
    const std::string pad = Chance(8) ? std::string(2100, ' ') : Chance(8) ? " \t" : "";
    std::string m = "Content-Type: multipart/" + subtype + ";" + params + "\n\tboundary=\"" + b +
                    "\"\n\n" + preamble;
    if (Chance(10)) {  // filler parts in front, empty or text
      for (int i = 0; i < 60; ++i) m += "--" + b + "\n" + (i % 2 ? std::string() : Text("filler"));
    }
    for (const std::string& p : parts) m += "--" + b + pad + "\n" + p;
    m += "--" + b + "--" + pad + "\n";
    if (Chance(20)) m += "\n";
    return m;
  }
  std::string Html() {
    std::string image =
        "Content-Type: image/png; name=\"logo.png\"\nContent-ID: <logo@example.com>\n"
        "Content-Disposition: inline; filename=\"logo.png\"\nContent-Transfer-Encoding: "
        "base64\n\n" +
        Base64(Payload());
    return Multipart(
        "alternative",
        {Text("Hello Bob,\nthe report is attached."),
         Multipart("related",
                   {"Content-Type: text/html; charset=\"utf-8\"\nContent-Transfer-Encoding: "
                    "quoted-printable\n\n<html><body><p>Hello Bob,</p><img src=3D\"cid:logo@"
                    "example.com\"></body></html>\n",
                    image},
                   " type=\"text/html\";")});
  }
  std::string Inner() {
    std::string entity = Multipart("mixed", {Text("Here it is."), Attachment()});
    if (Chance(20)) entity = Nest(entity, 18 + Pick(20), "M");  // deeper than scanners read
    return "From: carol@example.org\nTo: alice@example.com\nSubject: the report\n"
           "Date: Sun, 4 Jan 2026 09:00:00 +0000\nMIME-Version: 1.0\n" +
           entity;
  }
  // A message part: now and then under a transfer encoding token, which
  // readers read it as a message whatever it is.
  std::string MessagePart(const std::string& headers, const std::string& inner) {
    if (!Chance(35)) return headers + "\n" + inner;
    const std::string cte =
        One<std::string>({"quoted-printable", "Quoted-Printable", "base64", "x-unknown", "7-bit"});
    std::string body = inner;
    if (cte == "base64") {
      body.clear();
      for (char c : kstest::MimeBase64(inner))
        if (c != '\r') body.push_back(c);
    } else if (cte[0] == 'q' || cte[0] == 'Q') {
      body = QuotedPrintableText(inner);
    }
    return headers + "Content-Transfer-Encoding: " + cte + "\n\n" + body;
  }
  // Text as a mailer encodes it: "=" and bytes outside printable ASCII as
  // "=XX", lines longer than 76 broken softly.
  static std::string QuotedPrintableText(const std::string& text) {
    std::string out;
    size_t col = 0;
    char hex[4];
    for (const char ch : text) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c == '\n') {
        out += '\n';
        col = 0;
        continue;
      }
      std::string piece(1, ch);
      if (c == '=' || c < 32 || c > 126) {
        std::snprintf(hex, sizeof hex, "=%02X", c);
        piece = hex;
      }
      if (col + piece.size() > 75) {
        out += "=\n";
        col = 0;
      }
      out += piece;
      col += piece.size();
    }
    return out;
  }
  std::string Forwarded() {
    return Multipart("mixed",
                     {Text("Forwarding this."), MessagePart("Content-Type: message/rfc822\n"
                                                            "Content-Disposition: inline\n",
                                                            Inner())});
  }
  std::string Bounce() {
    return Multipart(
        "report",
        {Text("This is the mail system. Your message could not be delivered."),
         "Content-Type: message/delivery-status\n\nReporting-MTA: dns; mx.example.org\n\n"
         "Final-Recipient: rfc822; bob@example.org\nAction: failed\nStatus: 5.1.1\n",
         MessagePart("Content-Type: message/rfc822\n", Inner())},
        " report-type=delivery-status;");
  }
  std::string Digest() {
    // Parts without a type are messages.
    auto part = [&](const std::string& message) {
      return (Chance(30) ? "Content-Type: message/rfc822\n" : "") + std::string("\n") + message;
    };
    return Multipart(
        "digest",
        {part("From: dave@example.net\nSubject: first\n\nThe first message.\n"), part(Inner()),
         part("From: erin@example.net\nSubject: last\n\nThe last message.\n")});
  }
  std::string ListFooter() {
    return Multipart("mixed",
                     {Multipart("mixed", {Text("Minutes attached."), Attachment()}),
                      Text("_______________________________________________\nlist mailing list\n"
                           "list@example.net\nhttps://lists.example.net/list")});
  }
  std::string Nest(const std::string& entity, int depth, const std::string& prefix = "N") {
    std::string m = entity;
    for (int i = depth; i >= 1; --i) {
      const std::string b = prefix + std::to_string(i);
      m = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\n\n--" + b + "\n" + m + "--" + b +
          "--\n";
    }
    return m;
  }
  std::string LineEnds(const std::string& m) {
    const int form = Pick(10);
    if (form < 4) return m;
    std::string out;
    for (char c : m) {
      if (c != '\n') {
        out.push_back(c);
      } else {
        out += form < 9 ? "\r\n" : "\r";
      }
    }
    return out;
  }

  std::mt19937 rng_;
  bool infected_ = false;
  bool eq_ = false;
  int boundaries_ = 0;
};

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  pclose(p);
  return out;
}

class Differential : public AvscanTest {
 protected:
  void SetUp() override {
    AvscanTest::SetUp();
    // Both signatures, for the plug-in (loaded once in this process) and
    // clamscan alike.
    db_ = env_.path("db");
    std::filesystem::create_directories(db_);
    std::filesystem::copy_file(Database(), db_ + "/kstest.ndb");
    kstest::WriteFile(db_ + "/kstest-eq.ndb", "KsTest.Eq:0:*:" + Hex(kEqMarker) + "\n");
    setenv("KESTRUM_AVCLAM_DB", db_.c_str(), 1);
    Set(Key("DIFF"), "Antivirus Scratch Directory", scratch_);
    Plugin("DIFF", "avclamplugin.so");
  }
  // False (a failure in CI, else a skip) when a reader or the plug-in is missing.
  bool Ready() {
    std::string missing;
    if (!std::filesystem::exists(kstest::BuildDir() + "/lib64/avclamplugin.so"))
      missing += " avclamplugin.so (libclamav)";
    if (!std::filesystem::exists("/usr/bin/python3")) missing += " /usr/bin/python3";
    if (std::system("command -v clamscan > /dev/null 2>&1") != 0) missing += " clamscan";
    if (missing.empty()) return true;
    if (kstest::db::InCi()) {
      ADD_FAILURE() << "missing:" << missing;
    } else {
      std::cout << "[  SKIPPED ] missing:" << missing << "\n";
    }
    return false;
  }
  // Writes the infected variants, asks both readers, then the filter.
  void Check(const std::string& label, const std::vector<std::string>& infected,
             const std::vector<std::string>& clean, uint32_t seed) {
    const std::string dir = env_.path("variants-" + label);
    std::filesystem::create_directories(dir);
    const size_t count = infected.size();
    std::string files;
    for (size_t i = 0; i < count; ++i) {
      const std::string path = dir + "/V" + std::to_string(i);
      kstest::WriteFile(path, infected[i]);
      files += " '" + path + "'";
    }
    const std::set<std::string> python = Lines(
        Capture("/usr/bin/python3 '" + std::string(KS_SOURCE_DIR) +
                "/tests/antivirus/mail_payload.py' '" + kMarker + "|" + kEqMarker + "'" + files));
    std::set<std::string> clam;
    for (const std::string& line :
         Lines(Capture("clamscan --no-summary -d '" + db_ + "'" + files + " 2>/dev/null"))) {
      if (line.size() > 6 && line.ends_with(" FOUND")) clam.insert(line.substr(0, line.find(": ")));
    }
    ASSERT_FALSE(clam.empty() && python.empty()) << "neither reader found any payload";
    Load();
    size_t checked = 0;
    for (size_t i = 0; i < count; ++i) {
      const std::string path = dir + "/V" + std::to_string(i);
      const std::string name = label + std::to_string(i);
      if (clam.count(path) > 0 || python.count(path) > 0) {
        ++checked;
        SetDword(Key("DIFF"), "Message Handling", 1);
        Queue("I" + name, infected[i]);
        EXPECT_EQ(Run("DIFF", "I" + name), 0)
            << label << " variant " << i << " (seed " << seed + i << ", clamscan "
            << clam.count(path) << ", python " << python.count(path) << ") passed:\n"
            << infected[i].substr(0, 4000);
      }
      SetDword(Key("DIFF"), "Message Handling", 0);
      Queue("C" + name, clean[i]);
      EXPECT_EQ(Run("DIFF", "C" + name), 1) << label << " clean variant " << i;
      EXPECT_TRUE(kstest::ReadFile(MessagePath("C" + name)) == clean[i])
          << label << " clean variant " << i << " changed";
    }
    // Most variants must still carry a payload a reader finds.
    EXPECT_GT(checked, count / 2) << label;
    EXPECT_TRUE(ScratchEmpty());
  }
  std::string db_;
};

TEST_F(Differential, WhatClamscanOrPythonFindsTheFilterFinds) {
  if (!Ready()) return;
  const size_t kVariants = static_cast<size_t>(Variants());
  const uint32_t kSeed = Seed();
  std::vector<std::string> infected(kVariants), clean(kVariants);
  for (size_t i = 0; i < kVariants; ++i) {
    Generator a(kSeed + static_cast<uint32_t>(i)), b(kSeed + static_cast<uint32_t>(i));
    infected[i] = a.Message(true);
    clean[i] = b.Message(false);
  }
  Check("G", infected, clean, kSeed);
}

TEST_F(Differential, RealWorldShapesWithTheFormsReadersRead) {
  if (!Ready()) return;
  const size_t kVariants = static_cast<size_t>(Variants(150));
  const uint32_t kSeed = Seed();
  std::vector<std::string> infected(kVariants), clean(kVariants);
  for (size_t i = 0; i < kVariants; ++i) {
    Shapes a(kSeed + static_cast<uint32_t>(i)), b(kSeed + static_cast<uint32_t>(i));
    infected[i] = a.Message(true);
    clean[i] = b.Message(false);
  }
  Check("S", infected, clean, kSeed);
}

}  // namespace
}  // namespace avtest

// The libclamav plug-in keeps its engine for the life of the process, as
// plug-ins are never unloaded; libclamav's own allocations are not this
// system's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libclamav.so\n"; }
