// Every export of filtertdprov called from a kshost script, with its four
// record types named as scripts name them.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "ks_test_env.h"
#include "kshost_tables.h"

namespace {

// Each call line passes its records in the syntax shown, and the expect line after it gives the
// return value the call must have. Two filters are added, so FilterFindNext still finds one (1),
// while the single criteria, action and task records leave their FindNext at 0. Lookups spell
// names in other cases (f1, sales, a1, copy) and still expect 1. F1 is removed last, so only F2 is
// left in the table.
constexpr const char kScript[] = R"(
load filtertdprov
call filtertdprov FilterAdd FilterRecord{Column1=F1;Column2=1;Column3=C1;Column6="long text";Postoffice=SALES}
expect 1
call filtertdprov FilterAdd FilterRecord{Column1=F2;Column2=2;Column3=C2;Postoffice=SALES}
expect 1
call filtertdprov FilterGet FilterRecord{Column1=f1;Column2=-1;Postoffice=sales}
expect 1
call filtertdprov FilterEdit FilterRecord{Column1=F2;Column2=-1;Postoffice=SALES} FilterRecord{Column1=F2;Column2=3;Column3=C2;FilterPosition=1}
expect 1
call filtertdprov FilterFindFirst FilterRecord{Column2=-1;Postoffice=SALES}
expect 1
call filtertdprov FilterFindNext FilterRecord{Column2=-1;Postoffice=SALES}
expect 1
call filtertdprov CriteriaAdd CriteriaRecord{CriteriaID=C1;Column1=1;Column2=From;Column3=x@y;Column6=5;Postoffice=SALES}
expect 1
call filtertdprov CriteriaGet CriteriaRecord{CriteriaID=C1;Column1=-1;Postoffice=SALES}
expect 1
call filtertdprov CriteriaEdit CriteriaRecord{CriteriaID=C1;Column1=-1;Postoffice=SALES} CriteriaRecord{Column1=2;Column2=To;Column6=6}
expect 1
call filtertdprov CriteriaFindFirst CriteriaRecord{CriteriaID=C1;Column1=-1;Postoffice=SALES}
expect 1
call filtertdprov CriteriaFindNext CriteriaRecord{CriteriaID=C1;Column1=-1;Postoffice=SALES}
expect 0
call filtertdprov CriteriaRemove CriteriaRecord{CriteriaID=C1;Column1=2;Postoffice=SALES}
expect 1
call filtertdprov ActionAdd FilterActionRecord{Column2=1;Column3=a;Postoffice=SALES}
expect 1
call filtertdprov ActionGet FilterActionRecord{Column2=-1;Postoffice=SALES}
expect 1
call filtertdprov ActionEdit FilterActionRecord{Column2=-1;Postoffice=SALES} FilterActionRecord{Column1=A1;Column2=2}
expect 1
call filtertdprov ActionFindFirst FilterActionRecord{Column2=-1;Postoffice=SALES}
expect 1
call filtertdprov ActionFindNext FilterActionRecord{Column2=-1;Postoffice=SALES}
expect 0
call filtertdprov ActionRemove FilterActionRecord{Column1=a1;Column2=-1;Postoffice=SALES}
expect 1
call filtertdprov TaskAdd TaskRecord{TaskID=F1;Column1=1;Column2=Move;Column5=Junk;Postoffice=SALES}
expect 1
call filtertdprov TaskGet TaskRecord{TaskID=F1;Column1=-1;Postoffice=SALES}
expect 1
call filtertdprov TaskEdit TaskRecord{TaskID=F1;Column1=-1;Postoffice=SALES} TaskRecord{Column1=2;Column2=Copy}
expect 1
call filtertdprov TaskFindFirst TaskRecord{TaskID=F1;Column1=-1;Postoffice=SALES}
expect 1
call filtertdprov TaskFindNext TaskRecord{TaskID=F1;Column1=-1;Postoffice=SALES}
expect 0
call filtertdprov TaskRemove TaskRecord{TaskID=F1;Column1=-1;Column2=copy;Postoffice=SALES}
expect 1
call filtertdprov FilterRemove FilterRecord{Column1=F1;Column2=-1;Postoffice=SALES}
expect 1
free filtertdprov
)";

// RunTableScript makes config/POSTOFFICES/SALES, points "Configuration Directory" at config and
// "Application Directory" at the build's lib, then runs the script under kshost.
TEST(KshostFiltertdprov, EveryExportCanBeCalledFromAScript) {
  kstest::TestEnv env;
  const std::string config = kstest::TableConfigFolder(env);
  const kstest::RunResult run = kstest::RunTableScript(env, kScript);
  const std::string& output = run.out;
  // A failure prints the script's output and its error text together.
  EXPECT_EQ(run.status, 0) << output << run.err;
  // The records come back as the module left them: every field in record order.
  EXPECT_NE(
      output.find(
          "  FilterRecord{Column1=F1;Column3=C1;Column4=;Column2=1;Column5=;Column6=\"long text\";"
          "Postoffice=sales;Mailbox=;FilterPosition=0}"),
      std::string::npos)
      << output;
  // The filter record above comes back with Postoffice=sales and Column1=F1: the postoffice as
  // FilterGet spelled it, the id as the table holds it. This criteria record was looked up as
  // SALES, and its values are those of CriteriaAdd, because CriteriaGet ran before CriteriaEdit
  // changed Column1, Column2 and Column6.
  EXPECT_NE(
      output.find(
          "  CriteriaRecord{CriteriaID=C1;Column2=From;Column3=x@y;Column1=1;Column4=;Column5=;"
          "Column6=5;Postoffice=SALES;Mailbox=}"),
      std::string::npos)
      << output;
  // ActionAdd gave no Column1, so the module fills in a name of 32 uppercase hex digits and .KSD,
  // checked by pattern rather than as text. ActionEdit later renames the action A1, and
  // ActionRemove finds it as a1.
  EXPECT_TRUE(std::regex_search(
      output, std::regex("FilterActionRecord\\{Column1=[0-9A-F]{32}\\.KSD;Column3=a;")))
      << output;
  // With F1 removed, the table holds only F2 as edited (Column2 3) on one line with no line
  // ending. The file puts Column1, Column2 and Column3 first, an order that differs from the
  // record order printed above.
  EXPECT_EQ(kstest::ReadFile(config + "/POSTOFFICES/SALES/RULES/FILTER.TAB"), "F2\t3\tC2\t\t\t");
}

}  // namespace
