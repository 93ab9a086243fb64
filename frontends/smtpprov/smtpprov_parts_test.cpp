/*
 * Exercises smtpprov's access-mask rules, its DKIM file removal and the XML list helper against
 * files under a temporary configuration directory. Each DKIM test writes key files and a
 * "DKIM-<domain>.SYS" list through the DkimTest fixture, calls RemoveDkimFiles, then checks which
 * files remain. The reference test writes every XML case to its own file and runs Python's expat
 * and xmllint once over all of them. It then matches each case by index against the helper's own
 * verdict and against what the removal deleted. The last test changes a registry value and runs
 * the removal in a child process started by EXPECT_EXIT.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dkim.h"
#include "ks/module.h"
#include "ks_test_env.h"
#include "ks_test_registry.h"
#include "ksp/registry.h"
#include "smtpprov_internal.h"
#include "xml_file.h"

namespace {

namespace fs = std::filesystem;

// Returns the mask as NormaliseAccessAddress leaves it in a fresh record, and checks on the way
// that the call reports 1.
std::string Rewritten(const std::string& mask) {
  SMTPAccessRecord r{};
  // The record is value-initialised and at most size - 1 bytes are copied, so the field always
  // keeps a final NUL and the conversion to std::string on return stops inside it; a mask as long
  // as the field loses its last byte.
  std::strncpy(r.AddressMask, mask.c_str(), sizeof r.AddressMask - 1);
  EXPECT_EQ(1, smtpprov::NormaliseAccessAddress(&r));
  return r.AddressMask;
}

// Each row gives a mask, the text the rewrite leaves and whether the mask may be used. A mask
// without ":" (an IPv4 pattern or a host name) passes through unchanged. An IPv6 mask has its gap
// filled and each group padded to four digits: "fe80::1" gives six zero groups between "fe80" and
// "0001".
TEST(AccessMask, RewriteTable) {
  const std::string zero = "0000:0000:0000:0000:0000:0000:0000:0000";
  struct Case {
    const char* mask;
    std::string want;
    bool usable;
  } cases[] = {
      {"10.1.2.*", "10.1.2.*", true},
      {"mail.example.com", "mail.example.com", true},
      {"fe80::1", "fe80:0000:0000:0000:0000:0000:0000:0001", true},
      {"2001:db8:*:*:*:*:*:*", "2001:0db8:*:*:*:*:*:*", true},
      {"2001:db8::*", "2001:0db8:0000:0000:0000:0000:0000:*", true},
      {"2001:db8:*", zero, false},  // three pieces and no gap
      {"1:2:3:4:5:6:7::", zero, false},
      {"::", zero, true},
      {"fe80::g", zero, false},
      {"fe80::1%eth0", zero, false},
      {"::ffff:10.0.0.1", zero, false},
  };
  // Both columns are needed: "::" and every unparsable IPv6 mask rewrite to the same all-zero
  // text, and only IsUsableAccessMask tells them apart ("::" usable, the others not).
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, Rewritten(c.mask)) << c.mask;
    EXPECT_EQ(c.usable, smtpprov::IsUsableAccessMask(c.mask)) << c.mask;
  }
}

// SetUp creates "config/DKIM" under the test's temporary directory and registers "config" as the
// configuration directory, which is where RemoveDkimFiles looks for both the list and the key
// folder.
class DkimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = env.path("config");
    fs::create_directories(config + "/DKIM");
    kstest::reg::SetConfigurationDirectory(config);
  }
  // Key files go into the DKIM subfolder, where RemoveDkimFiles builds "<selector>-<domain>.key".
  void Key(const std::string& name) { kstest::WriteFile(config + "/DKIM/" + name, "key"); }
  // Paths are relative to the configuration directory, so "DKIM/x" checks a key and a bare name
  // checks the directory's root.
  bool Exists(const std::string& rel) { return fs::exists(config + "/" + rel); }
  // The list sits in the configuration directory itself, named "DKIM-<domain>.SYS" as
  // RemoveDkimFiles builds it.
  void List(const std::string& domain, const std::string& text) {
    kstest::WriteFile(config + "/DKIM-" + domain + ".SYS", text);
  }
  kstest::TestEnv env;
  std::string config;
};

// A KEY without a SELECTORNAME (the NOTE entry) is skipped, not treated as an error, and the walk
// goes on to the next entry.
TEST_F(DkimTest, ListedSelectorsAndTheListAreRemoved) {
  Key("s1-example.com.key");
  Key("s2-example.com.key");
  // Present but not named by the list, so it must survive: only listed selectors are deleted.
  Key("s3-example.com.key");  // not listed
  // Same selector, other domain: the domain is part of the key's name, so this file must not
  // match.
  Key("s1-other.com.key");
  List("example.com",
       "<BASEELEMENT><KEY><SELECTORNAME>s1</SELECTORNAME></KEY><KEY><NOTE>x</NOTE></KEY>"
       "<KEY><SELECTORNAME>s2</SELECTORNAME><BITS>2048</BITS></KEY></BASEELEMENT>");
  smtpprov::RemoveDkimFiles("example.com");
  EXPECT_FALSE(Exists("DKIM/s1-example.com.key"));
  EXPECT_FALSE(Exists("DKIM/s2-example.com.key"));
  EXPECT_TRUE(Exists("DKIM/s3-example.com.key"));
  EXPECT_TRUE(Exists("DKIM/s1-other.com.key"));
  // The list goes once its selectors have been handled.
  EXPECT_FALSE(Exists("DKIM-example.com.SYS"));

  // A declaration, comments, references and CDATA are all well-formed.
  List("example.com",
       "<?xml version=\"1.0\"?><!-- keys --><BASEELEMENT><KEY a=\"x&amp;y\">"
       "<SELECTORNAME>s&#x33;</SELECTORNAME><N><![CDATA[&#0; <]]></N></KEY></BASEELEMENT>\n"
       "<!-- end -->\n");
  // The first call deleted the list, so it is written again; the character reference in the
  // selector resolves to "s3", whose key the first call left behind.
  smtpprov::RemoveDkimFiles("example.com");
  EXPECT_FALSE(Exists("DKIM/s3-example.com.key"));
}

// Key file names are in the system's code page (Windows-1252), as the file
// system folds them; the list's text is Unicode. A selector is written in the
// code page, never as its UTF-8 bytes read as Windows-1252 ("\xc3\xa9" would
// name the key of "\xc3\xa9", a-tilde and the copyright sign, folded as
// "\xe3\xa9"), and one the code page cannot write is skipped.
TEST_F(DkimTest, SelectorsNameKeyFilesInTheSystemsCodePage) {
  // For each case a fresh list names one selector, and the check is which one key file goes.
  struct Case {
    const char* declaration;
    std::string selector;  // in the declared encoding
    // Null marks a selector the system's code page cannot write, which deletes nothing.
    const char* key;       // the key file it names (Windows-1252), or null
  } cases[] = {
      {"", "\xc3\xa9", "\xe9"},  // e acute
      {"", "\xc3\x8a", "\xca"},  // E circumflex
      {"",
       "\xe2\x82\xac"
       "1",
       "\x80"
       "1"},                                                  // euro sign
      {"", "\xe4\xb8\xad", nullptr},                          // no Windows-1252 letter
      {"encoding=\"windows-1252\"", "\xe9\x9a", "\xe9\x9a"},  // e acute, s caron
      {"encoding=\"latin1\"", "\xca", "\xca"},                // E circumflex
      {"encoding=\"ISO-8859-15\"", "\xa4", "\x80"},           // euro sign
      {"encoding=\"windows-1250\"", "\xe9\x9a", "\xe9\x9a"},  // e acute, s caron
      {"encoding=\"ISO-8859-2\"", "\xe9", "\xe9"},            // e acute
      {"encoding=\"koi8-r\"", "\xc1", nullptr},               // Cyrillic a
  };
  // SCOPED_TRACE labels each failure with the selector bytes of the case that produced it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    // Each name and the one its UTF-8 bytes would make when read as Windows-1252.
    for (const std::string& name : {std::string("\xc3\xa9"), std::string("\xc3\x8a"),
                                    std::string("\xe9"), std::string("\xca"),
                                    std::string("\x80"
                                                "1"),
                                    std::string("\xe9\x9a"), std::string("\x80")})
      Key(name + "-example.com.key");
    // The declaration carries the case's encoding, if any; with none the list is read as UTF-8.
    List("example.com", "<?xml version=\"1.0\" " + std::string(c.declaration) +
                            "?><BASEELEMENT><K><SELECTORNAME>" + c.selector +
                            "</SELECTORNAME></K></BASEELEMENT>");
    smtpprov::RemoveDkimFiles("example.com");
    // All seven names are written again on every pass, so a pass that deletes exactly one key
    // leaves 6 files and one that deletes none leaves 7.
    size_t keys = 0;
    for (const auto& f : fs::directory_iterator(config + "/DKIM")) {
      (void)f;
      ++keys;
    }
    // The count shows that at most the one expected file went, not only that the named one is
    // missing.
    EXPECT_EQ(c.key ? 6u : 7u, keys);
    if (c.key) {
      EXPECT_FALSE(Exists("DKIM/" + std::string(c.key) + "-example.com.key"));
    }
    // These two names are the UTF-8 bytes of two of the selectors; they stay in every case because
    // selectors are converted to the code page, never used as raw bytes.
    EXPECT_TRUE(Exists("DKIM/\xc3\xa9-example.com.key"));  // nobody's but the list's bytes
    EXPECT_TRUE(Exists("DKIM/\xc3\x8a-example.com.key"));
  }
}

// The two canaries sit where a selector or domain that escaped the key folder or the configuration
// directory would land: the env root and the configuration directory's root.
TEST_F(DkimTest, MalformedListsAndTraversingNamesDeleteNothingOutside) {
  // Canaries outside the key folder and outside the configuration directory.
  kstest::WriteFile(env.path("outside.key"), "canary");
  kstest::WriteFile(config + "/x-example.com.key", "canary");
  Key("s1-example.com.key");

  // A well-formed list naming s1; several cases append content after it, so they fail only through
  // what follows the root.
  const std::string list = "<BASEELEMENT><KEY><SELECTORNAME>s1</SELECTORNAME></KEY></BASEELEMENT>";
  struct Case {
    std::string list;
    const char* why;
  } cases[] = {
      {"<BASEELEMENT><KEY><SELECTORNAME>s1</SELECTORNAME>", "not well-formed"},
      {"", "empty"},
      {list + "<BASEELEMENT/>", "two top-level elements"},
      {list + "junk", "text after the root"},
      {"<BASEELEMENT><KEY><SELECTORNAME>s1&#0;</SELECTORNAME></KEY></BASEELEMENT>", "&#0;"},
      {"<BASEELEMENT><KEY><SELECTORNAME>s1&#x1;</SELECTORNAME></KEY></BASEELEMENT>", "&#x1;"},
      {"<BASEELEMENT><KEY><SELECTORNAME>s1&e;</SELECTORNAME></KEY></BASEELEMENT>",
       "unknown entity"},
      {"<BASEELEMENT><KEY><SELECTORNAME>s1 & x</SELECTORNAME></KEY></BASEELEMENT>", "bare &"},
      {list + std::string(1, '\0') + "junk<X>", "a NUL and junk"},
      {"<BASEELEMENT><KEY><SELECTORNAME>s1\x01</SELECTORNAME></KEY></BASEELEMENT>",
       "control character"},
      {"<BASEELEMENT><KEY a=\"1\" a=\"2\"><SELECTORNAME>s1</SELECTORNAME></KEY></BASEELEMENT>",
       "an attribute twice"},
      {"<BASEELEMENT><KEY a=\"<\"><SELECTORNAME>s1</SELECTORNAME></KEY></BASEELEMENT>",
       "< in an attribute"},
  };
  // After each case the key is still there and the list is gone: a list that fails to parse skips
  // the selector loop, but the list itself is still deleted.
  for (const Case& c : cases) {
    List("example.com", c.list);
    // The helper prints its parse errors to standard output, captured here to check that each
    // refusal was reported.
    testing::internal::CaptureStdout();
    smtpprov::RemoveDkimFiles("example.com");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Exists("DKIM/s1-example.com.key")) << c.why;
    EXPECT_FALSE(Exists("DKIM-example.com.SYS")) << c.why;
    // The empty list is left out of the message check; for all others an error code line is
    // expected.
    if (!c.list.empty()) {
      EXPECT_NE(std::string::npos, out.find("Error:\nCode = 0x")) << c.why << out;
    }
  }

  // Something other than a regular file in the list's place (a FIFO without a
  // writer would block an open or a read for good) is unreadable: no key goes,
  // the list's name is cleared, and the removal never waits.
  const std::string listPath = config + "/DKIM-example.com.SYS";
  // A FIFO with no writer: reading it as a list would wait for ever, so the expected outcome is a
  // "cannot be read" message without blocking.
  ASSERT_EQ(0, mkfifo(listPath.c_str(), 0600));
  testing::internal::CaptureStdout();
  smtpprov::RemoveDkimFiles("example.com");
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("cannot be read"));
  EXPECT_TRUE(Exists("DKIM/s1-example.com.key"));
  // symlink_status is used so the check sees the FIFO entry itself and does not open or follow it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(listPath)));

  // Selectors that would leave the key folder are skipped; the others still go.
  List("example.com",
       "<BASEELEMENT><K><SELECTORNAME>../../outside</SELECTORNAME></K>"
       "<K><SELECTORNAME>..\\x</SELECTORNAME></K><K><SELECTORNAME></SELECTORNAME></K>"
       "<K><SELECTORNAME>s1</SELECTORNAME></K></BASEELEMENT>");
  smtpprov::RemoveDkimFiles("example.com");
  EXPECT_FALSE(Exists("DKIM/s1-example.com.key"));
  EXPECT_TRUE(fs::exists(env.path("outside.key")));
  EXPECT_TRUE(Exists("x-example.com.key"));

  // A domain that is not one file-name component removes nothing at all.
  kstest::WriteFile(env.path("DKIM-evil.SYS"), "<BASEELEMENT/>");
  smtpprov::RemoveDkimFiles("../DKIM-evil");
  EXPECT_TRUE(fs::exists(env.path("DKIM-evil.SYS")));
}

// Expat's verdict on each document (xml_verdicts.py): "0", or "1" and the hex
// of the first selector's text ("-" for none).
std::vector<std::string> ExpatVerdicts(const std::vector<std::string>& files) {
  // The verdicts are written to a file next to the first document and read back line by line, one
  // line per document in argument order; the caller checks the count so indices line up.
  const std::string out = files.front() + ".verdicts";
  // KS_SOURCE_DIR is a string literal joined at compile time to the script's path; -B keeps Python
  // from writing bytecode files.
  std::string cmd = "/usr/bin/python3 -B '" KS_SOURCE_DIR "/frontends/smtpprov/xml_verdicts.py'";
  for (const std::string& f : files) cmd += " '" + f + "'";
  // A non-zero status means the script itself failed, not that a document was refused, since
  // refusals are reported as "0" lines.
  EXPECT_EQ(0, std::system((cmd + " > '" + out + "'").c_str())) << "xml_verdicts.py failed";
  std::vector<std::string> lines;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// libxml2's verdict on each document (xmllint, a second conforming reader):
// whether it reads it. One xmllint run reads them all; a document it refuses
// is named at the start of an error line ("<path>:<line>: parser error : ...").
std::vector<bool> XmllintVerdicts(const std::vector<std::string>& files) {
  // xmllint's exit status is not used, because it is non-zero as soon as any one document is
  // refused; its standard error is parsed instead.
  const std::string out = files.front() + ".xmllint";
  std::string cmd = "xmllint --noout --nonet";
  for (const std::string& f : files) cmd += " '" + f + "'";
  // Without xmllint every document would look accepted, so its presence is checked first.
  EXPECT_EQ(0, std::system("command -v xmllint >/dev/null"))
      << "xmllint (Debian's libxml2-utils) is needed";
  std::system((cmd + " 2> '" + out + "'").c_str());
  std::set<std::string> refused;
  // The first group is the path up to the first colon, which is how refused documents are matched
  // back to file names.
  const std::regex error("^([^:]+):[0-9]+: [a-z ]*error : ");
  std::ifstream in(out);
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, error)) refused.insert(m[1]);
  std::vector<bool> verdicts;
  // A document is taken as read when no error line names it.
  for (const std::string& f : files) verdicts.push_back(refused.count(f) == 0);
  return verdicts;
}

// The helper's verdict in the same form.
std::string HelperVerdict(const std::string& path) {
  XMLFile* h = nullptr;
  XMLFile_Create(&h);
  std::unique_ptr<XMLFile, int (*)(XMLFile*)> owner(h, XMLFile_Free);
  // XMLFile_Load is called on the document directly, so this verdict is the parse alone, apart
  // from what XMLFile_Open does for a missing file.
  if (!XMLFile_Load(h->document.get(), path.c_str())) return "0";
  for (int more = XMLFile_MoveFirst(h); more == 1; more = XMLFile_MoveNext(h)) {
    std::unique_ptr<char[]> value;
    int length = 0;
    if (XMLFile_GetValue("SELECTORNAME", &value, &length, 0, h) != 1) continue;
    std::string hex = "1 ";
    for (int i = 0; i < length; ++i) {
      char two[3];
      // The cast to unsigned char keeps bytes above 0x7f at two hex digits instead of a
      // sign-extended value.
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(value[i]));
      hex += two;
    }
    return hex;
  }
  return "1 -";
}

// Widens each byte of an ASCII string into a UTF-16 code unit after a byte-order mark; bytes above
// 0x7f would not become their characters.
std::string Utf16(const std::string& ascii, bool bigEndian) {
  std::string out = bigEndian ? "\xfe\xff" : "\xff\xfe";
  for (char c : ascii) out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}

// One list text and what is expected of it, shared by the hand-written and generated cases.
struct XmlCase {
  std::string text;
  const char* what;
  // -1 leaves well-formedness to the references: the case is then checked only for agreement
  // between the helper and expat.
  int wellFormed;    // 1 or 0 as XML has it (checked against both readers); -1 unstated
  bool refusedHere;  // the helper refuses it whatever the readers say (version "1.")
};

// ASCII text in UTF-16, with the given code units in place of its "@" (if any),
// with or without a byte-order mark.
std::string Utf16Units(const std::string& ascii, bool bigEndian, bool mark,
                       const std::vector<unsigned>& at = {}) {
  // Without a mark the byte order is known only from the content, which is what the unmarked
  // UTF-16 cases test.
  std::string out = mark ? (bigEndian ? "\xfe\xff" : "\xff\xfe") : "";
  auto put = [&](unsigned u) {
    // Each unit is split into two bytes; 0xD800 little-endian, for example, becomes 0x00 then
    // 0xD8.
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  };
  for (char c : ascii) {
    if (c == '@') {
      // The given units replace the "@", so surrogates and other units that no ASCII text could
      // produce can be placed exactly.
      for (unsigned u : at) put(u);
    } else {
      put(static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The table of small lists: what XML decides, with the cases a hand-written
// check once got wrong.
std::vector<XmlCase> HandCases() {
  const std::string key = "<KEY><SELECTORNAME>s1</SELECTORNAME></KEY>";
  const std::string list = "<BASEELEMENT>" + key + "</BASEELEMENT>";
  const std::string decl = "<?xml version=\"1.0\"?>";
  auto selector = [](const std::string& name) {
    return "<BASEELEMENT><KEY><SELECTORNAME>" + name + "</SELECTORNAME></KEY></BASEELEMENT>";
  };
  // Only the "version 1." case sets refusedHere; for it the expected verdict is "0" whatever the
  // references say.
  return {
      {list, "a plain list", 1, false},
      {"<BASEELEMENT>" + key + "]]></BASEELEMENT>", "]]> in content", 0, false},
      {"<!-- a -- b -->" + list, "-- in a comment", 0, false},
      {" " + decl + list, "a declaration after a blank", 0, false},
      {"<!--c-->" + decl + list, "a declaration after a comment", 0, false},
      {"<BASEELEMENT>" + decl + key + "</BASEELEMENT>", "a declaration inside the root", 0, false},
      {"<?xml encoding=\"UTF-8\"?>" + list, "a declaration without version", 0, false},
      {"<?xml encoding=\"UTF-8\" version=\"1.0\"?>" + list, "encoding before version", 0, false},
      {"<?xml version=\"1.0\" standalone=\"maybe\"?>" + list, "standalone=\"maybe\"", 0, false},
      {"<?xml version=\"1.0\" colour=\"red\"?>" + list, "an unknown pseudo-attribute", 0, false},
      {"<?XML x?>" + list, "<?XML x?>", 0, false},
      {"<BASEELEMENT>" + key + "\xff</BASEELEMENT>", "the byte \\xff", 0, false},
      {"<BASEELEMENT>" + key + "\x80</BASEELEMENT>", "the byte \\x80", 0, false},
      {"<BASEELEMENT>" + key + "\xc0\xaf</BASEELEMENT>", "overlong \\xc0\\xaf", 0, false},
      {"<BASEELEMENT>" + key + "\xc3</BASEELEMENT>", "a truncated UTF-8 sequence", 0, false},
      {"<BASEELEMENT>" + key + "\xef\xbf\xbe</BASEELEMENT>", "an encoded U+FFFE", 0, false},
      {"<BASEELEMENT>" + key + "\xed\xa0\x80</BASEELEMENT>", "an encoded surrogate", 0, false},
      {"<BASEELEMENT><K\xc2\xa0Y><SELECTORNAME>s1</SELECTORNAME></K\xc2\xa0Y></BASEELEMENT>",
       "a non-breaking space in a name", 0, false},
      {"<?xml version=\"1.0\" encoding=\"x-no-such\"?>" + list, "an unknown encoding", 0, false},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + list, "UTF-8 labelled UTF-16", 0, false},
      {Utf16(list, false), "UTF-16LE with a byte-order mark", 1, false},
      {Utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + list, true),
       "UTF-16BE with a byte-order mark and a declaration", 1, false},
      {"<BASEELEMENT><KEY><SELECTORNAME>s&#000000000049;</SELECTORNAME></KEY></BASEELEMENT>",
       "a character reference with leading zeros", 1, false},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><BASEELEMENT><KEY><SELECTORNAME>s\xe9"
       "</SELECTORNAME></KEY></BASEELEMENT>",
       "ISO-8859-1 decoded to UTF-8", 1, false},
      {"\xef\xbb\xbf" + decl + list, "a UTF-8 byte-order mark", 1, false},
      {"<BASEELEMENT><KEY><SELECTORNAME><![CDATA[s1]]>x</SELECTORNAME></KEY></BASEELEMENT>",
       "CDATA as the first child, text after it", 1, false},
      {"<BASEELEMENT><KEY><SELECTORNAME>s1<!--c-->x</SELECTORNAME></KEY></BASEELEMENT>",
       "a comment inside the text", 1, false},
      // A text split into nodes by a comment, an instruction or a CDATA
      // section is still the one selector every reader reads.
      {selector("s<!--c-->1"), "a comment splitting the selector", 1, false},
      {selector("s<?p x?>1"), "an instruction splitting the selector", 1, false},
      {selector("<![CDATA[s]]>1"), "a CDATA section and text", 1, false},
      {"<BASEELEMENT><KEY><SELECTORNAME> <B/>s1</SELECTORNAME></KEY></BASEELEMENT>",
       "an element as the first child", 1, false},
      // Single-byte encodings, read through expat's map of the 256 bytes.
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + selector("s\xe9"), "windows-1252", 1,
       false},
      {"<?xml version=\"1.0\" encoding=\"WINDOWS-1252\"?>" + selector("\x80\x9a"),
       "WINDOWS-1252: euro sign, s caron", 1, false},
      {"<?xml version=\"1.0\" encoding=\"cp1252\"?>" + selector("s\x81"),
       "cp1252: a byte the code page leaves undefined", 0, false},
      {"<?xml version=\"1.0\" encoding=\"latin1\"?>" + selector("s\xe9"), "latin1", 1, false},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?>" + selector("\xa4\xbd"),
       "ISO-8859-15: euro sign, oe", 1, false},
      {"<?xml version=\"1.0\" encoding=\"ASCII\"?>" + list, "ASCII", 1, false},
      {"<?xml version=\"1.0\" encoding=\"ASCII\"?>" + selector("s\xe9"),
       "ASCII with a byte past it", 0, false},
      {"<?xml version=\"1.0\" encoding=\"utf8\"?>" + list, "utf8", 1, false},
      {"<?xml version=\"1.0\" encoding=\"utf8\"?>" + selector("s\xc3\xa9"),
       "utf8 past ASCII (Python's expat reads it as a single-byte map)", -1, false},
      {"<?xml version=\"1.0\" encoding=\"x-cp1252\"?>" + list, "x-cp1252", -1, false},
      // The other single-byte code pages both readers read, and spellings and
      // encodings only one of them reads.
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?>" + selector("s\xb9"), "ISO-8859-2", 1,
       false},
      {"<?xml version=\"1.0\" encoding=\"windows-1250\"?>" + selector("s\x9a"), "windows-1250", 1,
       false},
      {"<?xml version=\"1.0\" encoding=\"cp1250\"?>" + selector("s\x81"),
       "cp1250: a byte the code page leaves undefined", 0, false},
      {"<?xml version=\"1.0\" encoding=\"koi8-r\"?>" + selector("s\xc1"), "koi8-r", 1, false},
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?>" + list, "windows-1251", 1, false},
      {"<?xml version=\"1.0\" encoding=\"mac-roman\"?>" + selector("s\x8e"), "mac-roman", 1, false},
      {"<?xml version=\"1.0\" encoding=\"IBM850\"?>" + selector("s\x82"), "IBM850", 1, false},
      {"<?xml version=\"1.0\" encoding=\"tis-620\"?>" + selector("s\xa1"), "tis-620", 1, false},
      {"<?xml version=\"1.0\" encoding=\"latin2\"?>" + list, "latin2", 1, false},
      {"<?xml version=\"1.0\" encoding=\"windows-874\"?>" + list, "windows-874 (xmllint only)", 0,
       false},
      {"<?xml version=\"1.0\" encoding=\"big5\"?>" + list, "big5 (xmllint only)", 0, false},
      {"<?xml version=\"1.0\" encoding=\"cp037\"?>" + list, "cp037 (EBCDIC)", 0, false},
      {"<?xml version=\"1.0\" encoding=\"hz\"?>" + list, "hz (stateful)", -1, false},
      {"<?xml version=\"1.0\" encoding=\"Iso_8859-2\"?>" + list, "Iso_8859-2", -1, false},
      {"<?xml version=\"1.0\" encoding=\"latin-2\"?>" + list, "latin-2", -1, false},
      {"<?xml version=\"1.0\" encoding=\"cp-1250\"?>" + list, "cp-1250", -1, false},
      {"<?xml version=\"1.0\" encoding=\"1252\"?>" + list, "1252", -1, false},
      {"<?xml version=\"1.0\" encoding=\"iso8859\"?>" + list, "iso8859", -1, false},
      // What XML 1.0 refuses and expat let through.
      {Utf16Units(selector("@xs1"), false, true, {0xD800}),
       "UTF-16 with a high surrogate before an ASCII letter", 0, false},
      {Utf16Units(selector("s1@"), true, true, {0xDC00}), "UTF-16 with a lone low surrogate", 0,
       false},
      {Utf16Units(selector("@"), false, true, {0xD800, 0xDC00}), "UTF-16 with a surrogate pair", 1,
       false},
      {Utf16Units(list, false, false), "UTF-16LE without mark or declaration", 0, false},
      {Utf16Units(list, true, false), "UTF-16BE without mark or declaration", 0, false},
      {Utf16Units("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + list, false, false),
       "UTF-16LE without a mark, with a declaration", 1, false},
      {"<?xml version=\"2.0\"?>" + list, "version 2.0", 0, false},
      {"<?xml version=\"1.0x\"?>" + list, "version 1.0x", 0, false},
      {"<?xml version=\"1.1\"?>" + list, "version 1.1", 1, false},
      {"<?xml version=\"1.10\"?>" + list, "version 1.10", -1, false},
      {"<?xml version=\"1.0 \"?>" + list, "version 1.0 and a blank", -1, false},
      {"<?xml version=\"01.0\"?>" + list, "version 01.0", -1, false},
      {"<?xml version=\"1.\xd9\xa1\"?>" + list, "version 1. and an Arabic digit", -1, false},
      {Utf16("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + list, false),
       "UTF-16LE with a mark, declared UTF-8", -1, false},
      {Utf16("<?xml version=\"1.0\" encoding=\"UTF-16BE\"?>" + list, false),
       "UTF-16LE with a mark, declared UTF-16BE", -1, false},
      {Utf16("<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?>" + list, false),
       "UTF-16LE with a mark, declared ISO-8859-2", -1, false},
      {Utf16(list, false) + "<", "UTF-16LE with an odd byte at the end", -1, false},
      {Utf16Units(selector("s1@"), false, true, {0xDBFF}), "UTF-16 ending on a high surrogate", -1,
       false},
      {Utf16Units(selector("@"), true, true, {0xDBFF, 0xDFFF}), "UTF-16 U+10FFFF", -1, false},
      {Utf16Units(selector("@"), false, true, {0xFFFE}), "UTF-16 U+FFFE", -1, false},
      {std::string("\xff\xfe\0\0", 4) + list, "a UTF-32LE mark", -1, false},
      {"\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + list,
       "a UTF-8 mark, declared UTF-16", -1, false},
      {"\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + list,
       "a UTF-8 mark, declared windows-1252", -1, false},
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + selector("s\xc3\xa9"),
       "windows-1252 holding UTF-8 bytes", -1, false},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + selector("s\x85"),
       "ISO-8859-1 holding the C1 byte NEL", -1, false},
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + selector("s\x85"),
       "windows-1252: ellipsis", -1, false},
      {"<?xml version=\"1.\"?>" + list, "version 1. (no digit)", 0, true},
      // A DTD is read as both readers read it: nothing is fetched (external
      // entities and subsets, parameter entities), internal entities expand
      // within expat's amplification limits.
      {"<!DOCTYPE BASEELEMENT>" + list, "a DTD", 1, false},
      {"<!DOCTYPE B [<!ENTITY e \"s1\">]><BASEELEMENT><KEY><SELECTORNAME>&e;</SELECTORNAME>"
       "</KEY></BASEELEMENT>",
       "a DTD with an entity", 1, false},
      {"<!DOCTYPE BASEELEMENT SYSTEM \"http://127.0.0.1:9/x.dtd\">" + list, "an external DTD", -1,
       false},
      {"<!DOCTYPE B [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><BASEELEMENT><KEY>"
       "<SELECTORNAME>s1&x;</SELECTORNAME></KEY></BASEELEMENT>",
       "an external entity", -1, false},
      {"<!DOCTYPE B [<!ENTITY % p \"<!ENTITY e 's2'>\"> %p;]><BASEELEMENT><KEY>"
       "<SELECTORNAME>s1&e;</SELECTORNAME></KEY></BASEELEMENT>",
       "a parameter entity", -1, false},
      {"<!DOCTYPE B [<!ATTLIST KEY a CDATA \"x\">]>" + list, "a DTD with an attribute default", -1,
       false},
      {[] {
         // a0 holds ten "s1"; each a<i> refers ten times to a<i-1>, so &a9; stands for 10^9 copies
         // of a0.
         std::string dtd = "<!DOCTYPE B [<!ENTITY a0 \"s1s1s1s1s1s1s1s1s1s1\">";
         for (int i = 1; i <= 9; ++i)
           dtd += "<!ENTITY a" + std::to_string(i) + " \"" + [&] {
             std::string ten;
             for (int k = 0; k < 10; ++k) ten += "&a" + std::to_string(i - 1) + ";";
             return ten;
           }() + "\">";
         return dtd + "]><BASEELEMENT><KEY><SELECTORNAME>&a9;</SELECTORNAME></KEY></BASEELEMENT>";
       }(),
       "entities expanding a billion times", -1, false},
  };
}

// Generated variants: one snippet put into one place of a declared list at a
// time, so each place's rules meet each kind of character and markup.
std::vector<XmlCase> GeneratedCases() {
  // Each place has one "@" marking where a snippet goes: before the declaration, after it, inside
  // an attribute value, after the root's start tag, inside the selector text and after the root's
  // end tag.
  const char* places[] = {
      "@<?xml version=\"1.0\" encoding=\"UTF-8\"?><BASEELEMENT a=\"x\">"
      "<KEY><SELECTORNAME>s1</SELECTORNAME></KEY></BASEELEMENT>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>@<BASEELEMENT a=\"x\">"
      "<KEY><SELECTORNAME>s1</SELECTORNAME></KEY></BASEELEMENT>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><BASEELEMENT a=\"x@\">"
      "<KEY><SELECTORNAME>s1</SELECTORNAME></KEY></BASEELEMENT>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><BASEELEMENT a=\"x\">@"
      "<KEY><SELECTORNAME>s1</SELECTORNAME></KEY></BASEELEMENT>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><BASEELEMENT a=\"x\">"
      "<KEY><SELECTORNAME>s1@</SELECTORNAME></KEY></BASEELEMENT>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><BASEELEMENT a=\"x\">"
      "<KEY><SELECTORNAME>s1</SELECTORNAME></KEY></BASEELEMENT>@"};
  // Forty snippets across six places give 240 generated cases.
  const std::string snippets[] = {" ",
                                  "\r\n",
                                  "<!-- c -->",
                                  "<!-- a -- b -->",
                                  "<?pi x?>",
                                  "<?xml version=\"1.0\"?>",
                                  "<?XML x?>",
                                  "]]>",
                                  "<![CDATA[x]]>",
                                  "<!DOCTYPE B>",
                                  "&amp;&lt;&gt;&quot;&apos;",
                                  "&#65;&#x41;&#000000000065;",
                                  "&#0;",
                                  "&#xFFFE;",
                                  "&#xD800;",
                                  "&#x10FFFF;",
                                  "&#x110000;",
                                  "&e;",
                                  "&",
                                  "<",
                                  ">",
                                  "\"",
                                  "'",
                                  "<X/>",
                                  "</X>",
                                  "\xc3\xa9",
                                  "\xc2\xa0",
                                  "\xef\xbb\xbf",
                                  "\xf4\x8f\xbf\xbf",
                                  "\xf4\x90\x80\x80",
                                  "\xef\xbf\xbe",
                                  "\xed\xa0\x80",
                                  "\xff",
                                  "\x80",
                                  "\xc0\xaf",
                                  "\xc3",
                                  std::string(1, '\0'),
                                  "\x01",
                                  "\x7f",
                                  "\t"};
  // Every generated case is unstated (-1), so only agreement with the references is checked.
  std::vector<XmlCase> cases;
  for (const char* place : places) {
    for (const std::string& snippet : snippets) {
      std::string text = place;
      // Only the first "@" is replaced; each place holds exactly one.
      text.replace(text.find('@'), 1, snippet);
      cases.push_back({text, "generated", -1, false});
    }
  }
  return cases;
}

// Each list is read as both references read it: a list that Python's expat
// or xmllint refuses deletes no key file, and one both read is read with
// expat's text, in every encoding expat decodes.
TEST_F(DkimTest, ListsAreReadAsBothReferencesReadThem) {
  // Generated cases follow the hand-written ones, so the "#<index>" in failure messages also tells
  // which table a case came from.
  std::vector<XmlCase> cases = HandCases();
  for (XmlCase& c : GeneratedCases()) cases.push_back(std::move(c));
  std::vector<std::string> files;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Every case gets its own file so one run of each reference can read them all.
    files.push_back(env.path("doc" + std::to_string(i) + ".xml"));
    kstest::WriteFile(files.back(), cases[i].text);
  }
  const std::vector<std::string> expat = ExpatVerdicts(files);
  const std::vector<bool> xmllint = XmllintVerdicts(files);
  // Fatal if the counts differ, since every later comparison pairs verdicts with cases by index.
  ASSERT_EQ(cases.size(), expat.size());
  ASSERT_EQ(cases.size(), xmllint.size());
  const std::string s1 = "1 7331";  // the selector "s1"
  for (size_t i = 0; i < cases.size(); ++i) {
    const XmlCase& c = cases[i];
    const std::string where = std::string(c.what) + " #" + std::to_string(i);
    // A list counts as read only if both references read it.
    const bool bothRead = expat[i] != "0" && xmllint[i];
    // Stated cases check the references themselves, so a wrong expectation in the table shows up
    // as such.
    if (c.wellFormed >= 0 && !c.refusedHere) {
      EXPECT_EQ(c.wellFormed == 1, bothRead) << where;
    }
    // A case the helper refuses on its own must still be one both references read, or the flag
    // would prove nothing.
    if (c.refusedHere && c.wellFormed == 1) {
      ASSERT_TRUE(bothRead) << where;
    }
    // The expected verdict is expat's line, including its first selector, when both references
    // read the list; otherwise "0".
    const std::string want = c.refusedHere || !bothRead ? "0" : expat[i];
    // Parse errors go to standard output; only the verdicts matter here.
    testing::internal::CaptureStdout();
    const std::string helper = HelperVerdict(files[i]);
    // Through the domain removal: the listed key goes only with a list that
    // is read and names it.
    Key("s1-example.com.key");
    List("example.com", c.text);
    smtpprov::RemoveDkimFiles("example.com");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(want, helper) << where;
    // The key is deleted exactly when the read list's first selector is "s1"; a read list naming
    // something else, or a refused one, leaves it.
    EXPECT_EQ(want == s1, !Exists("DKIM/s1-example.com.key")) << where;
    // Every list in this table is within the helper's limits, so it is always deleted whatever its
    // verdict.
    EXPECT_FALSE(Exists("DKIM-example.com.SYS")) << where;
  }
}

// Lists beyond the helper's own limits (nested deeper than 256 elements,
// larger than 1 MiB) are refused, but may be documents that name keys: the
// list and every key stay.
TEST_F(DkimTest, ListsBeyondTheHelpersLimitsAreKeptWithTheirKeys) {
  const std::string key = "<KEY><SELECTORNAME>s1</SELECTORNAME></KEY>";
  // 300 nested elements go past the 256-level nesting limit while the document stays well-formed.
  std::string deep = "<BASEELEMENT>" + key;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  deep += "</BASEELEMENT>";
  // The comment alone is 1 << 20 = 1048576 bytes, so with its markup the list passes the size
  // limit.
  const std::string large =
      "<BASEELEMENT>" + key + "<!--" + std::string(1 << 20, 'x') + "--></BASEELEMENT>";
  struct Case {
    // The cases hold references to deep and large, which outlive the loop.
    const std::string& list;
    const char* printed;
  } cases[] = {{deep, "nested too deeply"}, {large, "cannot be read"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    Key("s1-example.com.key");
    List("example.com", c.list);
    testing::internal::CaptureStdout();
    // These take RemoveDkimFiles's early return on kBeyondLimits, before any key or the list is
    // deleted.
    smtpprov::RemoveDkimFiles("example.com");
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(c.printed));
    // Unlike a malformed list, a list past the limits is kept with its keys.
    EXPECT_TRUE(Exists("DKIM-example.com.SYS"));
    EXPECT_TRUE(Exists("DKIM/s1-example.com.key"));
  }
}

TEST_F(DkimTest, NoListAndNoDocument) {
  // With no list, opening gives an empty document whose walk finds no entry, so no key goes; the
  // failed deletion of the missing list is ignored.
  Key("s1-example.com.key");
  smtpprov::RemoveDkimFiles("example.com");  // no list: nothing to do
  EXPECT_TRUE(Exists("DKIM/s1-example.com.key"));
}

// This handle comes from XMLFile_Open alone, without XMLFile_Create, and is freed at the end.
TEST(XmlFile, WalkAndRead) {
  kstest::TestEnv env;
  const std::string path = env.path("list.xml");
  kstest::WriteFile(path, "<BASEELEMENT><A id=\"1\"><N>first</N></A><B id=\"2\"/></BASEELEMENT>");
  XMLFile* h = nullptr;
  ASSERT_EQ(1, XMLFile_Open(path.c_str(), &h));
  ASSERT_NE(nullptr, h);
  std::unique_ptr<char[]> value;
  int length = 0;
  // Mode 0 reads the text of a child element of the current entry; the length excludes the
  // terminator.
  EXPECT_EQ(1, XMLFile_GetValue("N", &value, &length, 0, h));
  EXPECT_STREQ("first", value.get());
  EXPECT_EQ(5, length);
  // Mode 1 reads an attribute of the current entry itself, here A's "id".
  EXPECT_EQ(1, XMLFile_GetValue("id", &value, &length, 1, h));
  EXPECT_STREQ("1", value.get());
  // Moves to B, which has no N child: the read fails with 0 and the value is reset to null.
  EXPECT_EQ(1, XMLFile_MoveNext(h));
  EXPECT_EQ(0, XMLFile_GetValue("N", &value, &length, 0, h));
  EXPECT_EQ(nullptr, value.get());
  // Past the last entry MoveNext keeps returning 0 and MoveFirst starts the walk again.
  EXPECT_EQ(0, XMLFile_MoveNext(h));
  EXPECT_EQ(0, XMLFile_MoveNext(h));
  EXPECT_EQ(1, XMLFile_MoveFirst(h));
  XMLFile_Free(h);

  // A missing file starts an empty document with its root.
  XMLFile* empty = nullptr;
  // Opening a missing file succeeds with an empty document holding only the root element.
  ASSERT_EQ(1, XMLFile_Open(env.path("none.xml").c_str(), &empty));
  EXPECT_EQ(0, XMLFile_MoveFirst(empty));
  EXPECT_STREQ("BASEELEMENT", empty->document->document_element().name());
  XMLFile_Free(empty);
  // Freeing a null handle is accepted and reports 1.
  EXPECT_EQ(1, XMLFile_Free(nullptr));
}

}  // namespace

namespace {

// The XML version is read once per process: a fresh process (the test re-run
// on its own) sees "6".
TEST_F(DkimTest, XmlVersionSixDeletesOnlyTheList) {
  // The list names s1, yet the expected outcome is that the key stays and only the list goes.
  Key("s1-example.com.key");
  List("example.com", "<BASEELEMENT><K><SELECTORNAME>s1</SELECTORNAME></K></BASEELEMENT>");
  // The value is written before the child process starts; the child reads it fresh.
  kstest::reg::SetString(std::string(kstest::reg::kProvidersKey) + "\\Store", "XML Version", "6.0");
  // The threadsafe style re-runs the test binary up to this test in the child process, rather than
  // forking the current one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if the key is still there and the list is gone; any other outcome
  // fails the exit-code match.
  EXPECT_EXIT(
      {
        smtpprov::RemoveDkimFiles("example.com");
        std::exit(Exists("DKIM/s1-example.com.key") && !Exists("DKIM-example.com.SYS") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
