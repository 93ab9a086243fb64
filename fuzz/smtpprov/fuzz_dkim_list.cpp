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
#include "ks/module.h"
#include "ksp/files.h"
#include "ksp/registry.h"
#include "xml_file.h"

namespace {

// The run's folder (hive, event log, configuration directory) in the temporary
// folder ($TMPDIR), removed at exit.
std::string g_root;
std::string g_config;

void RemoveRoot() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-dkim-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  g_root = tmpl;
  std::atexit(RemoveRoot);
  const std::string& root = g_root;
  setenv("KESTRUM_REGISTRY", (root + "/hklm.db").c_str(), 1);
  setenv("KESTRUM_EVENT_LOG", (root + "/events.log").c_str(), 1);
  setenv("KESTRUM_EVENT_SYSLOG", "0", 1);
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
