// Antivirus plug-in stand-ins for the filter's tests: a marker scanner (a file
// holding the text "KSTEST-VIRUS-MARKER-" is infected) and one on libclamav
// (built with AVPLUGIN_CLAMAV) that loads the signature database named by
// KESTRUM_AVCLAM_DB on its first scan. Build variants: AVPLUGIN_RESULT sets
// the value answered for an infected file; AVPLUGIN_NO_SCAN leaves
// PluginScanFile out.
//
// Journal: when KESTRUM_AVPLUGIN_JOURNAL names a file, every scan appends one
// line "<library name><TAB><path><TAB><result>".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "avscan/plugin_api.h"

#ifdef AVPLUGIN_CLAMAV
#include <clamav.h>
#endif

#ifndef AVPLUGIN_RESULT
#define AVPLUGIN_RESULT 1
#endif
#ifndef AVPLUGIN_NAME
#define AVPLUGIN_NAME "avplugin"
#endif

namespace {

std::mutex g_mutex;

[[maybe_unused]] void Journal(const std::string& path, int result) {
  const char* journal = std::getenv("KESTRUM_AVPLUGIN_JOURNAL");
  if (!journal || !*journal) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::ofstream out(journal, std::ios::app);
  out << AVPLUGIN_NAME << '\t' << path << '\t' << result << '\n';
}

#ifdef AVPLUGIN_CLAMAV
struct cl_engine* g_engine = nullptr;

struct cl_engine* Engine() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_engine) return g_engine;
  const char* db = std::getenv("KESTRUM_AVCLAM_DB");
  if (!db || cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) return nullptr;
  struct cl_engine* engine = cl_engine_new();
  unsigned int signatures = 0;
  if (!engine || cl_load(db, engine, &signatures, CL_DB_STDOPT) != CL_SUCCESS ||
      cl_engine_compile(engine) != CL_SUCCESS) {
    if (engine) cl_engine_free(engine);
    return nullptr;
  }
  g_engine = engine;
  return g_engine;
}

[[maybe_unused]] int Scan(const std::string& path) {
  struct cl_engine* engine = Engine();
  if (!engine) return 0;
  const char* virus = nullptr;
  struct cl_scan_options options;
  std::memset(&options, 0, sizeof options);
  options.parse = ~0u;
  return cl_scanfile(path.c_str(), &virus, nullptr, engine, &options) == CL_VIRUS ? AVPLUGIN_RESULT
                                                                                  : 0;
}
#else
[[maybe_unused]] int Scan(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str().find("KSTEST-VIRUS-MARKER-") != std::string::npos ? AVPLUGIN_RESULT : 0;
}
#endif

}  // namespace

extern "C" __attribute__((visibility("default"))) int PluginInitialize() { return 1; }
extern "C" __attribute__((visibility("default"))) int PluginCleanFile(char16_t*) { return 0; }

#ifndef AVPLUGIN_NO_SCAN
extern "C" __attribute__((visibility("default"))) int PluginScanFile(char16_t* wide) {
  const std::string path = avplugin::PathFromWide(wide);
  const int result = Scan(path);
  Journal(path, result);
  return result;
}
#endif
