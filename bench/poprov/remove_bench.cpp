// Removing a postoffice whose mail folder holds 20,000 message files (poprov's
// PostofficeRemove with its tree deletion) against `rm -rf` of the same tree.
#include <cstdio>

#include "bench_setup.h"

using namespace benchpo;

namespace {

// Creates 100 boxes with 200 message files of 600 bytes each, which is 20,000 files under
// root/MAILROOT/boxN/Inbox.
void MakeTree(const std::string& root) {
  const std::string body(600, 'm');
  for (int box = 0; box < 100; ++box) {
    std::string inbox = root + "/MAILROOT/box" + std::to_string(box) + "/Inbox";
    fs::create_directories(inbox);
    for (int msg = 0; msg < 200; ++msg) Write(inbox + "/" + std::to_string(msg) + ".KSD", body);
  }
}

}  // namespace

int main() {
  Scratch scratch;
  Server server(scratch.dir + "/srv");
  server.WriteRegistry("Mock", "mockprov.dll");  // the table is not what is measured
  ksp::Module poprov = Load(server.app64 + "/poprov.so");
  auto remove = Proc<int (*)(PostofficeRecord*)>(poprov, "PostofficeRemove");
  double bestPoprov = 1e9, bestRm = 1e9;
  for (int round = 0; round < 3; ++round) {
    MakeTree(server.mail + "/BIG");
    // Flushes the new tree before timing, so the timed deletion does not include writing those
    // files back.
    sync();
    PostofficeRecord r{};
    Put(r.Name, "Big");
    Put(r.Account, "BIG");
    double t0 = Now();
    // The record names postoffice Big (account BIG), whose folder the tree was built in. The
    // existence check that follows confirms the tree is gone.
    if (remove(&r) != 1) Die("PostofficeRemove failed");
    bestPoprov = std::min(bestPoprov, Now() - t0);
    if (fs::exists(server.mail + "/BIG")) Die("the tree is still there");

    // rm gets an identical tree of its own each round. Each method keeps its fastest of three
    // rounds.
    MakeTree(scratch.dir + "/copy");
    sync();
    t0 = Now();
    if (Run({"/bin/rm", "-rf", scratch.dir + "/copy"}) != 0) Die("rm failed");
    bestRm = std::min(bestRm, Now() - t0);
  }
  ksp::FreeLibrary(poprov);
  std::printf("poprov PostofficeRemove, 20000 files: %.1f ms\n", bestPoprov * 1e3);
  std::printf("rm -rf, 20000 files:                  %.1f ms\n", bestRm * 1e3);
  std::printf("ratio poprov_remove_20k_vs_rm = %.2f (goal <= 1.5)\n", bestPoprov / bestRm);
  return 0;
}
