// A full table: the cleanse that frees room, and its limit. Slow under the
// sanitizers (three purges, saves and reloads of 200000 tokens).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "bayes/dictionary.h"
#include "bayes/dictionary_files.h"
#include "test_support.h"

namespace bayes {
namespace {

using test::Count;
using Dictionary = test::DictionaryFixture;

// Fills the table to one slot short of kDictionarySlots with tokens w0000000 upward, each counted
// 5 and 5. It also sets the path so a cleanse can save the table and reload it from its own file.
TEST_F(Dictionary, FullTableCleansesAtMostThreeTimesThenDrops) {
  kstest::TestEnv env;
  const std::string path = env.path("full.dic");
  std::strcpy(dict->path, path.c_str());
  char tok[16];
  for (int i = 0; dict->usedSlots < kDictionarySlots - 1; ++i) {
    std::snprintf(tok, sizeof tok, "w%07d", i);
    AddLoadedToken(*dict, tok, std::strlen(tok), 5, 5);
  }
  dict->hamMessages = 10;
  dict->spamMessages = 100;  // every token differs enough: nothing to purge
  dict->trainMode = 0;
  dict->loaded = 1;
  // Each of the six new tokens is refused with 0. The log shows three cleanses in all and six '*'
  // marks, and none of the new tokens is left in the table.
  for (int i = 0; i < 6; ++i) {
    std::snprintf(tok, sizeof tok, "new%d", i);
    EXPECT_EQ(AddToken(*dict, Count(tok, 0, 1)), 0);
  }
  EXPECT_EQ(test::CountOf(console.text(), "Clensing Dictionary\n"), 3u);
  EXPECT_EQ(test::CountOf(console.text(), "*"), 6u);
  EXPECT_EQ(dict->usedSlots, kDictionarySlots - 1);  // reloaded from its own file
  EXPECT_EQ(dict->loaded.load(), 1);
  EXPECT_EQ(FindTokenSlot(*dict, "new0"), -1);
}

// Writes kDictionarySlots + 5 tokens in both the tab-separated text form and the XML form. Each
// loader must stop with the table exactly full, leave out tok0200000 (the first token past 200000
// entries), and report the full table.
TEST_F(Dictionary, LoadersStopAtTheTableSize) {
  kstest::TestEnv env;
  std::string text = "Token\t1\t1\r\n";
  std::string xml = "<ELEMENTS><ENTRIES W=\"1\" B=\"1\">";
  char line[64];
  for (int i = 0; i < kDictionarySlots + 5; ++i) {
    std::snprintf(line, sizeof line, "tok%07d\t2\t2\r\n", i);
    text += line;
    std::snprintf(line, sizeof line, "<E W=\"2\" B=\"2\">tok%07d</E>", i);
    xml += line;
  }
  xml += "</ENTRIES></ELEMENTS>";
  for (const auto& [name, bytes] :
       {std::pair<std::string, std::string>{"big.txt", text}, {"big.xml", xml}}) {
    const std::string path = env.path(name);
    kstest::WriteFile(path, bytes);
    console.clear();
    LoadDictionary(*dict, path.c_str());
    EXPECT_EQ(dict->usedSlots, kDictionarySlots) << name;
    EXPECT_EQ(FindTokenSlot(*dict, "tok0200000"), -1);
    EXPECT_NE(console.text().find("Dictionary table full: 200000 tokens loaded"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace bayes
