#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "dkim.h"
#include "ks/module.h"
#include "ks_test_env.h"
#include "ks_test_registry.h"
#include "ksp/registry.h"
#include "smtpprov_internal.h"
#include "xml_file.h"

namespace {

namespace fs = std::filesystem;

std::string Rewritten(const std::string& mask) {
  SMTPAccessRecord r{};
  std::strncpy(r.AddressMask, mask.c_str(), sizeof r.AddressMask - 1);
  EXPECT_EQ(1, smtpprov::NormaliseAccessAddress(&r));
  return r.AddressMask;
}

TEST(AccessMask, RewriteTable) {
  const std::string zero = "0000:0000:0000:0000:0000:0000:0000:0000";
  struct Case {
    const char* mask;
    std::string want;
    bool storable;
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, Rewritten(c.mask)) << c.mask;
    EXPECT_EQ(c.storable, smtpprov::IsStorableAccessMask(c.mask)) << c.mask;
  }
}

class DkimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = env.path("config");
    fs::create_directories(config + "/DKIM");
    kstest::reg::SetConfigurationDirectory(config);
  }
  void Key(const std::string& name) { kstest::WriteFile(config + "/DKIM/" + name, "key"); }
  bool Exists(const std::string& rel) { return fs::exists(config + "/" + rel); }
  void List(const std::string& domain, const std::string& text) {
    kstest::WriteFile(config + "/DKIM-" + domain + ".SYS", text);
  }
  kstest::TestEnv env;
  std::string config;
};

TEST_F(DkimTest, ListedSelectorsAndTheListAreRemoved) {
  Key("s1-example.com.key");
  Key("s2-example.com.key");
  Key("s3-example.com.key");  // not listed
  Key("s1-other.com.key");
  List("example.com",
       "<BASEELEMENT><KEY><SELECTORNAME>s1</SELECTORNAME></KEY><KEY><NOTE>x</NOTE></KEY>"
       "<KEY><SELECTORNAME>s2</SELECTORNAME><BITS>2048</BITS></KEY></BASEELEMENT>");
  smtpprov::RemoveDkimFiles("example.com");
  EXPECT_FALSE(Exists("DKIM/s1-example.com.key"));
  EXPECT_FALSE(Exists("DKIM/s2-example.com.key"));
  EXPECT_TRUE(Exists("DKIM/s3-example.com.key"));
  EXPECT_TRUE(Exists("DKIM/s1-other.com.key"));
  EXPECT_FALSE(Exists("DKIM-example.com.SYS"));

  // A declaration, comments, references and CDATA are all well-formed.
  List("example.com",
       "<?xml version=\"1.0\"?><!-- keys --><BASEELEMENT><KEY a=\"x&amp;y\">"
       "<SELECTORNAME>s&#x33;</SELECTORNAME><N><![CDATA[&#0; <]]></N></KEY></BASEELEMENT>\n"
       "<!-- end -->\n");
  smtpprov::RemoveDkimFiles("example.com");
  EXPECT_FALSE(Exists("DKIM/s3-example.com.key"));
}

TEST_F(DkimTest, MalformedListsAndTraversingNamesDeleteNothingOutside) {
  // Canaries outside the key folder and outside the configuration directory.
  kstest::WriteFile(env.path("outside.key"), "canary");
  kstest::WriteFile(config + "/x-example.com.key", "canary");
  Key("s1-example.com.key");

  const std::string list = "<BASEELEMENT><KEY><SELECTORNAME>s1</SELECTORNAME></KEY></BASEELEMENT>";
  struct Case {
    std::string list;
    const char* why;
  } cases[] = {
      {"<BASEELEMENT><KEY><SELECTORNAME>s1</SELECTORNAME>", "not well-formed"},
      {"<!DOCTYPE B [<!ENTITY e \"s1\">]><BASEELEMENT><KEY><SELECTORNAME>&e;</SELECTORNAME></KEY>"
       "</BASEELEMENT>",
       "a DTD"},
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
  for (const Case& c : cases) {
    List("example.com", c.list);
    testing::internal::CaptureStdout();
    smtpprov::RemoveDkimFiles("example.com");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Exists("DKIM/s1-example.com.key")) << c.why;
    EXPECT_FALSE(Exists("DKIM-example.com.SYS")) << c.why;
    if (!c.list.empty()) {
      EXPECT_NE(std::string::npos, out.find("Error:\nCode = 0x")) << c.why << out;
    }
  }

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

TEST_F(DkimTest, DeeplyNestedListsAreRefused) {
  std::string deep = "<BASEELEMENT>";
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  deep += "</BASEELEMENT>";
  Key("s1-example.com.key");
  List("example.com", deep);
  testing::internal::CaptureStdout();
  smtpprov::RemoveDkimFiles("example.com");
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("nested too deeply"));
  EXPECT_FALSE(Exists("DKIM-example.com.SYS"));
}

TEST_F(DkimTest, NoListAndNoDocument) {
  Key("s1-example.com.key");
  smtpprov::RemoveDkimFiles("example.com");  // no list: nothing to do
  EXPECT_TRUE(Exists("DKIM/s1-example.com.key"));
}

TEST(XmlFile, WalkAndRead) {
  kstest::TestEnv env;
  const std::string path = env.path("list.xml");
  kstest::WriteFile(path, "<BASEELEMENT><A id=\"1\"><N>first</N></A><B id=\"2\"/></BASEELEMENT>");
  XMLFile* h = nullptr;
  ASSERT_EQ(1, XMLFile_Open(path.c_str(), &h));
  ASSERT_NE(nullptr, h);
  std::unique_ptr<char[]> value;
  int length = 0;
  EXPECT_EQ(1, XMLFile_GetValue("N", &value, &length, 0, h));
  EXPECT_STREQ("first", value.get());
  EXPECT_EQ(5, length);
  EXPECT_EQ(1, XMLFile_GetValue("id", &value, &length, 1, h));
  EXPECT_STREQ("1", value.get());
  EXPECT_EQ(1, XMLFile_MoveNext(h));
  EXPECT_EQ(0, XMLFile_GetValue("N", &value, &length, 0, h));
  EXPECT_EQ(nullptr, value.get());
  EXPECT_EQ(0, XMLFile_MoveNext(h));
  EXPECT_EQ(0, XMLFile_MoveNext(h));
  EXPECT_EQ(1, XMLFile_MoveFirst(h));
  XMLFile_Free(h);

  // A missing file starts an empty document with its root.
  XMLFile* empty = nullptr;
  ASSERT_EQ(1, XMLFile_Open(env.path("none.xml").c_str(), &empty));
  EXPECT_EQ(0, XMLFile_MoveFirst(empty));
  EXPECT_STREQ("BASEELEMENT", empty->document->document_element().name());
  XMLFile_Free(empty);
  EXPECT_EQ(1, XMLFile_Free(nullptr));
}

}  // namespace

namespace {

// The XML version is read once per process: a fresh process (the test re-run
// on its own) sees "6".
TEST_F(DkimTest, XmlVersionSixDeletesOnlyTheList) {
  Key("s1-example.com.key");
  List("example.com", "<BASEELEMENT><K><SELECTORNAME>s1</SELECTORNAME></K></BASEELEMENT>");
  kstest::reg::SetString(std::string(kstest::reg::kProvidersKey) + "\\Store", "XML Version", "6.0");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        smtpprov::RemoveDkimFiles("example.com");
        std::exit(Exists("DKIM/s1-example.com.key") && !Exists("DKIM-example.com.SYS") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
