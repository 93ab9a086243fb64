// The module glue: every module carries its own copy of this file (the
// foundation is linked in with hidden symbols), so g_self and the per-thread
// mark below exist once per module.
#include "ks/module.h"

namespace ks {

namespace {

// The module's handle, filled in by the loader before the attach entry runs.
ksp::Module g_self = nullptr;

// The module's own attach entry, called through GlueEntry; and whether its
// FreeLibrary detach has run. Plain values: they outlive static destructors.
ksp::ModuleEntry g_entry = nullptr;
bool g_unloading = false;

// The module's entry; an exception from it (a thread attach that allocates)
// fails the notification instead of crossing the loader.
int CallEntry(ksp::Module self, uint32_t reason, void* reserved) {
  KS_EXPORT_GUARD(0, return g_entry ? g_entry(self, reason, reserved) : 1;)
}

int GlueEntry(ksp::Module self, uint32_t reason, void* reserved) {
  const int result = CallEntry(self, reason, reserved);
  if (reason == ksp::kProcessDetach && reserved == nullptr) g_unloading = true;
  return result;
}

// The module handle this thread last sent its thread attach to. Comparing with
// g_self (instead of a plain flag) makes a thread attach again after the module
// was freed and loaded anew while staying mapped.
thread_local ksp::Module t_attachedTo = nullptr;

}  // namespace

__attribute__((weak)) const char* ModuleTitle() { return ""; }
__attribute__((weak)) const char* UniqueNameExtension() { return "KSD"; }

ksp::Module SelfModule() { return g_self; }

ModuleRegistrar::ModuleRegistrar(ksp::ModuleEntry entry) {
  g_entry = entry;
  ksp::RegisterModuleEntry(&GlueEntry, &g_self);
}

bool ModuleUnloading() { return g_unloading; }

void EnsureThreadAttached() {
  ksp::Module self = g_self;
  if (t_attachedTo == self) return;
  t_attachedTo = self;
  if (self) ksp::ThreadAttach(self);
}

}  // namespace ks
