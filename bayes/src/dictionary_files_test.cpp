#include "bayes/dictionary_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "bayes/maintenance.h"
#include "ksp/fault.h"
#include "test_support.h"

namespace bayes {
namespace {

class DictionaryFiles : public ::testing::Test {
 protected:
  DictionaryFiles() : dict(std::make_unique<BayesDictionary>()) {}
  std::string Path(const char* name) { return env.path(name); }
  // The dictionary of the worked example: alpha (spam 3, ham 1), beta (spam
  // 0, ham 5), 10 spam and 20 ham messages, plus short and weak tokens.
  void Fill() {
    ResetDictionaryHeader(*dict);
    AddLoadedToken(*dict, "alpha", 5, 1, 3);
    AddLoadedToken(*dict, "beta", 4, 5, 0);
    AddLoadedToken(*dict, "weak", 4, 1, 1);  // B + W = 2
    AddLoadedToken(*dict, "ab", 2, 4, 4);    // 2 characters
    dict->spamMessages = 10;
    dict->hamMessages = 20;
  }
  int32_t Ham(const char* token) {
    const int32_t s = FindTokenSlot(*dict, token);
    return s < 0 ? -1 : dict->slots[s].hamCount;
  }
  int32_t Spam(const char* token) {
    const int32_t s = FindTokenSlot(*dict, token);
    return s < 0 ? -1 : dict->slots[s].spamCount;
  }
  kstest::TestEnv env;
  test::EngineDefaults defaults;
  test::ConsoleCapture console;
  std::unique_ptr<BayesDictionary> dict;
};

TEST_F(DictionaryFiles, KindIsDecidedByMarkersAnywhereInThePath) {
  EXPECT_EQ(KindOfPath("C:\\D\\dict.xml.bak"), DictionaryKind::kXml);
  EXPECT_EQ(KindOfPath("/d/DICT.XML"), DictionaryKind::kXml);
  EXPECT_EQ(KindOfPath("http://host/dict"), DictionaryKind::kRemote);
  EXPECT_EQ(KindOfPath("/d/dict.txt"), DictionaryKind::kText);
}

TEST_F(DictionaryFiles, TextFormatIsExactAndLoadsBack) {
  Fill();
  const std::string path = Path("dict.txt");
  std::strcpy(dict->path, path.c_str());
  SaveDictionaryText(*dict);
  EXPECT_EQ(kstest::ReadFile(path),
            "Token\t10\t20\r\nalpha\t3\t1\r\nbeta\t0\t5\r\nweak\t1\t1\r\nab\t4\t4\r\n");
  LoadDictionary(*dict, path.c_str());
  EXPECT_EQ(dict->loaded.load(), 1);
  EXPECT_EQ(dict->usedSlots, 4);
  EXPECT_EQ(dict->spamMessages, 10);
  EXPECT_EQ(dict->hamMessages, 20);
  EXPECT_EQ(Spam("alpha"), 3);
  EXPECT_EQ(Ham("beta"), 5);
  EXPECT_NE(console.text().find("Dictionary Size: 4 tokens\n\n"), std::string::npos);
}

TEST_F(DictionaryFiles, TextLoaderLineRules) {
  const std::string path = Path("hand.txt");
  // LF line ends, a header without a final line break is not cut short, the
  // first of two lines wins, short lines and tokens of 64 characters are skipped.
  kstest::WriteFile(path, "Token\t7\t12\n");
  LoadDictionary(*dict, path.c_str());
  EXPECT_EQ(dict->spamMessages, 7);
  EXPECT_EQ(dict->hamMessages, 12);
  kstest::WriteFile(path, "Token\t7\t12\r\nsame\t1\t2\nsame\t9\t9\nshort\t4\nnotab\n" +
                              std::string(64, 'x') + "\t1\t1\n" + std::string(63, 'y') +
                              "\t1\t1\nlast\t99999999999\t-3");
  LoadDictionary(*dict, path.c_str());
  EXPECT_EQ(dict->usedSlots, 3);
  EXPECT_EQ(Spam("same"), 1);
  EXPECT_EQ(Ham("same"), 2);
  EXPECT_EQ(FindTokenSlot(*dict, "short"), -1);
  EXPECT_EQ(FindTokenSlot(*dict, std::string(63, 'y').c_str()), 1);
  EXPECT_EQ(Spam("last"), INT32_MAX);
  EXPECT_EQ(Ham("last"), -3);

  kstest::WriteFile(path, "");
  console.clear();
  LoadDictionary(*dict, path.c_str());
  EXPECT_EQ(dict->usedSlots, 0);
  EXPECT_EQ(dict->hamMessages + dict->spamMessages, 0);
  EXPECT_NE(console.text().find("\nEmpty dictionary loaded\n"), std::string::npos);

  console.clear();
  LoadDictionary(*dict, Path("missing.txt").c_str());
  EXPECT_EQ(console.text(),
            "Loading Dictionary...\n\nLoading Dictionary Failed.\nDictionary Loaded.\n");
  EXPECT_EQ(dict->loaded.load(), 1);
}

TEST_F(DictionaryFiles, XmlRoundTripKeepsOnlyStrongLongTokens) {
  Fill();
  AddLoadedToken(*dict, "caf\xe9\x80", 5, 7, 7);  // Windows-1252 bytes
  const std::string path = Path("dict.xml");
  std::strcpy(dict->path, path.c_str());
  ASSERT_EQ(SaveDictionaryXml(*dict), 1);
  const std::string xml = kstest::ReadFile(path);
  EXPECT_EQ(xml.rfind("<ELEMENTS><ENTRIES W=\"20\" B=\"10\"><E W=\"1\" B=\"3\">alpha</E>", 0), 0u)
      << xml;
  EXPECT_NE(xml.find(">caf\xc3\xa9\xe2\x82\xac</E>"), std::string::npos);  // UTF-8
  EXPECT_EQ(xml.find("?xml"), std::string::npos);
  EXPECT_EQ(xml.find('\n'), std::string::npos);

  LoadDictionary(*dict, path.c_str());
  EXPECT_EQ(dict->hamMessages, 20);
  EXPECT_EQ(dict->spamMessages, 10);
  EXPECT_EQ(Spam("alpha"), 3);
  EXPECT_EQ(Ham("beta"), 5);
  EXPECT_EQ(Ham("caf\xe9\x80"), 7);
  EXPECT_EQ(FindTokenSlot(*dict, "weak"), -1);
  EXPECT_EQ(FindTokenSlot(*dict, "ab"), -1);
  EXPECT_EQ(dict->wordsPerToken.load(), 1);
  EXPECT_NE(console.text().find("\nLoading Dictionary Completed. (3)\n"), std::string::npos);
}

TEST_F(DictionaryFiles, XmlSaveSkipsControlBytesSoTheFileAlwaysLoads) {
  Fill();
  AddLoadedToken(*dict, "bad\x01tok", 7, 9, 9);
  AddLoadedToken(*dict, "tab\ttok", 7, 4, 4);  // XML carries a TAB
  AddLoadedToken(*dict, " \t ", 3, 4, 4);      // but white space alone reads back as nothing
  const std::string path = Path("d.xml");
  std::strcpy(dict->path, path.c_str());
  SaveDictionaryXml(*dict);
  EXPECT_NE(console.text().find("Skipped 2 tokens that XML cannot carry\n"), std::string::npos);
  LoadDictionary(*dict, path.c_str());
  EXPECT_EQ(dict->usedSlots, 3);
  EXPECT_EQ(Ham("tab\ttok"), 4);
}

TEST_F(DictionaryFiles, XmlIsReadInItsDeclaredEncoding) {
  const std::string path = Path("enc.xml");
  const std::string body =
      "<ELEMENTS><ENTRIES W=\"2\" B=\"1\"><E W=\"3\" B=\"0\">\xe9t\xe9</E></ENTRIES></ELEMENTS>";
  struct Case {
    std::string file;
    int32_t ham;  // of the token "\xe9t\xe9" (Windows-1252), -1 when not loaded
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + body, 3},
      {"<?xml version='1.0' encoding = 'ISO-8859-1' ?>\r\n" + body, 3},
      {"<?xml version=\"1.0\" encoding=\"latin1\"?>" + body, 3},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><ELEMENTS><ENTRIES W=\"2\" B=\"1\">"
       "<E W=\"3\" B=\"0\">\xc3\xa9t\xc3\xa9</E></ENTRIES></ELEMENTS>",
       3},
      {"<?xml version=\"1.0\" encoding=\"koi8-r\"?>" + body, -1},
  };
  for (const Case& c : cases) {
    kstest::WriteFile(path, c.file);
    console.clear();
    LoadDictionary(*dict, path.c_str());
    EXPECT_EQ(Ham("\xe9t\xe9"), c.ham) << c.file;
    if (c.ham < 0) {
      EXPECT_EQ(dict->usedSlots, 0);
      EXPECT_NE(console.text().find("encoding \"koi8-r\" is not supported"), std::string::npos);
    } else {
      EXPECT_EQ(dict->usedSlots, 1) << c.file;
      EXPECT_EQ(dict->hamMessages, 2);
    }
  }
}

// A dictionary whose file is there but did not load is never saved over it,
// neither by a prune (load, cleanse, save) nor by a release in training mode;
// a missing file starts a new dictionary that is saved.
// A text dictionary with a header and n tokens.
std::string TextDictionary(int n) {
  std::string text = "Token\t1\t1\r\n";
  char line[64];
  for (int i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "tok%07d\t3\t3\r\n", i);
    text += line;
  }
  return text;
}

// UTF-16 (little-endian, with its byte order mark) of ASCII text.
std::string Utf16(const std::string& text) {
  std::string out = "\xFF\xFE";
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST_F(DictionaryFiles, FailedLoadIsNeverSavedOver) {
  Engine().trainingMode = 1;
  struct Case {
    const char* name;
    std::string file;  // contents; empty with fault: the file cannot be opened
    bool fault;
    bool saved;
  } cases[] = {
      {"f1.xml", "<ELEMENTS><ENTRIES W=\"1\" B=\"1\"><E W=\"3\" B=\"3\">abc</E>", false, false},
      {"f2.xml", "<ELEMENTS><OTHER/></ELEMENTS>", false, false},
      {"f3.xml", "<?xml version=\"1.0\" encoding=\"EBCDIC\"?><ELEMENTS/>", false, false},
      {"f4.xml", "<ELEMENTS><ENTRIES W=\"1\" B=\"1\"/></ELEMENTS>", true, false},
      {"f5.txt", "Token\t1\t1\r\nkeep\t3\t3\r\n", true, false},
      // Not in the format: no header line, so nothing of it is known.
      {"utf16.txt", Utf16("Token\t1\t1\r\nkeep\t3\t3\r\n"), false, false},
      {"garbage.txt", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\tx\ty", 20), false, false},
      {"words.txt", "notes\r\nkeep\t3\t3\r\n", false, false},
      {"counts.txt", "Token\tmany\t3\r\nkeep\t3\t3\r\n", false, false},
      // More tokens than the table holds: the rest would be lost.
      {"over.txt", TextDictionary(kDictionarySlots + 1), false, false},
      // Lines after an end-of-file mark were never read by anyone.
      {"mark.txt", "Token\t1\t1\r\n\x1Akeep\t3\t3\r\n", false, false},
      // Cut short (a copy or a disk that filled): the last line is not whole.
      {"cut1.txt", "Token\t1\t1\r\nkeep\t3\t3\r\nlost\t3", false, false},
      {"cut2.txt", "Token\t1\t1\r\nkeep\t3\t3\r\nlos", false, false},
      {"cut3.txt", "Token\t1\t1\r\nkeep\t3\t3\r\nlost\t3\t", false, false},
      {"missing.xml", "", false, true},
      {"missing.txt", "", false, true},
      // A mark that ends the file hides nothing.
      {"end.txt", "Token\t1\t1\r\nkeep\t3\t3\r\n\x1A", false, true},
      {"full.txt", TextDictionary(kDictionarySlots), false, true},
      // A whole last line without its line break (an editor's).
      {"noend.txt", "Token\t1\t1\r\nkeep\t3\t3", false, true},
  };
  for (const Case& c : cases) {
    const std::string path = Path(c.name);
    if (!c.file.empty()) kstest::WriteFile(path, c.file);
    console.clear();
    if (c.fault) ksp::fault::Arm(ksp::fault::Op::kOpen, 1, 13 /* EACCES */);
    PruneDictionary(*dict, path.c_str());
    ksp::fault::DisarmAll();
    if (c.saved) {
      EXPECT_TRUE(std::filesystem::exists(path)) << c.name;
      EXPECT_EQ(console.text().find("Dictionary not saved"), std::string::npos) << c.name;
      if (!c.file.empty()) {
        EXPECT_NE(kstest::ReadFile(path), c.file) << c.name;
      }
    } else {
      EXPECT_EQ(kstest::ReadFile(path), c.file) << c.name;
      EXPECT_NE(console.text().find("Dictionary not saved: " + path + " could not be loaded"),
                std::string::npos)
          << c.name << console.text();
    }
  }
}

TEST_F(DictionaryFiles, AFailedLoadWritesOneEventAndALinkIsSavedAtItsTarget) {
  const std::string bad = Path("bad.txt");
  kstest::WriteFile(bad, Utf16("Token\t1\t1\r\n"));
  LoadDictionary(*dict, bad.c_str());
  EXPECT_EQ(dict->usedSlots, 0);
  std::vector<std::string> events = env.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("dictionary " + bad + " could not be loaded whole"), std::string::npos)
      << events[0];
  LoadDictionary(*dict, Path("new.txt").c_str());  // a new dictionary is no failure
  EXPECT_EQ(env.events().size(), 1u);

  std::filesystem::create_directories(Path("store"));
  const std::string target = Path("store/dict.txt");
  const std::string link = Path("dict.txt");
  kstest::WriteFile(target, "Token\t1\t1\r\nkeep\t3\t3\r\n");
  std::filesystem::create_symlink(target, link);
  LoadDictionary(*dict, link.c_str());
  AddLoadedToken(*dict, "added", 5, 4, 4);
  // A save killed before its move left its temporary file at the target
  // (process 4294967295 runs nowhere); the next save removes it.
  const std::string abandoned = target + ".4294967295-0.tmp";
  kstest::WriteFile(abandoned, "Token\t1\t1\r\n");
  SaveDictionaryText(*dict);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(kstest::ReadFile(target), "Token\t1\t1\r\nkeep\t3\t3\r\nadded\t4\t4\r\n");
  EXPECT_FALSE(std::filesystem::exists(abandoned));
}

TEST_F(DictionaryFiles, HostileOrBrokenXmlLeavesAnEmptyDictionary) {
  const std::string path = Path("h.xml");
  struct Case {
    std::string xml;
    const char* expect;
  } cases[] = {
      {"<ELEMENTS><ENTRIES W=\"1\" B=\"1\"><E W=\"3\" B=\"3\">abc</E>", "Error:\nCode = 0x"},
      {"<!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
       "<ELEMENTS><ENTRIES W=\"1\" B=\"1\"><E W=\"3\" B=\"3\">&b;&b;</E></ENTRIES></ELEMENTS>",
       nullptr},
      {"<!DOCTYPE x [<!ENTITY e SYSTEM \"/etc/passwd\">]>"
       "<ELEMENTS><ENTRIES W=\"1\" B=\"1\"><E W=\"3\" B=\"3\">&e;</E></ENTRIES></ELEMENTS>",
       nullptr},
      {"<OTHER/>", "no ELEMENTS/ENTRIES"},
      {"", "Error:\n"},
      {"<ELEMENTS><ENTRIES><E B=\"x\">long-enough-token-that-is-far-too-long-for-thirty</E>"
       "</ENTRIES></ELEMENTS>",
       nullptr},
  };
  for (const Case& c : cases) {
    kstest::WriteFile(path, c.xml);
    console.clear();
    LoadDictionary(*dict, path.c_str());
    EXPECT_EQ(dict->loaded.load(), 1);
    if (c.expect != nullptr) {
      EXPECT_NE(console.text().find(c.expect), std::string::npos) << c.xml;
    }
    // Entities are never expanded: no token comes from them.
    for (int32_t i = 0; i < dict->usedSlots; ++i) {
      EXPECT_EQ(std::strstr(dict->slots[i].token, "aaaa"), nullptr);
      EXPECT_EQ(std::strstr(dict->slots[i].token, "root"), nullptr);
    }
  }
  kstest::WriteFile(path, "\n\n  <ELEMENTS>\n<bad");
  console.clear();
  LoadDictionary(*dict, path.c_str());
  EXPECT_NE(console.text().find("Source = Line : 4; Char : "), std::string::npos) << console.text();
}

TEST_F(DictionaryFiles, FailedSaveKeepsThePreviousFile) {
  Fill();
  const std::string path = Path("keep.txt");
  kstest::WriteFile(path, "Token\t1\t1\r\nold\t3\t3\r\n");
  std::strcpy(dict->path, path.c_str());
  ksp::fault::Arm(ksp::fault::Op::kRename, 1, 28 /* ENOSPC */);
  SaveDictionaryText(*dict);
  ksp::fault::DisarmAll();
  EXPECT_EQ(kstest::ReadFile(path), "Token\t1\t1\r\nold\t3\t3\r\n");
  EXPECT_NE(console.text().find("Error: Could not save the dictionary"), std::string::npos);
  ksp::fault::Arm(ksp::fault::Op::kWrite, 1, 28);
  SaveDictionaryXml(*dict);
  ksp::fault::DisarmAll();
  EXPECT_EQ(kstest::ReadFile(path), "Token\t1\t1\r\nold\t3\t3\r\n");
  // A release in training mode whose save failed does not say it saved; every
  // failed save is an event (inside the filter no one reads the console).
  Engine().trainingMode = 1;
  console.clear();
  ksp::fault::Arm(ksp::fault::Op::kWrite, 1, 28);
  ReleaseDictionary(*dict);
  ksp::fault::DisarmAll();
  Engine().trainingMode = 0;
  EXPECT_EQ(console.text().find("Dictionary Saved."), std::string::npos) << console.text();
  EXPECT_EQ(kstest::ReadFile(path), "Token\t1\t1\r\nold\t3\t3\r\n");
  const std::vector<std::string> events = env.events();
  ASSERT_EQ(events.size(), 3u);
  for (const std::string& e : events) {
    EXPECT_NE(e.find("dictionary " + path + " could not be saved"), std::string::npos) << e;
  }
  Fill();
  // No temporary file is left behind, and a working save replaces the file
  // keeping its permissions.
  ::chmod(path.c_str(), 0640);
  SaveDictionaryText(*dict);
  EXPECT_EQ(kstest::ReadFile(path).rfind("Token\t10\t20\r\n", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(env.root()))
    files += e.path().extension() == ".tmp";
  EXPECT_EQ(files, 0);
}

TEST_F(DictionaryFiles, TrainingModeSavesOnUnloadAndRemoteStubLoadsNothing) {
  Fill();
  const std::string path = Path("tm.txt");
  std::strcpy(dict->path, path.c_str());
  Engine().trainingMode = 0;
  UnloadDictionary(*dict);
  EXPECT_FALSE(std::filesystem::exists(path));
  Fill();
  Engine().trainingMode = 1;
  console.clear();
  UnloadDictionary(*dict);
  EXPECT_EQ(dict->loaded.load(), 0);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(
      console.text().rfind("Saving Dictionary...\nDictionary Saved.\nReleasing Dictionary...\n", 0),
      0u);

  console.clear();
  LoadDictionary(*dict, "HTTP://example.invalid/d");
  EXPECT_EQ(dict->usedSlots, 0);
  EXPECT_NE(console.text().find("Opened Session Kestrum Content Analysis Service\n"),
            std::string::npos);
}

}  // namespace
}  // namespace bayes
