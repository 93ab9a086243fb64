// Call forms of the front-ends' exports, shared by the tools: for each export
// that a remote administration request may name, the front-end library it
// belongs to, the shape of its arguments and the record type they carry, so a
// peer can call it from decoded request parameters.
//
// Shapes:
//   kRecord          int f(Record*)              PARAMETER1
//   kEdit            int f(Record*, Record*)     PARAMETER1, PARAMETER2
//   kPosition        int f(int32_t*)             PARAMETER1 (4 bytes)
//   kRecordPosition  int f(Record*, int32_t*)    PARAMETER1, PARAMETER2 (4 bytes)
//   kNone            int f(void)
//
// Adding forms: one source file in tools/catalogue/records/ states them once:
//   KSCAT_CALLS(poprov, "poprov.DLL", {
//       {"PostofficeAdd", kscat::CallShape::kRecord, "PostofficeRecord"}, ...});
// Thread safety: registration happens before main; lookups are read-only.
#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

namespace kscat {

enum class CallShape { kRecord, kEdit, kPosition, kRecordPosition, kNone };

struct CallForm {
  const char* function;  // the export's name as requests name it
  CallShape shape;
  const char* recordType;  // catalogue record type; null for kPosition and kNone
};

// Registers the forms of one library (its file name as requests name it, e.g.
// "poprov.DLL"); aborts on a duplicate library.
void RegisterCalls(const char* library, std::vector<CallForm> forms);
// The form of function in library (library compared without regard to case,
// function exactly); null when unknown.
const CallForm* FindCall(std::string_view library, std::string_view function);
// The libraries that have forms.
std::vector<const char*> CallLibraries();
// Every form of library (compared without regard to case), by function name;
// empty for an unknown library.
std::vector<const CallForm*> CallsOf(std::string_view library);
// The number of parameters a shape takes.
int ParameterCount(CallShape shape);

struct CallsRegistrar {
  CallsRegistrar(const char* library, std::vector<CallForm> forms) {
    RegisterCalls(library, std::move(forms));
  }
};

}  // namespace kscat

#define KSCAT_CALLS(tag, library, ...) \
  static ::kscat::CallsRegistrar kscat_calls_registrar_##tag(library, __VA_ARGS__)
