// A read-only helper over XML files: open a file (or start an empty document
// with the root "BASEELEMENT"), walk the children of the root element, read a
// child element's or an attribute's text. It never saves a document.
//
// Whether a file is well-formed XML is decided by expat, a conforming parser,
// which also decodes the encoding the document declares or its byte-order
// mark shows: UTF-8, UTF-16, ISO-8859-1 and US-ASCII itself, and through a
// map of the 256 bytes the single-byte Windows-1252, ISO-8859-15 and the
// other names Python's codecs give these (a "utf8" label reads only ASCII
// that way, as Python's expat reads it); any other is refused. Every name and
// text is then held in UTF-8. Beyond what expat refuses, the helper refuses
// what XML 1.0 refuses and expat lets through: a version other than "1."
// and digits, a UTF-16 surrogate without its partner, and a UTF-16 document
// with neither a byte-order mark nor a declaration at its start. A document
// type declaration is read without fetching anything (no external subset or
// entity, no parameter entities; expat's amplification limits bound internal
// entities). By its own limits it refuses a file larger than 1 MiB or nested
// deeper than 256 elements (such a file may be a document others read), and
// anything but a regular file (no document). The document keeps elements, attributes, text
// and CDATA sections; text made only of blanks, comments and processing
// instructions are dropped. Parse errors and a missing root are printed on
// standard output, with these codes: 0xC00CE500 + expat's error number for
// what expat finds, 0xC00CE5FB a lone surrogate, 0xC00CE5FC UTF-16 without a
// byte-order mark or declaration, 0xC00CE5FD a version XML 1.0 does not
// read, 0xC00CE5FE nested too deeply, 0x8007000E out of memory, 0x80070005
// a file that cannot be read.
//
// The XML version is read once per process from "XML Version" under the product
// root + "\Providers\Store": "4" and "6" name versions this module creates no
// document for, so every open fails; anything else means version 3.
//
// Operations given a null handle work on one process-wide default handle.
// Thread safety: a handle belongs to one thread at a time; the default handle
// is not guarded.
#pragma once
#include <memory>
#include <string>

#include <pugixml.hpp>

// What became of a file's load: read; no such file; no document (not
// well-formed, or no regular file); or refused by this helper's own limits
// (too large, nested too deeply, out of memory, a read that failed), although
// it may be a document that other readers read.
enum class XmlLoad { kLoaded, kMissing, kMalformed, kBeyondLimits };

struct XMLFile {
  std::unique_ptr<pugi::xml_document> document;  // null when none could be made
  pugi::xml_node currentNode;                    // empty when none
  std::string path;
  XmlLoad load = XmlLoad::kMissing;  // the last XMLFile_Open's load
};

// Allocates a handle with a new document; 1.
int XMLFile_Create(XMLFile** handle);
// Frees a handle (null: nothing); 1.
int XMLFile_Free(XMLFile* handle);
// Creates the handle when *handle is null, keeps the path, loads the file (or
// starts an empty document when it does not exist or does not load) and sets the
// current node to the root's first child. 0 when there is no document or
// neither loading nor starting one worked.
int XMLFile_Open(const char* path, XMLFile** handle);
// The text of the current node's child element (asAttribute 0) or attribute
// named name, in a new 1024-byte buffer. 1 when found, else 0 with value null.
int XMLFile_GetValue(const char* name, std::unique_ptr<char[]>* value, int* length, int asAttribute,
                     XMLFile* handle);
int XMLFile_Close(XMLFile* handle);      // 1
int XMLFile_MoveFirst(XMLFile* handle);  // 1 when the root has a first child
int XMLFile_MoveNext(XMLFile* handle);   // 1 when the current node has a next sibling

// The document for the configured XML version (null for versions 4 and 6, or
// when it cannot be made: then reported and message printed).
void CreateDomDocument(std::unique_ptr<pugi::xml_document>* document, const char* message);
// Gives an empty document its root element "BASEELEMENT": 1, or 0 when there
// is no document or it already has a root.
int XMLFile_InitDocument(pugi::xml_document* document);
// Loads and parses a file into the document: 1, or 0 (the reason printed,
// except for a missing file); *outcome (when given) says which.
int XMLFile_Load(pugi::xml_document* document, const char* path, XmlLoad* outcome = nullptr);
// 1 when a file or folder of that name exists.
int XmlFileExists(const char* path);
// The node's first child's value, cut to 1023 characters, into destination
// (1024 bytes); "" when the node has no child.
void XMLNode_GetText(pugi::xml_node node, char* destination);
// "Configuration Directory" under the product root: 1, or 0 when unreadable.
int GetConfigurationDirectory(char* destination, int size);
