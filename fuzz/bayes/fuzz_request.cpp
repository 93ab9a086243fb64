// Fuzzes the filter plug-in's request text: KS_Execute (and KS_Initialize) of
// the module's own code with arbitrary requests. The module works inside a
// private folder with a private registry. Requests that could name a path
// outside it are not run, as they could touch files of the machine: a "\" or
// ".." anywhere, or a "/" inside a tag's value (the text between <NAME> and the
// next </NAME>; the closing tags themselves hold a "/").
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"

extern "C" int KS_Initialize(const char* request, void*, void*, void*);
extern "C" int KS_Execute(const char* request, int, char* result, int* resultLength);

namespace {

bool MayNamePathOutside(const std::string& request) {
  if (request.find_first_of('\\') != std::string::npos || request.find("..") != std::string::npos) {
    return true;
  }
  for (size_t open = request.find('<'); open != std::string::npos;
       open = request.find('<', open + 1)) {
    const size_t end = request.find('>', open + 1);
    if (end == std::string::npos) break;
    const std::string name = request.substr(open + 1, end - open - 1);
    if (!name.empty() && name[0] == '/') continue;
    const size_t close = request.find("</" + name + ">", end + 1);
    if (close == std::string::npos) continue;
    if (request.find('/', end + 1) < close) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bayes::fuzz::QuietConsole();
  static const bool ready = [] {
    const std::string& folder = bayes::fuzz::PrivateFolder();
    setenv("KESTRUM_REGISTRY", (folder + "/hklm.db").c_str(), 1);
    setenv("KESTRUM_EVENT_LOG", (folder + "/events.log").c_str(), 1);
    setenv("KESTRUM_EVENT_SYSLOG", "0", 1);
    setenv("KESTRUM_OBJECT_NAMESPACE", ("ksfuzz" + std::to_string(getpid())).c_str(), 1);
    if (chdir(folder.c_str()) != 0) std::abort();
    const char message[] = "Subject: free money\r\n\r\nclick here for free money now\r\n";
    bayes::fuzz::WriteInput("m.eml", reinterpret_cast<const uint8_t*>(message), sizeof message - 1);
    KS_Initialize("<FILENAME>dict.txt</FILENAME>", nullptr, nullptr, nullptr);
    return true;
  }();
  (void)ready;
  const std::string request(reinterpret_cast<const char*>(data), size);
  if (MayNamePathOutside(request)) return 0;
  char result[1024];
  int length = sizeof result;
  if (KS_Execute(request.c_str(), 0, result, &length) != 1) __builtin_trap();
  if (::strnlen(result, sizeof result) >= sizeof result) __builtin_trap();
  return 0;
}
