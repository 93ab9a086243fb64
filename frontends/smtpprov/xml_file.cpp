// The read-only XML helper: bounded loading (a DTD read with no external or
// parameter entities) with its own well-formedness checks, the walk over the root's children and
// the text reads, and the parse-error report on standard output.
#include "xml_file.h"

#include <expat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "ks/bounded.h"
#include "ks/case_fold.h"
#include "ks/eventlog.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ks/registry_names.h"
#include "ksp/error.h"
#include "ksp/files.h"
#include "kstext/ansi_text.h"

namespace {

constexpr size_t kMaxXmlBytes = 1 << 20;
constexpr int kMaxDepth = 256;
constexpr int kValueSize = 1024;

// Read once per process, on first use that reads it: a hive that could not be
// read gives 0 (no document, reported) and is read again next time.
int XmlVersion() {
  static std::atomic<int> version{0};
  if (const int known = version.load(std::memory_order_acquire)) return known;
  const uint64_t faults = ks::RegistryFaultCount();
  const int read = ks::ReadXmlVersion();
  if (ks::RegistryFaultCount() != faults) {
    ks::ReportUnreadableSettings("The \"XML Version\"", ks::LastRegistryFault(),
                                 "No XML document was made.");
    return 0;
  }
  version.store(read, std::memory_order_release);
  return read;
}

XMLFile NewDefaultHandle() {
  XMLFile handle;
  CreateDomDocument(&handle.document, "");
  return handle;
}

// The process-wide handle behind a null one: usable until the process ends,
// freed only when the module is unloaded.
XMLFile& DefaultHandle() {
  static ks::KeptAtExit<XMLFile> handle(NewDefaultHandle());
  return *handle;
}

XMLFile& Resolve(XMLFile* handle) { return handle ? *handle : DefaultHandle(); }

// Only a regular file is read: a FIFO, device or socket in a list's place
// could block the open or a read for good, so it counts as unreadable (it is
// no document). A file larger than the helper reads, or a read that failed,
// may well hold a document: that is beyond the helper's limits.
XmlLoad ReadWholeFile(const char* path, std::string* text) {
  ksp::fs::File file = ksp::fs::OpenRegularFileForRead(path);
  if (!file) return XmlLoad::kMalformed;
  char buf[16384];
  for (;;) {
    long n = file.Read(buf, sizeof buf);
    if (n < 0) return XmlLoad::kBeyondLimits;
    if (n == 0) return XmlLoad::kLoaded;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > kMaxXmlBytes) return XmlLoad::kBeyondLimits;
  }
}

void PrintParseError(unsigned code, long line, long column, const char* reason) {
  std::printf("Error:\n");
  std::printf("Code = 0x%x\n", code);
  std::printf("Source = Line : %ld; Char : %ld\n", line, column);
  std::printf("Error Description = %s\n", reason);
  std::fflush(stdout);
}

// What stopped a parse that expat itself did not fault: what XML 1.0 refuses
// (no document), or a limit of this helper (ownLimit: the file may well be a
// document that other readers read).
struct Refusal {
  unsigned code;
  const char* reason;
  bool ownLimit = false;
};
constexpr Refusal kTooDeep{0xC00CE5FEu, "The document is nested too deeply.", true};
constexpr Refusal kVersion{0xC00CE5FDu, "The declared version is not one of XML 1.0 (1.n)."};
constexpr Refusal kNoByteOrderMark{
    0xC00CE5FCu, "A UTF-16 document without a byte-order mark must begin with its declaration."};
constexpr Refusal kLoneSurrogate{0xC00CE5FBu,
                                 "The document holds a UTF-16 surrogate without its partner."};
constexpr Refusal kNoMemory{0x8007000Eu, "Not enough memory to hold the document.", true};

// What expat reads leniently and XML 1.0 refuses in a UTF-16 document: a high
// surrogate not followed by a low one (expat pairs it with whatever comes
// next, reading a character nobody wrote), a low one on its own, and a
// document without a byte-order mark that does not begin with "<?xml" (expat
// takes "<" and a zero byte for UTF-16). Null for a document that is no
// UTF-16 or has none of these.
const Refusal* Utf16Refusal(const std::string& text) {
  if (text.size() < 2) return nullptr;
  const auto b0 = static_cast<unsigned char>(text[0]), b1 = static_cast<unsigned char>(text[1]);
  bool bigEndian;
  size_t start = 0;
  if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
    bigEndian = b0 == 0xFE;
    start = 2;
  } else if ((b0 == '<' && b1 == 0) || (b0 == 0 && b1 == '<')) {
    bigEndian = b0 == 0;
  } else {
    return nullptr;
  }
  auto unit = [&](size_t at) {
    const auto hi = static_cast<unsigned char>(text[at + (bigEndian ? 0 : 1)]);
    const auto lo = static_cast<unsigned char>(text[at + (bigEndian ? 1 : 0)]);
    return static_cast<unsigned>(hi << 8 | lo);
  };
  if (start == 0) {
    static constexpr char kDeclaration[] = "<?xml";
    for (size_t i = 0; i + 1 < sizeof kDeclaration; ++i) {
      if (2 * i + 1 >= text.size() || unit(2 * i) != static_cast<unsigned>(kDeclaration[i]))
        return &kNoByteOrderMark;
    }
  }
  bool highPending = false;
  for (size_t at = start; at + 1 < text.size(); at += 2) {
    const unsigned u = unit(at);
    const bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
    if (highPending != low) return &kLoneSurrogate;
    highPending = high;
  }
  return highPending ? &kLoneSurrogate : nullptr;
}

// Single-byte encodings a list may declare beyond those expat knows itself
// (UTF-8, UTF-16, ISO-8859-1, US-ASCII): read as Python's expat reads them,
// through a map of the 256 bytes, in the spellings xmllint reads too, each
// byte mapped only when both decode it (make_byte_maps.py writes the table).
// A "utf8" label is among them: such a map reads only its ASCII bytes.
#include "byte_maps.inc"

const ByteMapName* FindByteMap(const char* declared) {
  std::string name;
  for (const char* c = declared; *c; ++c) name += static_cast<char>(ks::AsciiUpper(*c));
  const auto* end = std::end(kByteMapNames);
  const auto* found = std::lower_bound(
      std::begin(kByteMapNames), end, name,
      [](const ByteMapName& entry, const std::string& n) { return n.compare(entry.name) > 0; });
  return found != end && name == found->name ? found : nullptr;
}

int XMLCALL OnUnknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
  const ByteMapName* found = name ? FindByteMap(name) : nullptr;
  if (!found) return XML_STATUS_ERROR;
  for (int i = 0; i < 256; ++i) {
    const auto b = static_cast<unsigned char>(i);
    if (found->map == kWindows1252Map)  // the code page's own bytes; its five gaps refused
      info->map[i] = kstext::IsDefinedAnsiByte(b) ? kstext::CodePointForAnsiByte(b) : -1;
    else
      info->map[i] = kByteMaps[found->map][i];
  }
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

// XML 1.0 reads the versions "1." followed by digits.
bool IsXml10Version(const XML_Char* version) {
  if (!version || version[0] != '1' || version[1] != '.' || !version[2]) return false;
  for (const XML_Char* c = version + 2; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
using Parser = std::unique_ptr<XML_ParserStruct, ParserDeleter>;

bool IsXmlBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Builds the DOM from expat's events, the way the document keeps its nodes:
// elements with their attributes, text and CDATA sections as nodes of their
// own, text that is only blanks dropped, comments and processing instructions
// dropped (they still end the text before them). Expat decides what is
// well-formed and decodes the declared encoding; every name and text reaches
// the DOM in UTF-8.
class DomBuilder {
 public:
  DomBuilder(XML_Parser parser, pugi::xml_document* document)
      : parser_(parser), current_(*document) {
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &DomBuilder::OnStart, &DomBuilder::OnEnd);
    XML_SetCharacterDataHandler(parser, &DomBuilder::OnText);
    XML_SetCdataSectionHandler(parser, &DomBuilder::OnCdataStart, &DomBuilder::OnCdataEnd);
    XML_SetCommentHandler(parser, &DomBuilder::OnComment);
    XML_SetProcessingInstructionHandler(parser, &DomBuilder::OnInstruction);
    XML_SetXmlDeclHandler(parser, &DomBuilder::OnDeclaration);
  }
  const Refusal* refusal() const { return refusal_; }

 private:
  static DomBuilder& Self(void* data) { return *static_cast<DomBuilder*>(data); }

  void Stop(const Refusal& why) {
    if (!refusal_) refusal_ = &why;
    XML_StopParser(parser_, XML_FALSE);
  }
  // Runs one event; nothing may unwind through the C parser.
  template <typename F>
  void Guarded(F&& step) {
    if (refusal_) return;
    try {
      step();
    } catch (...) {
      Stop(kNoMemory);
    }
  }
  void Append(pugi::xml_node_type type) {
    if (!current_.append_child(type).set_value(text_.c_str())) Stop(kNoMemory);
    text_.clear();
  }
  void FlushText() {
    if (IsXmlBlank(text_))
      text_.clear();
    else
      Append(pugi::node_pcdata);
  }

  static void OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    DomBuilder& b = Self(data);
    b.Guarded([&] {
      b.FlushText();
      if (++b.depth_ > kMaxDepth) return b.Stop(kTooDeep);
      pugi::xml_node element = b.current_.append_child(name);
      if (!element) return b.Stop(kNoMemory);
      for (const XML_Char** a = attributes; a[0]; a += 2)
        if (!element.append_attribute(a[0]).set_value(a[1])) return b.Stop(kNoMemory);
      b.current_ = element;
    });
  }
  static void OnEnd(void* data, const XML_Char*) {
    DomBuilder& b = Self(data);
    b.Guarded([&] {
      b.FlushText();
      b.current_ = b.current_.parent();
      --b.depth_;
    });
  }
  static void OnText(void* data, const XML_Char* text, int length) {
    DomBuilder& b = Self(data);
    b.Guarded([&] { b.text_.append(text, static_cast<size_t>(length)); });
  }
  static void OnCdataStart(void* data) {
    DomBuilder& b = Self(data);
    b.Guarded([&] { b.FlushText(); });
  }
  static void OnCdataEnd(void* data) {
    DomBuilder& b = Self(data);
    b.Guarded([&] { b.Append(pugi::node_cdata); });
  }
  static void OnComment(void* data, const XML_Char*) {
    DomBuilder& b = Self(data);
    b.Guarded([&] { b.FlushText(); });
  }
  static void OnInstruction(void* data, const XML_Char*, const XML_Char*) {
    OnComment(data, nullptr);
  }
  static void OnDeclaration(void* data, const XML_Char* version, const XML_Char*, int) {
    if (!IsXml10Version(version)) Self(data).Stop(kVersion);
  }

  XML_Parser parser_;
  pugi::xml_node current_;
  std::string text_;
  int depth_ = 0;
  const Refusal* refusal_ = nullptr;
};

// Parses text into the document: null, or the code and reason of the refusal
// with the place it was found (*ownLimit: a limit of this helper refused it).
// A document type declaration is read as XML reads it without fetching
// anything: no external subset or external entity is loaded (a reference to
// one is skipped) and parameter entities are not parsed; expat bounds what
// internal entities may expand to (its amplification limits).
const char* Parse(const std::string& text, pugi::xml_document* document, unsigned* code, long* line,
                  long* column, bool* ownLimit) {
  *ownLimit = false;
  if (const Refusal* why = Utf16Refusal(text)) {
    *code = why->code;
    *line = *column = 0;
    return why->reason;
  }
  Parser parser(XML_ParserCreate(nullptr));
  if (!parser) {
    *code = kNoMemory.code;
    *line = *column = 0;
    *ownLimit = true;
    return kNoMemory.reason;
  }
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetUnknownEncodingHandler(parser.get(), &OnUnknownEncoding, nullptr);
  DomBuilder builder(parser.get(), document);
  if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) ==
          XML_STATUS_OK &&
      !builder.refusal())
    return nullptr;
  *line = static_cast<long>(XML_GetCurrentLineNumber(parser.get()));
  *column = static_cast<long>(XML_GetCurrentColumnNumber(parser.get())) + 1;
  if (const Refusal* why = builder.refusal()) {
    *code = why->code;
    *ownLimit = why->ownLimit;
    return why->reason;
  }
  if (XML_GetErrorCode(parser.get()) == XML_ERROR_NO_MEMORY) *ownLimit = true;
  const XML_Error error = XML_GetErrorCode(parser.get());
  *code = 0xC00CE500u + static_cast<unsigned>(error);
  const XML_LChar* reason = XML_ErrorString(error);
  return reason ? reason : "The document is not well-formed.";
}

}  // namespace

void CreateDomDocument(std::unique_ptr<pugi::xml_document>* document, const char* message) {
  document->reset();
  if (XmlVersion() != 3) return;
  try {
    *document = std::make_unique<pugi::xml_document>();
  } catch (...) {
    char text[64];
    std::snprintf(text, sizeof text, "[%d] Error creating DOM instance",
                  static_cast<int>(0x8007000E));
    ReportToEventLog(kEventTypeInformation, kEventSource, "", kEventIdGeneral, text);
    std::printf("%s\n", message ? message : "");
  }
}

int XMLFile_InitDocument(pugi::xml_document* document) {
  if (!document || document->document_element()) return 0;
  if (!document->append_child("BASEELEMENT")) {
    std::printf("pCurrentNode->appendChild(pNode) Failed: %ld\n", 8L);
    return 0;
  }
  return 1;
}

int XMLFile_Load(pugi::xml_document* document, const char* path, XmlLoad* outcome) {
  XmlLoad ignored;
  if (!outcome) outcome = &ignored;
  *outcome = XmlLoad::kMalformed;
  if (!document || !path) return 0;
  std::string text;
  if (const XmlLoad read = ReadWholeFile(path, &text); read != XmlLoad::kLoaded) {
    // A missing file is not worth a message; one that cannot be read (or is too
    // large) is.
    const bool exists = XmlFileExists(path);
    *outcome = exists ? read : XmlLoad::kMissing;
    if (exists) PrintParseError(0x80070005u, 0, 0, "The file cannot be read.");
    return 0;
  }
  document->reset();
  unsigned code = 0;
  long line = 0, column = 0;
  bool ownLimit = false;
  if (const char* reason = Parse(text, document, &code, &line, &column, &ownLimit)) {
    document->reset();
    *outcome = ownLimit ? XmlLoad::kBeyondLimits : XmlLoad::kMalformed;
    PrintParseError(code, line, column, reason);
    return 0;
  }
  if (!document->document_element()) {
    std::printf(
        "Error: The document \"%s\" was loaded, but the documentElement could not be accessed. "
        "There may be invalid permissions set on this object.\n",
        path);
    std::fflush(stdout);
    return 0;
  }
  *outcome = XmlLoad::kLoaded;
  return 1;
}

int XmlFileExists(const char* path) {
  if (!path || !*path) return 0;
  return ksp::fs::GetFileAttributes(path) != ksp::fs::kInvalidAttributes ? 1 : 0;
}

void XMLNode_GetText(pugi::xml_node node, char* destination) {
  destination[0] = '\0';
  // The text of the first child, and of the text and CDATA children that
  // follow it up to the next element: a comment or processing instruction
  // inside a text splits it into nodes, but every XML reader reads it whole.
  std::string text;
  for (pugi::xml_node child = node.first_child();
       child && (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) &&
       text.size() < static_cast<size_t>(kValueSize);
       child = child.next_sibling())
    text += child.value();
  CopyBounded(destination, text.c_str(), kValueSize);
}

int XMLFile_Create(XMLFile** handle) {
  if (!handle) return 0;
  *handle = new XMLFile;
  CreateDomDocument(&(*handle)->document,
                    "Kestrum Folder Indexing Library is not compatible with the version of XML "
                    "installed on this computer");
  return 1;
}

int XMLFile_Free(XMLFile* handle) {
  delete handle;
  return 1;
}

int XMLFile_Open(const char* path, XMLFile** handle) {
  if (!handle) return 0;
  if (!*handle) XMLFile_Create(handle);
  XMLFile& h = **handle;
  h.path = path ? path : "";
  h.currentNode = pugi::xml_node();
  h.load = XmlLoad::kMissing;
  if (!h.document) return 0;
  if (XmlFileExists(h.path.c_str())) {
    if (!XMLFile_Load(h.document.get(), h.path.c_str(), &h.load) &&
        !XMLFile_InitDocument(h.document.get()))
      return 0;
  } else if (!XMLFile_InitDocument(h.document.get())) {
    return 0;
  }
  h.currentNode = h.document->document_element().first_child();
  return 1;
}

int XMLFile_GetValue(const char* name, std::unique_ptr<char[]>* value, int* length, int asAttribute,
                     XMLFile* handle) {
  XMLFile& h = Resolve(handle);
  if (value) value->reset();
  if (!name || !value || !h.currentNode) return 0;
  pugi::xml_node found;
  std::unique_ptr<char[]> text(new char[kValueSize]);
  if (asAttribute) {
    pugi::xml_attribute a = h.currentNode.attribute(name);
    if (!a) return 0;
    CopyBounded(text.get(), a.value(), kValueSize);
  } else {
    found = h.currentNode.child(name);
    if (!found) return 0;
    XMLNode_GetText(found, text.get());
  }
  if (length) *length = static_cast<int>(std::strlen(text.get()));
  *value = std::move(text);
  return 1;
}

int XMLFile_Close(XMLFile*) { return 1; }

int XMLFile_MoveFirst(XMLFile* handle) {
  XMLFile& h = Resolve(handle);
  h.currentNode = h.document ? h.document->document_element().first_child() : pugi::xml_node();
  return h.currentNode ? 1 : 0;
}

int XMLFile_MoveNext(XMLFile* handle) {
  XMLFile& h = Resolve(handle);
  if (!h.currentNode) return 0;
  h.currentNode = h.currentNode.next_sibling();
  return h.currentNode ? 1 : 0;
}

int GetConfigurationDirectory(char* destination, int size) {
  if (ReadLocalMachineString(ks::kProductRoot, ks::kVarConfigurationDirectory, destination, size))
    return 1;
  if (const uint32_t status = ksp::GetLastError(); ks::IsRegistryFault(status))
    ks::ReportUnreadableSettings("The \"Configuration Directory\"", status,
                                 "The files that depend on it were left as they are.");
  return 0;
}
