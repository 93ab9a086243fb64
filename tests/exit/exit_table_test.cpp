// Every built module, loaded by kshost, its main exports called, and the host
// ending without freeing it: the loader's exit-time detach then runs after the
// process's static destructors have begun. The host must exit with status 0
// and, in the asan preset, without a sanitizer report. Every event the module
// reports on the way carries its own title ("<title> error: <number>").
//
// A module joins the table with one row: its file under the build folder, its
// event title (null when these calls make it report nothing) and the calls to make
// ("{dir}" is a private folder of the test, holding a message "m.eml"; the
// registry points "Configuration Directory" there, and turns the directory
// sinks on with a "VCF" sink whose library is not there).
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "ks_test_env.h"
#include "ks_test_kshost.h"
#include "ks_test_registry.h"

namespace {

struct Row {
  const char* file;   // under the build folder
  const char* title;  // of its events; null: these calls make it report none
  const char* calls;
};

const Row kRows[] = {
    {"lib64/bayesflt.so", nullptr,
     "call bayesflt KS_Initialize str:\"<FILENAME>{dir}/dict.txt</FILENAME>\" null null null\n"
     "call bayesflt KS_Execute str:\"<FILENAME>{dir}/m.eml</FILENAME>\" int:0 buf:512 out:int\n"},
    {"lib/bayesflt.so", nullptr,
     "call bayesflt KS_Initialize str:\"<FILENAME>{dir}/dict.txt</FILENAME>\" null null null\n"
     "call bayesflt KS_Execute str:\"<FILENAME>{dir}/m.eml</FILENAME>\" int:0 buf:512 out:int\n"},
    {"lib64/potdprov.so", nullptr,
     "call potdprov PostofficeAdd PostofficeRecord{Name=Sales;Status=1;Account=SALES}\n"
     "call potdprov PostofficeGet PostofficeRecord{Account=sales}\n"
     "call potdprov MailboxFindFirst MailboxRecord{Postoffice=SALES}\n"},
    {"lib64/filtertdprov.so", "KS-PR-FILTER",
     "call filtertdprov FilterAdd FilterRecord{Column1=F1;Column3=C1;Postoffice=SALES}\n"
     "call filtertdprov ActionAdd FilterActionRecord{Column3=a}\n"
     "call filtertdprov FilterFindFirst FilterRecord{Column2=-1;Postoffice=SALES}\n"},
    {"lib64/poprov.so", "Kestrum Postoffice Provider",
     "call poprov PostofficeAdd PostofficeRecord{Name=Sales;Status=1;Account=SALES}\n"
     "call poprov PostofficeGet PostofficeRecord{Account=sales}\n"
     "call poprov MailboxFindFirst MailboxRecord{Postoffice=SALES}\n"},
    {"lib64/dirprov.so", "Kestrum Directory Provider",
     "call dirprov DirectoryAdd DirectoryRecord{DirectoryEntryID=x;Account=SALES;MailAddress=a@b}\n"
     "call dirprov Directory_ClearFilter\n"
     "call dirprov Directory_FindFirstEntry\n"},
    {"lib/dirprov.so", "Kestrum Directory Provider",
     "call dirprov DirectoryGet DirectoryRecord{DirectoryEntryID=x}\n"},
    {"lib64/smtpprov.so", "Kestrum SMTP Connector Provider",
     "call smtpprov SMTPAccessAdd SMTPAccessRecord{Mode=1;AddressMask=fe80::1}\n"
     "call smtpprov SMTPDomainRemove SMTPDomainRecord{DomainName=example.com}\n"
     "call smtpprov Initialize\n"},
    {"lib/setupaid.so", nullptr,
     "call setupaid GetTimeAsLong\n"
     "call setupaid RegistryKeyExists str:SOFTWARE\n"
     "call setupaid IIS_CheckNetFilters null\n"
     "call setupaid CheckForASPNETISAPI\n"},
    {"lib64/avscan.so", nullptr,
     "call avscan FilterExecute str:MTAFILTER str:m.eml str:SMTP buf:1024\n"
     "call avscan ProviderExecute str:MTAFILTER str:m.eml str:SMTP buf:1024\n"},
    {"lib/avscan.so", nullptr,
     "call avscan FilterExecute str:MTAFILTER str:m.eml str:SMTP buf:1024\n"
     "call avscan ProviderExecute str:MTAFILTER str:m.eml str:SMTP buf:1024\n"},
    // The database providers with no database configured: every call fails at
    // its connection, and the cursor of MailboxFindFirst stays with the thread.
    {"lib64/podbprov.so", "Kestrum Database Provider",
     "call podbprov PostofficeAdd PostofficeRecord{Name=Sales;Status=1;Account=SALES}\n"
     "call podbprov MailboxFindFirst MailboxRecord{Postoffice=SALES}\n"
     "call podbprov GroupFindFirst GroupRecord{}\n"},
    {"lib/podbprov.so", "Kestrum Database Provider",
     "call podbprov PostofficeGet PostofficeRecord{Account=SALES}\n"
     "call podbprov PostofficeFindFirst PostofficeRecord{}\n"},
    {"lib64/dirdbprov.so", "Kestrum Database Provider",
     "call dirdbprov DirectoryAdd DirectoryRecord{DisplayName=Joe;EntryType=1}\n"
     "call dirdbprov DirectoryFindFirst DirectoryRecord{EntryType=-1}\n"},
    {"lib64/listdbprov.so", "Kestrum Database Provider",
     "call listdbprov ListAdd ListRecord{ListName=team;AccountName=SALES}\n"
     "call listdbprov ListFindFirst ListRecord{ListType=-1}\n"},
    {"lib/listdbprov.so", "Kestrum Database Provider",
     "call listdbprov ListMemberFindFirst ListMemberRecord{}\n"},
    {"lib64/smtpdbprov.so", "Kestrum Database Provider",
     "call smtpdbprov SMTPDomainAdd SMTPDomainRecord{DomainName=a.com;Account=SALES}\n"
     "call smtpdbprov SMTPAccessFindFirst "
     "SMTPAccessRecord{Mode=1;AddressMask=10.1.2.3;Status=-1}\n"},
    {"lib/smtpdbprov.so", "Kestrum Database Provider",
     "call smtpdbprov SMTPBlacklistFindFirst SMTPBlacklistRecord{Status=-1}\n"},
    {"lib64/logindbprov.so", "Kestrum Database Provider",
     "call logindbprov LoginAdd LoginRecord{UserName=joe;Password=pw;Account=SALES}\n"
     "call logindbprov LoginGet LoginRecord{UserName=joe;Status=-1;Password=pw}\n"
     "call logindbprov LoginFindFirst LoginRecord{Status=-1}\n"},
    {"lib64/popretrdbprov.so", "Kestrum Database Provider",
     "call popretrdbprov POPRetreiverAdd "
     "POPRetreiverRecord{LocalPostoffice=SALES;LocalMailbox=bob}\n"
     "call popretrdbprov POPRetreiverRemove POPRetreiverRecord{LocalMailbox=bob;Port=-1}\n"
     "call popretrdbprov POPRetreiverFindFirst POPRetreiverRecord{Port=-1}\n"},
    {"lib64/optprov.so", nullptr,
     "call optprov GetOption_Ex int:0 str:owner str:key buf:64 int:64\n"},
    {"lib/optprov.so", nullptr,
     "call optprov GetOption_Ex int:0 str:owner str:key buf:64 int:64\n"},
    {"lib64/storeprov.so", nullptr,
     "call storeprov StoreLibrary_Init\n"
     "call storeprov GetMailboxSize MailboxRecord{Postoffice=SALES;Mailbox=bob}\n"},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.file; }

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class ExitTable : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    dir_ = env_.path("data");
    std::filesystem::create_directories(dir_ + "/POSTOFFICES/SALES");
    kstest::WriteFile(dir_ + "/m.eml", "Subject: hello\r\n\r\nA short message body.\r\n");
    ASSERT_EQ(kstest::reg::SetString(kstest::reg::kProductRoot, "Application Directory",
                                     kstest::BuildDir() + "/lib"),
              0u);
    ASSERT_EQ(kstest::reg::SetConfigurationDirectory(dir_), 0u);
    const std::string sinks =
        std::string(kstest::reg::kProductRoot) + "\\Providers\\Directory\\Sinks";
    ASSERT_EQ(kstest::reg::SetDword(sinks, "Sinks Enabled", 1), 0u);
    ASSERT_EQ(kstest::reg::SetString(sinks + "\\VCF", "Library", "vcfsink.so"), 0u);
  }

  kstest::TestEnv env_;
  std::string dir_;
};

TEST_P(ExitTable, TheHostExitsCleanlyWithoutFreeingTheModule) {
  const Row& row = GetParam();
  const std::string module = kstest::BuildDir() + "/" + row.file;
  ASSERT_TRUE(std::filesystem::exists(module)) << module;
  const std::string script = "load " + module + "\n" + Replace(row.calls, "{dir}", dir_);
  const kstest::RunResult run = kstest::RunKshost(env_.root(), script);
  EXPECT_EQ(run.status, 0) << row.file << "\n" << run.err;
  for (const char* report :
       {"AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer"}) {
    EXPECT_EQ(run.err.find(report), std::string::npos) << row.file << "\n" << run.err;
  }
  const std::vector<std::string> events = env_.events();
  if (!row.title) {
    EXPECT_TRUE(events.empty()) << events.front();
    return;
  }
  EXPECT_FALSE(events.empty()) << "no event to show the title";
  const std::string first = std::string("\"strings\":[\"") + row.title + " error: ";
  for (const std::string& event : events) EXPECT_NE(event.find(first), std::string::npos) << event;
}

std::string RowName(const testing::TestParamInfo<Row>& info) {
  std::string name = info.param.file;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Modules, ExitTable, testing::ValuesIn(kRows), RowName);

}  // namespace
