// A small module for the loader, isolation and kshost tests. The same source is
// built as several modules (isoalpha, isobeta, isogamma) that export the same
// names; each carries its own copy of the foundation.
//
// Its entry appends one line per notification to the file named by
// KS_TESTMOD_JOURNAL: "<tag> <event> <reserved 0|1> <thread id>". Set
// KS_TESTMOD_<TAG>_FAIL=1 to refuse the process attach, and
// KS_TESTMOD_<TAG>_NESTED=<path> to load that module during the attach (it is
// freed again at the detach), KS_TESTMOD_<TAG>_THREAD_END_LOAD=<path> to load
// and free that module in each thread detach.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/module.h"
#include "ks/win.h"
#include "kscat/test_record.h"
#include "ksp/loader.h"

#ifndef TESTMOD_NO_IDENTITY
KS_MODULE_IDENTITY(TESTMOD_TITLE, TESTMOD_EXT)
#endif

namespace {

int32_t g_state = 0;
std::atomic<int32_t> g_count{0};
ksp::Module g_nested = nullptr;

std::string EnvName(const char* what) {
  std::string tag = TESTMOD_TAG;
  for (char& c : tag) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return "KS_TESTMOD_" + tag + "_" + what;
}

void Journal(const char* event, void* reserved) {
  const char* path = std::getenv("KS_TESTMOD_JOURNAL");
  if (!path) return;
  std::string line = std::string(TESTMOD_TAG) + " " + event + " " + (reserved ? "1" : "0") + " " +
                     std::to_string(static_cast<long>(syscall(SYS_gettid))) + "\n";
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

int Entry(ksp::Module, uint32_t reason, void* reserved) {
  switch (reason) {
    case ksp::kProcessAttach: {
      Journal("attach", reserved);
      const char* fail = std::getenv(EnvName("FAIL").c_str());
      if (fail && std::strcmp(fail, "1") == 0) return FALSE;
      if (const char* nested = std::getenv(EnvName("NESTED").c_str())) {
        g_nested = ksp::LoadLibrary(nested);
        if (!g_nested) return FALSE;
      }
      return TRUE;
    }
    case ksp::kProcessDetach:
      Journal("detach", reserved);
      // At process exit the loader detaches every module itself.
      if (g_nested && !reserved) ksp::FreeLibrary(g_nested);
      g_nested = nullptr;
      return TRUE;
    case ksp::kThreadAttach:
      Journal("thread_attach", reserved);
      return TRUE;
    case ksp::kThreadDetach:
      Journal("thread_detach", reserved);
      if (const char* load = std::getenv(EnvName("THREAD_END_LOAD").c_str())) {
        if (ksp::Module m = ksp::LoadLibrary(load)) ksp::FreeLibrary(m);
      }
      return TRUE;
  }
  return TRUE;
}

KS_MODULE_ENTRY(Entry);

int CopyOut(const char* text, char* buf, int size) {
  if (!buf || size <= 0) return 0;
  std::strncpy(buf, text, static_cast<size_t>(size) - 1);
  buf[size - 1] = '\0';
  return 1;
}

}  // namespace

KS_EXPORT int TestTitle(char* buf, int size) {
  KS_EXPORT_PROLOGUE();
  return CopyOut(ks::ModuleTitle(), buf, size);
}

KS_EXPORT int TestExtension(char* buf, int size) {
  KS_EXPORT_PROLOGUE();
  return CopyOut(ks::UniqueNameExtension(), buf, size);
}

// 1 when the foundation's idea of this module is the given handle.
KS_EXPORT int TestSelfMatches(const void* handle) {
  KS_EXPORT_PROLOGUE();
  return ks::SelfModule() == handle ? 1 : 0;
}

KS_EXPORT int TestSetState(int value) {
  KS_EXPORT_PROLOGUE();
  g_state = value;
  return 1;
}

KS_EXPORT int TestGetState() {
  KS_EXPORT_PROLOGUE();
  return g_state;
}

// Copies text into buf (cut to size - 1); the text's length, -1 for null text.
KS_EXPORT int TestEcho(const char* text, char* buf, int size) {
  KS_EXPORT_PROLOGUE();
  if (!text) return -1;
  CopyOut(text, buf, size);
  return static_cast<int>(std::strlen(text));
}

KS_EXPORT int TestIsNull(const void* p) {
  KS_EXPORT_PROLOGUE();
  return p == nullptr ? 1 : 0;
}

KS_EXPORT int TestAdd(int a, int b, int32_t* out) {
  KS_EXPORT_PROLOGUE();
  if (!out) return 0;
  *out = a + b;
  return 1;
}

KS_EXPORT int TestSum8(int a, int b, int c, int d, int e, int f, int g, int h) {
  KS_EXPORT_PROLOGUE();
  return a + b + c + d + e + f + g + h;
}

// Counts calls from every thread.
KS_EXPORT int TestCount() {
  KS_EXPORT_PROLOGUE();
  return g_count.fetch_add(1) + 1;
}

KS_EXPORT int TestGetCount() {
  KS_EXPORT_PROLOGUE();
  return g_count.load();
}

// Edits a record the way providers do: Count + 1, "!" appended to Name, Note
// set from Name, bit 0x10 set in Flags.
KS_EXPORT int TestRecordFill(KsTestRecord* r) {
  KS_EXPORT_PROLOGUE();
  if (!r) return 0;
  r->Count += 1;
  size_t len = strnlen(r->Name, sizeof(r->Name));
  if (len + 1 < sizeof(r->Name)) {
    r->Name[len] = '!';
    r->Name[len + 1] = '\0';
  }
  std::string note = "seen " + std::string(r->Name, strnlen(r->Name, sizeof(r->Name)));
  CopyOut(note.c_str(), r->Note, sizeof(r->Note));
  r->Flags |= 0x10;
  return 1;
}
