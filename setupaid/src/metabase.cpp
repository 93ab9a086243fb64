// The metabase stand-in: loads the XML file named by KESTRUM_IIS_METABASE and
// binds "IIS://localhost/..." paths to the elements whose Location names them.
#include "setupaid/metabase.h"

#include <pugixml.hpp>

#include <cstdlib>

#include "ks/case_fold.h"
#include "ksp/files.h"

namespace setupaid {
namespace {

constexpr size_t kMaxMetabaseBytes = 1 << 20;
constexpr char kDefaultPath[] = "/var/lib/kestrum/iis/metabase.xml";
constexpr char kAdsPrefix[] = "IIS://";

// "IIS://localhost/W3SVC/Filters" -> "/LM/W3SVC/Filters"; false for another host
// or another provider.
bool LocationOf(std::string_view adsPath, std::string* location) {
  constexpr size_t n = sizeof kAdsPrefix - 1;
  if (!ks::AsciiStartsWithNoCase(adsPath, kAdsPrefix)) return false;
  adsPath.remove_prefix(n);
  size_t slash = adsPath.find('/');
  std::string_view host = adsPath.substr(0, slash);
  if (!ks::AsciiEqualNoCase(host, "localhost")) return false;
  location->assign("/LM");
  if (slash != std::string_view::npos) location->append(adsPath.substr(slash));
  while (location->size() > 3 && location->back() == '/') location->pop_back();
  return true;
}

}  // namespace

struct Metabase::Doc {
  pugi::xml_document xml;
  bool loaded = false;

  // Returns the first element in document order whose Location equals the converted path, ignoring
  // case; an unloaded document or a path for another host or provider gives an empty node.
  pugi::xml_node Find(std::string_view adsPath) const {
    std::string location;
    if (!loaded || !LocationOf(adsPath, &location)) return {};
    // A walk without recursion, so deep nesting costs no stack.
    pugi::xml_node node = xml.first_child();
    while (node) {
      if (node.type() == pugi::node_element) {
        pugi::xml_attribute loc = node.attribute("Location");
        if (loc && ks::AsciiEqualNoCase(loc.value(), location)) return node;
      }
      // Descend first; with no child, climb to the nearest ancestor that has a next sibling, and
      // climbing past the document's root leaves a null node that ends the walk.
      if (node.first_child()) {
        node = node.first_child();
        continue;
      }
      while (node && !node.next_sibling()) node = node.parent();
      if (node) node = node.next_sibling();
    }
    return {};
  }
};

Metabase::Metabase() : doc_(std::make_unique<Doc>()) {}
Metabase::~Metabase() = default;

// The old document is dropped before any check, so a rejected or failed parse leaves nothing bound
// and Bind and Read find nothing.
bool Metabase::Parse(std::string_view text) {
  doc_->loaded = false;
  doc_->xml.reset();
  if (text.size() > kMaxMetabaseBytes) return false;
  pugi::xml_parse_result r =
      doc_->xml.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  doc_->loaded = static_cast<bool>(r);
  return doc_->loaded;
}

bool Metabase::Load() {
  const char* env = std::getenv("KESTRUM_IIS_METABASE");
  // An empty variable counts as unset and falls back to the default path.
  const char* path = (env && *env) ? env : kDefaultPath;
  ksp::fs::File file = ksp::fs::OpenRegularFileForRead(path);
  if (!file) return false;
  std::string text;
  char buf[16384];
  for (;;) {
    long n = file.Read(buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so reading stops once the text passes the cap instead of buffering
    // the whole file.
    if (text.size() > kMaxMetabaseBytes) return false;
  }
  return Parse(text);
}

bool Metabase::Bind(std::string_view adsPath) const {
  return static_cast<bool>(doc_->Find(adsPath));
}

Metabase::Property Metabase::Read(std::string_view adsPath, std::string_view name,
                                  std::string* value) const {
  pugi::xml_node node = doc_->Find(adsPath);
  if (!node) return Property::kMissing;
  // Attributes win over Property children; Location is never returned as a property, and value is
  // written only when the result is kString.
  for (pugi::xml_attribute a : node.attributes()) {
    if (ks::AsciiEqualNoCase(a.name(), name) && !ks::AsciiEqualNoCase(a.name(), "Location")) {
      value->assign(a.value());
      return Property::kString;
    }
  }
  for (pugi::xml_node p : node.children("Property")) {
    if (!ks::AsciiEqualNoCase(p.attribute("Name").value(), name)) continue;
    std::string_view type = p.attribute("Type").value();
    // A Property with no Type, or with "String" in any case, is read as text; any other Type gives
    // kNotString even if a later child has the same Name.
    if (!type.empty() && !ks::AsciiEqualNoCase(type, "String")) return Property::kNotString;
    value->assign(p.text().get());
    return Property::kString;
  }
  return Property::kMissing;
}

}  // namespace setupaid
