// Fuzzes ksadmind's side of an administration connection without a socket:
// the input is the byte stream a client sends, cut into messages by the same
// framing and answered by the same handler as the daemon's, with the journal
// on (so every EXEC parameter is decoded, laid into its record and formatted).
// The first byte chooses where the connection stands when the stream begins:
// bit 0 authenticated first, bit 1 a front-end loaded as well (bits 2-3 which).
// No module is loaded: the front-end seam answers LOAD with a stand-in and
// every export with a stand-in of the call form the catalogue gives it.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "admin_session.h"
#include "kscat/calls.h"

namespace {

constexpr const char* kLibraries[] = {"dirprov.DLL", "poprov.DLL", "smtpprov.DLL", "dirprov.DLL"};
constexpr char kCredentials[] = "s3cret";

// One stand-in module per library: the address tells which library it is.
char g_modules[4];

ksp::Module StandInLoad(const std::string& library) {
  for (size_t i = 0; i < 3; ++i) {
    if (strcasecmp(library.c_str(), kLibraries[i]) == 0)
      return reinterpret_cast<ksp::Module>(&g_modules[i]);
  }
  return nullptr;
}

int Record(void*) { return 1; }
int Edit(void*, void*) { return 1; }
int None() { return 1; }

void* StandInFind(ksp::Module module, const char* function) {
  const char* library = kLibraries[reinterpret_cast<char*>(module) - g_modules];
  const kscat::CallForm* form = kscat::FindCall(library, function);
  if (!form) return nullptr;
  switch (form->shape) {
    case kscat::CallShape::kRecord:
    case kscat::CallShape::kPosition:
      return reinterpret_cast<void*>(&Record);
    case kscat::CallShape::kEdit:
    case kscat::CallShape::kRecordPosition:
      return reinterpret_cast<void*>(&Edit);
    case kscat::CallShape::kNone:
      return reinterpret_cast<void*>(&None);
  }
  return nullptr;
}

// The journal, in a folder of this process's own removed at exit.
const std::string& Journal() {
  static const std::string& path = *new std::string([] {
    static std::string folder =
        (std::filesystem::temp_directory_path() / "ksfuzz-admin-XXXXXX").string();
    if (!mkdtemp(folder.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    return folder + "/journal.log";
  }());
  return path;
}

void Check(const ksadmind::Answer& answer) {
  if (answer.reply.size() > ksadmind::kReplyLimit) __builtin_trap();
  if (!answer.reply.empty() && (answer.reply.rfind("<DATA>", 0) != 0 ||
                                answer.reply.find("</DATA>") != answer.reply.size() - 7))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    ksadmind::Configure({kCredentials, Journal(), ""});
    ksadmind::SetFrontEnds({&StandInLoad, &StandInFind});
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  if (truncate(Journal().c_str(), 0) != 0 && errno != ENOENT) std::abort();
  const uint8_t start = data[0];
  std::string buffer;
  if (start & 1) buffer += "<DATA><METHOD>AUTH</METHOD><CREDENTIALS>s3cret</CREDENTIALS></DATA>";
  if (start & 2)
    buffer += std::string("<DATA><METHOD>LOAD</METHOD><LIBRARY>") + kLibraries[(start >> 2) & 3] +
              "</LIBRARY></DATA>";
  buffer.append(reinterpret_cast<const char*>(data + 1), size - 1);

  ksadmind::Session session;
  std::string message;
  while (ksadmind::NextMessage(buffer, &message) == ksadmind::Frame::kMessage) {
    ksadmind::Answer answer = ksadmind::Handle(session, message);
    Check(answer);
    if (answer.close) break;
  }
  return 0;
}
