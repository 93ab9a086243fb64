// A domain's DKIM list file of arbitrary bytes, read the way a domain removal
// reads it (from the configuration directory, through the XML file helper):
// nothing outside the key folder may be deleted.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dkim.h"
#include "ks_fuzz_env.h"
#include "ks/module.h"
#include "ksp/files.h"
#include "ksp/registry.h"
#include "xml_file.h"

namespace {

// The run's folder (hive, event log, configuration directory) in the temporary
// folder ($TMPDIR), removed at exit.
std::string g_config;

void Write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = ksfuzz::PrivateEnvironment("dkim");
  g_config = root + "/config";
  ksp::fs::CreateDirectory(g_config);
  ksp::fs::CreateDirectory(g_config + "/DKIM");
  ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, ks::kProductRoot, ksp::reg::Flavour::k64)
      .SetString("Configuration Directory", g_config);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_config.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  const std::string canary = g_config + "/canary.key";
  Write(canary, reinterpret_cast<const uint8_t*>("c"), 1);
  Write(g_config + "/DKIM-example.com.SYS", data, size);
  smtpprov::RemoveDkimFiles("example.com");
  if (ksp::fs::GetFileAttributes(canary) == ksp::fs::kInvalidAttributes) std::abort();
  // The helper on its own, over the same bytes.
  Write(g_config + "/list.xml", data, size);
  XMLFile* h = nullptr;
  if (XMLFile_Open((g_config + "/list.xml").c_str(), &h) == 1) {
    for (int more = XMLFile_MoveFirst(h); more == 1; more = XMLFile_MoveNext(h)) {
      std::unique_ptr<char[]> value;
      int length = 0;
      XMLFile_GetValue("SELECTORNAME", &value, &length, 0, h);
      XMLFile_GetValue("id", &value, &length, 1, h);
    }
  }
  XMLFile_Free(h);
  return 0;
}
