// Fuzzes ksadmind's side of an administration connection without a socket:
// the byte stream a client sends, cut into messages by the same framing and
// answered by the same handler as the daemon's, with the journal on (so every
// EXEC parameter is decoded, laid into its record and formatted).
// The first byte chooses where the connection stands when the stream begins:
// bit 0 authenticated first, bit 1 a front-end loaded as well (bits 2-3 which),
// bit 4 scripted faults: the rest up to its first line feed is the faults
// file's text (read by the same code at every message; "#N" counts run on
// across inputs, as they do in a long-lived daemon). What follows takes one of
// two forms:
// - starting with '<': the stream as it is (framing, tags, every method);
// - otherwise a list of pieces, each [op][length][length bytes], after an
//   authentication and a LOAD whatever the first byte says: op < 0x80 adds its
//   bytes to the stream as they are; op >= 0x80 sends a well-formed EXEC of the
//   loaded library's call form number op & 0x3F, its parameters cut from the
//   bytes in the form's sizes (op & 0x40: the first parameter as long as the
//   bytes are), each coded as a client codes it (LZW, then base64). Most such
//   inputs reach the call and its reply, not only the decoders.
// Every message handled writes exactly one journal line, whatever the fault,
// and no line holds a control byte: client text cannot end a line or forge one.
// No module is loaded: the front-end seam answers LOAD with a stand-in and
// every export with a stand-in of the call form the catalogue gives it.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "admin_session.h"
#include "ks_fuzz_env.h"
#include "ks/remote.h"
#include "kscat/calls.h"
#include "kscat/catalogue.h"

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

// The journal and the faults file, in the process's private folder.
const std::string& Journal() {
  static const std::string path = ksfuzz::PrivateFolder("admin") + "/journal.log";
  return path;
}
const std::string& Faults() {
  static const std::string path = ksfuzz::PrivateFolder("admin") + "/faults";
  return path;
}

void WriteFaults(std::string_view text) {
  std::ofstream out(Faults(), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out.flush()) std::abort();
}

void Check(const ksadmind::Answer& answer) {
  if (answer.reply.size() > ksadmind::kReplyLimit) __builtin_trap();
  if (!answer.reply.empty() && (answer.reply.rfind("<DATA>", 0) != 0 ||
                                answer.reply.find("</DATA>") != answer.reply.size() - 7))
    __builtin_trap();
}

// One journal line per handled message, none holding a control byte.
void CheckJournal(size_t handled) {
  std::ifstream in(Journal(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t lines = 0;
  for (unsigned char c : text) {
    if (c == '\n') {
      ++lines;
    } else if (c < 0x20 || c == 0x7F) {
      __builtin_trap();
    }
  }
  if (lines != handled || (!text.empty() && text.back() != '\n')) __builtin_trap();
}

// A well-formed EXEC of form of the loaded library, its parameters cut from
// bytes (the first as long as bytes when whole is set).
std::string Exec(const kscat::CallForm& form, std::string_view bytes, bool whole) {
  const kscat::RecordType* type = form.recordType ? kscat::Find(form.recordType) : nullptr;
  std::string message = "<DATA><METHOD>EXEC</METHOD><FUNCTION>" + std::string(form.function) +
                        "</FUNCTION><PARAMETERS>";
  for (int n = 1; n <= kscat::ParameterCount(form.shape); ++n) {
    bool isRecord = type && (n == 1 || form.shape == kscat::CallShape::kEdit);
    size_t size = whole && n == 1 ? bytes.size() : isRecord ? type->size : 4;
    std::string value(bytes.substr(0, size));
    bytes.remove_prefix(value.size());
    value.resize(size, '\0');
    std::vector<char> text(kRemoteBufferSize);
    int length = EncodeExecPayload(value.data(), static_cast<int>(value.size()), text.data(),
                                   static_cast<int>(text.size()));
    if (length < 0) length = 0;
    message += "<PARAMETER" + std::to_string(n) + " SIZE=" + std::to_string(size) + ">" +
               std::string(text.data(), static_cast<size_t>(length)) + "</PARAMETER" +
               std::to_string(n) + ">";
  }
  return message + "</PARAMETERS></DATA>";
}

// Hands every whole message of buffer to the session; false once it closes.
bool Drain(ksadmind::Session& session, std::string& buffer, size_t* handled) {
  std::string message;
  while (ksadmind::NextMessage(buffer, &message) == ksadmind::Frame::kMessage) {
    ksadmind::Answer answer = ksadmind::Handle(session, message);
    ++*handled;
    Check(answer);
    if (answer.close) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    ksadmind::Configure({kCredentials, Journal(), Faults()});
    ksadmind::SetFrontEnds({&StandInLoad, &StandInFind});
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  if (truncate(Journal().c_str(), 0) != 0 && errno != ENOENT) std::abort();
  const uint8_t start = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view faults;
  if (start & 0x10) {
    size_t end = rest.find('\n');
    faults = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  WriteFaults(faults);
  const bool raw = !rest.empty() && rest[0] == '<';
  const char* library = kLibraries[(start >> 2) & 3];
  std::string buffer;
  if (!raw || (start & 1))
    buffer += "<DATA><METHOD>AUTH</METHOD><CREDENTIALS>s3cret</CREDENTIALS></DATA>";
  if (!raw || (start & 2))
    buffer += std::string("<DATA><METHOD>LOAD</METHOD><LIBRARY>") + library + "</LIBRARY></DATA>";

  ksadmind::Session session;
  size_t handled = 0;
  if (raw) {
    buffer += rest;
    Drain(session, buffer, &handled);
  } else {
    const std::vector<const kscat::CallForm*> forms = kscat::CallsOf(library);
    bool open = Drain(session, buffer, &handled);
    while (open && rest.size() >= 2) {
      const uint8_t op = static_cast<uint8_t>(rest[0]);
      std::string_view bytes = rest.substr(2, static_cast<uint8_t>(rest[1]));
      rest.remove_prefix(2 + bytes.size());
      if (op < 0x80 || forms.empty())
        buffer += bytes;
      else
        buffer += Exec(*forms[(op & 0x3F) % forms.size()], bytes, (op & 0x40) != 0);
      open = Drain(session, buffer, &handled);
    }
  }
  CheckJournal(handled);
  return 0;
}
