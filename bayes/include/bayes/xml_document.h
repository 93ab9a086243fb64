// XML documents for the dictionary files: one parser for every configured
// version, never reading a DTD or resolving an external entity. Thread safety:
// re-entrant; the chosen version is a process-wide value read once.
#pragma once
#include <memory>

namespace pugi {
class xml_document;
}

namespace bayes {

// A new XML document, or null (after the event report and, when message is not
// empty, the message on the console). Every configured version is served by the
// same parser, which never reads a DTD or resolves an external entity.
std::unique_ptr<pugi::xml_document> CreateXmlDocument(const char* message);

}  // namespace bayes
