#include "xml_file.h"

#include <cstdio>
#include <cstring>

#include "ks/bounded.h"
#include "ks/eventlog.h"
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

// The process-wide handle behind a null one; deliberately never destroyed, so
// it can be used until the process ends.
XMLFile& DefaultHandle() {
  static XMLFile* handle = [] {
    auto* h = new XMLFile;
    CreateDomDocument(&h->document, "");
    return h;
  }();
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

}  // namespace

void CreateDomDocument(std::unique_ptr<pugi::xml_document>* document, const char* message) {
  document->reset();
  if (XmlVersion() != 3) return;
  try {
    *document = std::make_unique<pugi::xml_document>();
  } catch (...) {
    char text[64];
    std::snprintf(text, sizeof text, "[%d] Error creating DOM instance", static_cast<int>(0x8007000E));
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
  if (reason) {
    long line, column;
    Position(text, r ? 0 : r.offset, &line, &column);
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
  return ReadLocalMachineString(ks::kProductRoot, ks::kVarConfigurationDirectory, destination,
                                size) ? 1 : 0;
}
