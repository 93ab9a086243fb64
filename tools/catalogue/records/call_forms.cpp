// The table of call forms (kscat/calls.h).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "ks/case_fold.h"
#include "kscat/calls.h"

namespace kscat {

namespace {

// Upper-cases ASCII letters only, so library names match without regard to ASCII case while
// function names still match exactly.
std::string Upper(std::string_view text) { return ks::AsciiToUpper(text); }

// One library's call forms, keyed by function name. The transparent comparator lets FindCall look
// up a string_view without building a string. name keeps the spelling given at registration.
struct Library {
  const char* name;
  std::map<std::string, CallForm, std::less<>> forms;
};

// Built before main by the registrars; never destroyed, so that tools that exit
// from other static destructors still find it.
std::map<std::string, Library>& Table() {
  static auto* table = new std::map<std::string, Library>();
  return *table;
}

}  // namespace

void RegisterCalls(const char* library, std::vector<CallForm> forms) {
  // The key is the upper-cased library name, so registering the same library again under any
  // casing aborts.
  auto [it, inserted] = Table().emplace(Upper(library), Library{library, {}});
  if (!inserted) {
    std::fprintf(stderr, "kscatalogue: call forms of %s registered twice\n", library);
    std::abort();
  }
  // If a function name repeats within one list, its first form stays, because emplace does not
  // replace an existing key.
  for (const CallForm& f : forms) it->second.forms.emplace(f.function, f);
}

const CallForm* FindCall(std::string_view library, std::string_view function) {
  auto lib = Table().find(Upper(library));
  if (lib == Table().end()) return nullptr;
  auto f = lib->second.forms.find(function);
  return f == lib->second.forms.end() ? nullptr : &f->second;
}

// Names come out in the order of their upper-case keys, each in the spelling it was registered
// with.
std::vector<const char*> CallLibraries() {
  std::vector<const char*> names;
  for (const auto& [key, lib] : Table()) names.push_back(lib.name);
  return names;
}

std::vector<const CallForm*> CallsOf(std::string_view library) {
  std::vector<const CallForm*> forms;
  auto lib = Table().find(Upper(library));
  if (lib == Table().end()) return forms;
  for (const auto& [name, form] : lib->second.forms) forms.push_back(&form);
  return forms;
}

// How many arguments the front-end function is called with. DoExec refuses a call that decoded
// fewer parameters than this.
int ParameterCount(CallShape shape) {
  switch (shape) {
    case CallShape::kRecord:
    case CallShape::kPosition:
      return 1;
    case CallShape::kEdit:
    case CallShape::kRecordPosition:
      return 2;
    case CallShape::kNone:
      return 0;
  }
  return 0;
}

}  // namespace kscat
