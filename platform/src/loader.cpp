// The module loader: dlopen with attach and detach notifications.
//
// Table: one LoadedModule per dlopen handle, holding exactly one dlopen
// reference, with our own reference count. The table's mutex is never held
// while an entry runs or while dlopen/dlclose run (static constructors of a
// module may call back into the loader, and attach entries load other modules).
//
// Entry discovery: LoadLibrary pushes a "loading" context on a thread-local
// stack before dlopen; the module's static constructor calls
// RegisterModuleEntry, which records the entry in that context. After dlopen the
// registration whose entry lies in the loaded object is taken. A module that
// stays mapped after its last FreeLibrary (something else holds it) runs no
// constructor when loaded again, so entries are also remembered per handle
// while the object stays mapped.
//
// Process exit: right after dlopen (so after the module's own static objects
// registered their destructors) a termination function is registered with
// __cxa_atexit under a token of the module. exit() runs termination functions in
// reverse order of registration, so modules are detached in reverse load order
// and each before its own static objects are destroyed. FreeLibrary removes the
// module's termination function again with __cxa_finalize(token).
//
// Threads: each module with an entry has a pthread key whose destructor sends
// the thread detach. The loading thread's value is set at load (it counts as
// attached); other threads get theirs in ThreadAttach. Key values are module
// serial numbers, never pointers, so a destructor that races with an unload
// finds nothing instead of freed memory.
#include "ksp/loader.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "ksp/case_fold.h"
#include "ksp/error.h"
#include "ksp/files.h"

extern "C" int __cxa_atexit(void (*func)(void*), void* arg, void* dsoHandle);
extern "C" void __cxa_finalize(void* dsoHandle);

namespace ksp {

namespace {

struct Registration {
  ModuleEntry entry = nullptr;
  Module* self = nullptr;
};

enum class ModuleState { kAttaching, kLoaded };

}  // namespace

struct LoadedModule {
  void* dl = nullptr;
  link_map* map = nullptr;
  std::string path;
  Registration reg;
  int refs = 1;
  uint64_t serial = 0;
  pthread_key_t key{};
  bool hasKey = false;
  ModuleState state = ModuleState::kAttaching;
  pthread_t attachingThread{};
  int busy = 0;               // thread attach/detach entries running
  bool unloading = false;     // its last reference is gone
  bool exitDetached = false;  // detached by the process-exit hook
  char exitToken = 0;         // its address names the module's exit hook
};

namespace {

void ExitHook(void* arg);
void ThreadEndHook(void* value);

// Thread-local state is trivially destructible on purpose: entries run at thread
// end and at process exit, after the thread's thread_local objects with
// destructors are gone, and they may load or free modules.
struct LoadingContext {
  std::vector<Registration> regs;
  LoadingContext* outer = nullptr;
};
thread_local LoadingContext* t_loading = nullptr;  // innermost LoadLibrary of this thread
thread_local char t_loadErrorDetail[512];

void SetDetail(const std::string& text) {
  size_t n = std::min(text.size(), sizeof(t_loadErrorDetail) - 1);
  std::memcpy(t_loadErrorDetail, text.data(), n);
  t_loadErrorDetail[n] = '\0';
}

class Loader {
 public:
  Module Admit(void* dl, const std::string& path, const std::vector<Registration>& regs);
  bool Free(Module m);
  void OnExit(Module m);
  void OnThreadEnd(uint64_t serial);
  void AttachThread(Module m);
  bool IsLive(Module m) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return live_.count(m) != 0;
  }
  int RefCount(Module m) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return live_.count(m) ? m->refs : 0;
  }

 private:
  void Forget(Module m);  // with mu_ held
  void WaitIdle(std::unique_lock<std::recursive_mutex>& lock, Module m);
  void Unload(Module m, bool detach);  // without mu_; m already forgotten

  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  std::map<void*, Module> byHandle_;
  std::map<uint64_t, Module> bySerial_;
  std::set<Module> live_;
  std::map<void*, Registration> remembered_;  // per handle, while mapped
  std::vector<Module> retired_;               // unloaded, but their object stayed mapped
  uint64_t nextSerial_ = 1;
  bool exiting_ = false;
};

Loader& TheLoader() {
  static Loader* loader = new Loader;  // used from exit hooks and key destructors
  return *loader;
}

link_map* LinkMapOf(void* dl) {
  link_map* lm = nullptr;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0) return nullptr;
  return lm;
}

link_map* LinkMapOfAddress(const void* addr) {
  Dl_info info;
  link_map* lm = nullptr;
  if (!dladdr1(addr, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP)) return nullptr;
  return lm;
}

void Loader::Forget(Module m) {
  byHandle_.erase(m->dl);
  bySerial_.erase(m->serial);
  live_.erase(m);
  m->unloading = true;
}

void Loader::WaitIdle(std::unique_lock<std::recursive_mutex>& lock, Module m) {
  cv_.wait(lock, [m] { return m->busy == 0; });
}

// Runs the detach (when asked), drops the module's key and exit hook and the
// dlopen reference. Called without the table lock.
void Loader::Unload(Module m, bool detach) {
  if (m->hasKey) pthread_key_delete(m->key);
  {
    std::unique_lock<std::recursive_mutex> lock(mu_);
    WaitIdle(lock, m);
  }
  if (detach && m->reg.entry) m->reg.entry(m, kProcessDetach, nullptr);
  __cxa_finalize(&m->exitToken);  // the hook sees m->unloading and does nothing
  bool exiting;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    exiting = exiting_;
  }
  if (m->reg.self && *m->reg.self == m) *m->reg.self = nullptr;
  if (exiting) return;  // objects stay mapped until the process is gone
  void* dl = m->dl;
  dlclose(dl);
  void* again = dlopen(m->path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (again) {
    // Still mapped: keep its entry for the next load and keep m allocated, so a
    // later load gets another address (modules compare it in their per-thread
    // "attached" marks).
    dlclose(again);
    retired_.push_back(m);
  } else {
    if (!byHandle_.count(dl)) remembered_.erase(dl);
    delete m;
  }
}

Module Loader::Admit(void* dl, const std::string& path, const std::vector<Registration>& regs) {
  std::unique_lock<std::recursive_mutex> lock(mu_);
  for (;;) {
    auto it = byHandle_.find(dl);
    if (it == byHandle_.end()) break;
    Module m = it->second;
    if (m->state == ModuleState::kAttaching && !pthread_equal(m->attachingThread, pthread_self())) {
      cv_.wait(lock);  // another thread is attaching it; wait for the outcome
      continue;
    }
    ++m->refs;
    lock.unlock();
    dlclose(dl);  // the table keeps one dlopen reference per module
    return m;
  }

  link_map* lm = LinkMapOf(dl);
  Registration reg;
  for (const Registration& r : regs) {
    if (LinkMapOfAddress(reinterpret_cast<const void*>(r.entry)) == lm) reg = r;
  }
  if (!reg.entry) {
    auto r = remembered_.find(dl);
    if (r != remembered_.end()) reg = r->second;
  }
  remembered_[dl] = reg;

  auto* m = new LoadedModule;
  m->dl = dl;
  m->map = lm;
  m->path = path;
  m->reg = reg;
  m->serial = nextSerial_++;
  m->attachingThread = pthread_self();
  if (reg.entry) {
    if (pthread_key_create(&m->key, ThreadEndHook) != 0) {
      delete m;
      lock.unlock();
      dlclose(dl);
      SetLastError(err::kNotEnoughMemory);
      return nullptr;
    }
    m->hasKey = true;
    pthread_setspecific(m->key, reinterpret_cast<void*>(m->serial));
  }
  byHandle_[dl] = m;
  bySerial_[m->serial] = m;
  live_.insert(m);
  __cxa_atexit(ExitHook, m, &m->exitToken);
  if (reg.self) *reg.self = m;
  lock.unlock();

  bool ok = !reg.entry || reg.entry(m, kProcessAttach, nullptr) != 0;

  lock.lock();
  if (ok) {
    m->state = ModuleState::kLoaded;
    cv_.notify_all();
    return m;
  }
  // A refused attach unloads the module; as on the original platform it gets its
  // detach first, so it can undo what its attach had done.
  Forget(m);
  cv_.notify_all();
  lock.unlock();
  Unload(m, true);
  SetLastError(err::kDllInitFailed);
  return nullptr;
}

bool Loader::Free(Module m) {
  std::unique_lock<std::recursive_mutex> lock(mu_);
  if (!m || !live_.count(m)) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (--m->refs > 0) return true;
  Forget(m);
  bool detach = !m->exitDetached;
  lock.unlock();
  Unload(m, detach);
  return true;
}

void Loader::OnExit(Module m) {
  std::unique_lock<std::recursive_mutex> lock(mu_);
  if (!live_.count(m) || m->unloading || m->exitDetached) return;  // FreeLibrary's finalize
  exiting_ = true;
  m->exitDetached = true;
  ModuleEntry entry = m->reg.entry;
  lock.unlock();
  // A non-null reserved argument tells the module the process is ending.
  if (entry) entry(m, kProcessDetach, reinterpret_cast<void*>(1));
}

void Loader::OnThreadEnd(uint64_t serial) {
  std::unique_lock<std::recursive_mutex> lock(mu_);
  auto it = bySerial_.find(serial);
  if (it == bySerial_.end()) return;
  Module m = it->second;
  if (m->exitDetached || !m->reg.entry) return;
  ++m->busy;
  lock.unlock();
  m->reg.entry(m, kThreadDetach, nullptr);
  lock.lock();
  --m->busy;
  cv_.notify_all();
}

void Loader::AttachThread(Module m) {
  std::unique_lock<std::recursive_mutex> lock(mu_);
  for (;;) {
    if (!live_.count(m) || !m->hasKey || m->exitDetached) return;
    if (pthread_getspecific(m->key) != nullptr) return;  // attached, or the loading thread
    if (m->state != ModuleState::kAttaching) break;
    cv_.wait(lock);  // its process attach is still running on another thread
  }
  pthread_setspecific(m->key, reinterpret_cast<void*>(m->serial));
  ++m->busy;
  lock.unlock();
  m->reg.entry(m, kThreadAttach, nullptr);
  lock.lock();
  --m->busy;
  cv_.notify_all();
}

void ExitHook(void* arg) { TheLoader().OnExit(static_cast<Module>(arg)); }

void ThreadEndHook(void* value) {
  TheLoader().OnThreadEnd(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value)));
}

bool EndsWithNoCase(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(text[text.size() - tail.size() + i]);
    unsigned char b = static_cast<unsigned char>(tail[i]);
    if (Cp1252Upper(a) != Cp1252Upper(b)) return false;
  }
  return true;
}

// The native file a configured module name denotes, or false (last error 126).
bool ResolveModulePath(std::string_view path, std::string* native) {
  if (path.empty() || (path[0] != '/' && path[0] != '\\')) {
    SetLastError(err::kModNotFound);
    return false;
  }
  std::string name(path);
  size_t sep = name.find_last_of("/\\");
  if (EndsWithNoCase(std::string_view(name).substr(sep + 1), ".dll")) {
    name.replace(name.size() - 4, 4, ".so");
  }
  struct stat st {};
  if (!fs::ToNativePath(name, native) || stat(native->c_str(), &st) != 0) {
    SetLastError(err::kModNotFound);
    return false;
  }
  return true;
}

}  // namespace

Module LoadLibrary(std::string_view path) {
  t_loadErrorDetail[0] = '\0';
  std::string native;
  if (!ResolveModulePath(path, &native)) {
    SetDetail(std::string(path) + ": no such module");
    return nullptr;
  }
  LoadingContext context;
  context.outer = t_loading;
  t_loading = &context;
  dlerror();
  void* dl = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  t_loading = context.outer;
  if (!dl) {
    const char* why = dlerror();
    SetDetail(why ? why : native + ": cannot be loaded");
    SetLastError(err::kBadExeFormat);
    return nullptr;
  }
  Module m = TheLoader().Admit(dl, native, context.regs);
  if (!m && t_loadErrorDetail[0] == '\0') {
    SetDetail(native + (GetLastError() == err::kDllInitFailed
                            ? ": the module's initialisation failed"
                            : ": cannot be loaded"));
  }
  return m;
}

void* GetProcAddress(Module module, const char* name) {
  if (!module || !TheLoader().IsLive(module)) {
    SetLastError(err::kInvalidHandle);
    return nullptr;
  }
  void* sym = name ? dlsym(module->dl, name) : nullptr;
  // dlsym also searches the module's dependencies; only the module's own
  // exports count.
  if (!sym || LinkMapOfAddress(sym) != module->map) {
    SetLastError(err::kProcNotFound);
    return nullptr;
  }
  return sym;
}

bool FreeLibrary(Module module) { return TheLoader().Free(module); }

std::string GetModuleFileName(Module module) {
  if (!module) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    if (n <= 0) {
      FailWithErrno(errno);
      return {};
    }
    return std::string(buf, static_cast<size_t>(n));
  }
  if (!TheLoader().IsLive(module)) {
    SetLastError(err::kInvalidHandle);
    return {};
  }
  return module->path;
}

int ModuleRefCount(Module module) { return module ? TheLoader().RefCount(module) : 0; }

void RegisterModuleEntry(ModuleEntry entry, Module* self) {
  // Outside LoadLibrary (a module linked into a program, or opened by other
  // means) there is nobody to notify.
  if (!t_loading || !entry) return;
  t_loading->regs.push_back(Registration{entry, self});
}

void ThreadAttach(Module module) {
  if (module) TheLoader().AttachThread(module);
}

std::string LoadErrorDetail() { return std::string(t_loadErrorDetail); }

}  // namespace ksp
