// Every export of potdprov called from a kshost script, the way scripts and
// outside checks drive the module.
#include <gtest/gtest.h>

#include <string>

#include "ks_test_env.h"
#include "kshost_tables.h"

namespace {

// The second PostofficeAdd repeats Sales/SALES and must return 0. Lookups spell the account,
// mailbox and member address in other cases and still expect 1. With one record of each kind,
// every FindNext expects 0. The removes undo the adds in reverse order (member, group, mailbox,
// postoffice), so the script leaves no postoffice behind.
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

// config/POSTOFFICES/SALES is made and registered as the configuration folder before kshost runs
// the script.
TEST(KshostPotdprov, EveryExportCanBeCalledFromAScript) {
  kstest::TestEnv env;
  const std::string config = kstest::TableConfigFolder(env);
  const kstest::RunResult run = kstest::RunTableScript(env, kScript);
  const std::string& output = run.out;
  EXPECT_EQ(run.status, 0) << output << run.err;
  // The records come back as the module left them.
  EXPECT_NE(output.find("  PostofficeRecord{Name=Sales;Status=1;Account=SALES}"), std::string::npos)
      << output;
  // The mailbox comes back with Mailbox=BOB, as MailboxGet spelled it, and with SizeLimit=100 from
  // MailboxAdd, because the Get ran before MailboxEdit set 200. The PostofficeRecord above
  // likewise shows Status=1, from before PostofficeEdit.
  EXPECT_NE(
      output.find("  MailboxRecord{Postoffice=SALES;Mailbox=BOB;RedirectAddress=;RedirectStatus=0;"
                  "Status=1;SizeLimit=100;Size=-1}"),
      std::string::npos)
      << output;
  // After PostofficeRemove the postoffice table reads as empty text, which shows that the script
  // removed everything it added.
  EXPECT_EQ(kstest::ReadFile(config + "/POSTOFFICE.TAB"), "");
}

}  // namespace
