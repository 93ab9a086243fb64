// The filter against two outside readers of mail, on generated messages: a
// seeded generator varies a few base messages (a multipart with a base64
// attachment, nested multiparts, a message/rfc822 part, an inline uuencoded
// block) in header order, duplicate and folded headers, case, comments,
// parameter forms, quoting, transport padding, line ends, nesting, encodings
// and decoy boundaries. Whenever clamscan on the raw message file, or Python's
// email package, finds the payload outside a plain text body, the filter
// (handling delete, the libclamav plug-in as its agent) must find it too; the
// same variant without the payload must pass byte for byte under cleaning.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "avscan_fixture.h"

namespace avtest {
namespace {

// CI's variants; KSTEST_AVDIFF_SEED and KSTEST_AVDIFF_VARIANTS explore others.
int Variants() {
  const char* v = std::getenv("KSTEST_AVDIFF_VARIANTS");
  return v ? std::atoi(v) : 300;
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
      default:
        cte = "";
        body = Payload();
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
    Set(Key("DIFF"), "Antivirus Scratch Directory", scratch_);
    Plugin("DIFF", "avclamplugin.so");
  }
};

TEST_F(Differential, WhatClamscanOrPythonFindsTheFilterFinds) {
  if (!std::filesystem::exists(kstest::BuildDir() + "/lib64/avclamplugin.so"))
    GTEST_SKIP() << "built without libclamav";
  // The variants as files, and what the outside readers make of them.
  const std::string dir = env_.path("variants");
  std::filesystem::create_directories(dir);
  const int kVariants = Variants();
  const uint32_t kSeed = Seed();
  std::vector<std::string> infected(static_cast<size_t>(kVariants)),
      clean(static_cast<size_t>(kVariants));
  for (int i = 0; i < kVariants; ++i) {
    Generator a(kSeed + static_cast<uint32_t>(i)), b(kSeed + static_cast<uint32_t>(i));
    infected[static_cast<size_t>(i)] = a.Message(true);
    clean[static_cast<size_t>(i)] = b.Message(false);
    kstest::WriteFile(dir + "/V" + std::to_string(i), infected[static_cast<size_t>(i)]);
  }
  std::string files;
  for (int i = 0; i < kVariants; ++i) files += " '" + dir + "/V" + std::to_string(i) + "'";
  const std::set<std::string> python =
      Lines(Capture("/usr/bin/python3 '" + std::string(KS_SOURCE_DIR) +
                    "/tests/antivirus/mail_payload.py' '" + kMarker + "'" + files));
  std::set<std::string> clam;
  for (const std::string& line :
       Lines(Capture("clamscan --no-summary -d '" + Database() + "'" + files + " 2>/dev/null"))) {
    if (line.size() > 6 && line.ends_with(" FOUND")) clam.insert(line.substr(0, line.find(": ")));
  }
  ASSERT_FALSE(clam.empty() && python.empty()) << "neither reader found any payload";

  Load();
  int checked = 0;
  for (int i = 0; i < kVariants; ++i) {
    const std::string path = dir + "/V" + std::to_string(i);
    const bool found = clam.count(path) > 0 || python.count(path) > 0;
    if (found) {
      ++checked;
      SetDword(Key("DIFF"), "Message Handling", 1);
      Queue("I" + std::to_string(i), infected[static_cast<size_t>(i)]);
      EXPECT_EQ(Run("DIFF", "I" + std::to_string(i)), 0)
          << "variant " << i << " (seed " << kSeed + i << ", clamscan " << clam.count(path)
          << ", python " << python.count(path) << ") passed:\n"
          << infected[static_cast<size_t>(i)];
    }
    SetDword(Key("DIFF"), "Message Handling", 0);
    Queue("C" + std::to_string(i), clean[static_cast<size_t>(i)]);
    EXPECT_EQ(Run("DIFF", "C" + std::to_string(i)), 1) << "clean variant " << i;
    EXPECT_EQ(kstest::ReadFile(MessagePath("C" + std::to_string(i))), clean[static_cast<size_t>(i)])
        << "clean variant " << i;
  }
  // Most variants must still carry a payload a reader finds.
  EXPECT_GT(checked, kVariants / 2);
  EXPECT_TRUE(ScratchEmpty());
}

}  // namespace
}  // namespace avtest

// The libclamav plug-in keeps its engine for the life of the process, as
// plug-ins are never unloaded; libclamav's own allocations are not this
// system's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libclamav.so\n"; }
