// Dictionary files: a tab-separated text file (Windows text mode, CR LF line
// ends) or an XML file, chosen by the path; a path naming "HTTP://" selects the
// remote dictionary stub. Loading, saving, releasing and cleansing. Progress and
// error texts go to the engine console. Saving never loses the previous file:
// the new one is written beside it, flushed to disk and renamed over it.
// Results: LoadDictionary, LoadDictionaryFile, SaveDictionary,
// SaveDictionaryText, ReleaseDictionary and CleanseDictionary return 1 whatever
// happened (a missing file loads as an empty dictionary, a failed save leaves
// the old file); LoadDictionaryText, LoadDictionaryXml and
// LoadDictionaryXmlBuffer and the stream loader return 1 on success and 0 on
// failure; SaveDictionaryXml returns 0 when it refuses or cannot build
// the document, else 1 (a failed write is only reported); the remote stub
// returns 0. Errors are console texts (an XML document that cannot be
// created is also reported to the event log), never exceptions. A file that
// exists but did not load whole sets the dictionary's loadFailed, and every
// save then refuses to write over it: one that could not be opened or read, an
// XML file that does not parse, a non-empty text file whose first line is no
// header ("Token" TAB count TAB count; column 1 is not examined), and a file
// with more tokens than the table holds (200000: the loaders keep what they
// read). LoadDictionaryFile reports such a load to the event log, once per load.
// A path that is a symbolic link is saved at the file it leads to.
// Thread safety: everything that takes a BayesDictionary reads or writes it
// unguarded: callers serialise (the filter holds the update mutex, the
// training tool is single-threaded). The Format, XML and ReplaceFileContents
// helpers touch only their arguments (ReplaceFileContents: two writers of one
// path at once leave one of the two files whole).
#pragma once
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "bayes/dictionary.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace bayes {

enum class DictionaryKind { kText, kXml, kRemote };
DictionaryKind KindOfPath(const char* path);

// Stores the path (a path that does not fit is not cut: the dictionary then has
// no path), loads it and marks the dictionary loaded, whatever the loader gave.
int LoadDictionary(BayesDictionary& dict, const char* path);
// Marks the dictionary unloaded and releases it.
int UnloadDictionary(BayesDictionary& dict);
// Resets the header and loads by the kind of path.
int LoadDictionaryFile(BayesDictionary& dict);
int LoadDictionaryText(BayesDictionary& dict);
int LoadDictionaryXml(BayesDictionary& dict);
// The loaders' bodies on data already at hand (used by the loaders above and
// by the fuzz targets). The text loader reads lines as text-mode reading gives them.
int LoadDictionaryTextStream(BayesDictionary& dict, FILE* stream);
int LoadDictionaryXmlBuffer(BayesDictionary& dict, const void* data, size_t size);

int SaveDictionary(BayesDictionary& dict);
int SaveDictionaryText(BayesDictionary& dict);
int SaveDictionaryXml(BayesDictionary& dict);
// The file images the savers write.
std::string FormatDictionaryText(const BayesDictionary& dict, long* skipped);
bool FormatDictionaryXml(const BayesDictionary& dict, std::string* out, long* skipped);

int ReleaseDictionary(BayesDictionary& dict);
int CleanseDictionary(BayesDictionary& dict);

int OpenRemoteDictionary(BayesDictionary& dict);
int CloseRemoteDictionary(BayesDictionary& dict);

// The document's root element after loading the file, or an empty node after
// printing the error.
pugi::xml_node LoadXmlFile(pugi::xml_document* doc, const char* path);
pugi::xml_node CreateRootElement(pugi::xml_document* doc);
// Any of the attribute names (with its value) and the text may be null.
pugi::xml_node AppendXmlElement(pugi::xml_document* doc, pugi::xml_node parent, const char* name,
                                const char* attr1, const char* value1, const char* attr2,
                                const char* value2, const char* text);

// Writes data to path through a new file in the same folder that is flushed to
// disk and renamed over path. False (path untouched, the error on the console)
// on any failure.
bool ReplaceFileContents(const char* path, const std::string& data);

// The largest XML dictionary file that is read (a full table is far smaller).
inline constexpr size_t kMaxXmlDictionaryBytes = 256u * 1024 * 1024;

}  // namespace bayes
