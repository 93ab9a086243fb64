// The read-only XML helper: bounded, DTD-free loading with its own
// well-formedness checks, the walk over the root's children and the text
// reads, and the parse-error report on standard output.
#include "xml_file.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "ks/bounded.h"
#include "ks/eventlog.h"
#include "ks/hex.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ks/registry_names.h"
#include "ksp/files.h"

namespace {

constexpr size_t kMaxXmlBytes = 1 << 20;
constexpr int kMaxDepth = 256;
constexpr int kValueSize = 1024;
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_doctype;

// Read once per process, on first use.
int XmlVersion() {
  static const int version = ks::ReadXmlVersion();
  return version;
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

bool ReadWholeFile(const char* path, std::string* text) {
  ksp::fs::File file = ksp::fs::CreateFile(path, ksp::fs::kGenericRead, ksp::fs::kOpenExisting);
  if (!file) return false;
  char buf[16384];
  for (;;) {
    long n = file.Read(buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > kMaxXmlBytes) return false;
  }
}

// Line and column (both from 1) of a byte offset.
void Position(const std::string& text, ptrdiff_t offset, long* line, long* column) {
  *line = 1;
  *column = 1;
  for (ptrdiff_t i = 0; i < offset && i < static_cast<ptrdiff_t>(text.size()); ++i) {
    if (text[static_cast<size_t>(i)] == '\n') {
      ++*line;
      *column = 1;
    } else {
      ++*column;
    }
  }
}

void PrintParseError(unsigned code, long line, long column, const char* reason) {
  std::printf("Error:\n");
  std::printf("Code = 0x%x\n", code);
  std::printf("Source = Line : %ld; Char : %ld\n", line, column);
  std::printf("Error Description = %s\n", reason);
  std::fflush(stdout);
}

bool HasDoctype(const pugi::xml_document& doc) {
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_doctype) return true;
  return false;
}

// The deepest element nesting of a document, walked without recursion.
int Depth(const pugi::xml_document& doc) {
  int depth = 0, deepest = 0;
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (node.first_child()) {
      node = node.first_child();
      if (++depth > deepest) deepest = depth;
      if (deepest > kMaxDepth) return deepest;
      continue;
    }
    while (node && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    if (node) node = node.next_sibling();
  }
  return deepest;
}

// A character XML allows (the Char production).
bool IsXmlChar(unsigned long c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Whether every "&" of a raw text or attribute value starts a reference XML
// knows: one of its five entities, or a character reference to a Char.
bool HasOnlyKnownReferences(const char* text) {
  for (const char* p = std::strchr(text, '&'); p; p = std::strchr(p + 1, '&')) {
    const char* end = std::strchr(p, ';');
    if (!end) return false;
    const std::string_view name(p + 1, static_cast<size_t>(end - p - 1));
    if (name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot") continue;
    if (name.size() < 2 || name[0] != '#') return false;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return false;
    unsigned long code = 0;
    for (char d : digits) {
      const int v = hex ? ks::HexDigitValue(static_cast<unsigned char>(d))
                        : (d >= '0' && d <= '9' ? d - '0' : -1);
      if (v < 0) return false;
      code = code * (hex ? 16 : 10) + static_cast<unsigned long>(v);
    }
    if (!IsXmlChar(code)) return false;
  }
  return true;
}

// Checks what the parser lets through although XML does not allow it: a
// character outside Char (a NUL and what follows it included), content or a
// second element beside the root, an unknown entity or a reference to a
// character outside Char, a "<" in an attribute value, and an attribute given
// twice. The reason, or null for a well-formed document; *offset: where.
const char* NotWellFormed(const std::string& text, ptrdiff_t* offset) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      *offset = static_cast<ptrdiff_t>(i);
      return "The document holds a character that XML does not allow.";
    }
  }
  // The raw texts, as written: a fragment keeps what lies beside the root.
  pugi::xml_document raw;
  const unsigned rawOptions = (kParseOptions | pugi::parse_fragment) & ~pugi::parse_escapes;
  if (!raw.load_buffer(text.data(), text.size(), rawOptions)) {
    *offset = 0;
    return "The document is not well-formed.";
  }
  int roots = 0;
  for (pugi::xml_node n = raw.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) ++roots;
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata || roots > 1) {
      *offset = n.offset_debug();
      return "Only one top level element is allowed in an XML document.";
    }
  }
  struct Walker : pugi::xml_tree_walker {
    const char* reason = nullptr;
    ptrdiff_t at = 0;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_pcdata && !HasOnlyKnownReferences(node.value()))
        reason =
            "The document holds an unknown entity or a reference to a character XML does "
            "not allow.";
      for (pugi::xml_attribute a = node.first_attribute(); a && !reason; a = a.next_attribute()) {
        if (std::strchr(a.value(), '<') || !HasOnlyKnownReferences(a.value()))
          reason = "An attribute value holds a character XML does not allow there.";
        for (pugi::xml_attribute b = a.next_attribute(); b && !reason; b = b.next_attribute())
          if (std::strcmp(a.name(), b.name()) == 0) reason = "An attribute is given twice.";
      }
      if (reason) at = node.offset_debug();
      return reason == nullptr;
    }
  } walker;
  raw.traverse(walker);
  *offset = walker.at;
  return walker.reason;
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

int XMLFile_Load(pugi::xml_document* document, const char* path) {
  if (!document || !path) return 0;
  std::string text;
  if (!ReadWholeFile(path, &text)) {
    // A missing file is not worth a message; one that cannot be read (or is too
    // large) is.
    if (XmlFileExists(path)) PrintParseError(0x80070005u, 0, 0, "The file cannot be read.");
    return 0;
  }
  pugi::xml_parse_result r = document->load_buffer(text.data(), text.size(), kParseOptions);
  const char* reason = nullptr;
  unsigned code = 0xC00CE500u + static_cast<unsigned>(r.status);
  if (!r) {
    reason = r.description();
  } else if (HasDoctype(*document)) {
    reason = "A document type definition is not allowed.";
    code = 0xC00CE5FFu;
  } else if (Depth(*document) > kMaxDepth) {
    reason = "The document is nested too deeply.";
    code = 0xC00CE5FEu;
  }
  ptrdiff_t offset = r ? 0 : r.offset;
  if (!reason && (reason = NotWellFormed(text, &offset))) code = 0xC00CE5FDu;
  if (reason) {
    long line, column;
    Position(text, offset, &line, &column);
    document->reset();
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
  return 1;
}

int XmlFileExists(const char* path) {
  if (!path || !*path) return 0;
  return ksp::fs::GetFileAttributes(path) != ksp::fs::kInvalidAttributes ? 1 : 0;
}

void XMLNode_GetText(pugi::xml_node node, char* destination) {
  destination[0] = '\0';
  pugi::xml_node child = node.first_child();
  if (!child) return;
  CopyBounded(destination, child.value(), kValueSize);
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
  if (!h.document) return 0;
  if (XmlFileExists(h.path.c_str())) {
    if (!XMLFile_Load(h.document.get(), h.path.c_str()) && !XMLFile_InitDocument(h.document.get()))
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
  return ReadLocalMachineString(ks::kProductRoot, ks::kVarConfigurationDirectory, destination, size)
             ? 1
             : 0;
}
