// Every export of potdprov called from a kshost script, the way scripts and
// outside checks drive the module.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ks_test_env.h"
#include "potdprov_testapi.h"

namespace {

constexpr const char kScript[] = R"(
load potdprov
call potdprov PostofficeAdd PostofficeRecord{Name=Sales;Status=1;Account=SALES}
expect 1
call potdprov PostofficeAdd PostofficeRecord{Name=Sales;Account=SALES}
expect 0
call potdprov PostofficeGet PostofficeRecord{Account=sales}
expect 1
call potdprov PostofficeEdit PostofficeRecord{Name=Sales} PostofficeRecord{Name=Sales;Status=2;Account=SALES}
expect 1
call potdprov PostofficeFindFirst PostofficeRecord{}
expect 1
call potdprov PostofficeFindNext PostofficeRecord{}
expect 0
call potdprov PostofficeSetPosition out:int
expect 1
call potdprov PostofficeGetLength PostofficeRecord{Name=any}
expect 1
call potdprov MailboxAdd MailboxRecord{Postoffice=SALES;Mailbox=bob;Status=1;SizeLimit=100}
expect 1
call potdprov MailboxGet MailboxRecord{Postoffice=SALES;Mailbox=BOB}
expect 1
call potdprov MailboxEdit MailboxRecord{Postoffice=SALES;Mailbox=bob} MailboxRecord{Mailbox=bob;Status=1;SizeLimit=200}
expect 1
call potdprov MailboxFindFirst MailboxRecord{Postoffice=SALES}
expect 1
call potdprov MailboxFindNext MailboxRecord{Postoffice=SALES}
expect 0
call potdprov MailboxSetPosition out:int
expect 1
call potdprov MailboxGetLength MailboxRecord{Postoffice=SALES}
expect 1
call potdprov MailboxGetByPosition MailboxRecord{Postoffice=SALES} out:int
expect 0
call potdprov GroupAdd GroupRecord{RecipientAddress=team@x;Postoffice=SALES;GroupName=Team;GroupFile=team.grp}
expect 1
call potdprov GroupGet GroupRecord{Postoffice=SALES;GroupName=team}
expect 1
call potdprov GroupEdit GroupRecord{Postoffice=SALES;GroupName=Team} GroupRecord{RecipientAddress=team@x;GroupName=Team;GroupStatus=1}
expect 1
call potdprov GroupFindFirst GroupRecord{Postoffice=SALES}
expect 1
call potdprov GroupFindNext GroupRecord{Postoffice=SALES}
expect 0
call potdprov GroupMemberAdd GroupMemberRecord{Address=a@x;Postoffice=SALES;Mailbox=Team}
expect 1
call potdprov GroupMemberGet GroupMemberRecord{Address=A@X;Postoffice=SALES;Mailbox=Team}
expect 1
call potdprov GroupMemberEdit GroupMemberRecord{Address=a@x;Postoffice=SALES;Mailbox=Team} GroupMemberRecord{Address=b@x}
expect 1
call potdprov GroupMemberFindFirst GroupMemberRecord{Postoffice=SALES;Mailbox=Team}
expect 1
call potdprov GroupMemberFindNext GroupMemberRecord{Postoffice=SALES;Mailbox=Team}
expect 0
call potdprov GroupMemberRemove GroupMemberRecord{Address=b@x;Postoffice=SALES;Mailbox=Team}
expect 1
call potdprov GroupRemove GroupRecord{Postoffice=SALES;GroupName=Team}
expect 1
call potdprov MailboxRemove MailboxRecord{Postoffice=SALES;Mailbox=bob}
expect 1
call potdprov PostofficeRemove PostofficeRecord{Account=SALES}
expect 1
free potdprov
)";

TEST(KshostPotdprov, EveryExportCanBeCalledFromAScript) {
  kstest::TestEnv env;
  const std::string config = env.path("config");
  std::filesystem::create_directories(config + "/POSTOFFICES/SALES");
  potdprov_test::SetConfigurationDirectory(config);
  const auto root = ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, ks::kProductRoot,
                                          ksp::reg::Flavour::k64);
  ASSERT_EQ(root.SetString("Application Directory", kstest::BuildDir() + "/lib"), 0u);

  const std::string in = env.path("script"), out = env.path("out"), err = env.path("err");
  kstest::WriteFile(in, kScript);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fo, 1);
    dup2(fe, 2);
    const std::string host = kstest::BuildDir() + "/bin/kshost";
    execl(host.c_str(), "kshost", in.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string output = kstest::ReadFile(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output << kstest::ReadFile(err);
  // The records come back as the module left them.
  EXPECT_NE(output.find("  PostofficeRecord{Name=Sales;Status=1;Account=SALES}"), std::string::npos) << output;
  EXPECT_NE(output.find("  MailboxRecord{Postoffice=SALES;Mailbox=BOB;RedirectAddress=;RedirectStatus=0;"
                        "Status=1;SizeLimit=100;Size=-1}"),
            std::string::npos)
      << output;
  EXPECT_EQ(kstest::ReadFile(config + "/POSTOFFICE.TAB"), "");
}

}  // namespace
