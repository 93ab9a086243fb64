// The IIS metabase stand-in: web-server objects read from a small XML file in
// the shape of the server's own XML metabase, so the probes can be answered on a
// machine without IIS (where the file is absent and every bind fails).
//
// Objects are elements, at any depth, whose "Location" attribute names them
// ("/LM/W3SVC", "/LM/W3SVC/Filters"); their other attributes are string
// properties. A property of another type is a child element
// <Property Name="..." Type="DWORD">value</Property>.
// The file is named by KESTRUM_IIS_METABASE (default
// /var/lib/kestrum/iis/metabase.xml); it is read whole (at most 1 MiB), without a
// DTD and without entities other than XML's own. Only a regular file is read: a
// FIFO or device at the path counts as no metabase, without waiting on it.
// Thread safety: no shared state.
#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace setupaid {

class Metabase {
 public:
  Metabase();
  ~Metabase();
  Metabase(const Metabase&) = delete;
  Metabase& operator=(const Metabase&) = delete;

  // Parses a metabase text; false when it is not well-formed or too large.
  bool Parse(std::string_view text);
  // Reads the configured file; false when it is missing, unreadable or malformed.
  bool Load();

  enum class Property { kString, kNotString, kMissing };
  // Binds an ADSI path "IIS://localhost/..." (host and location compared without
  // case) and reads one property of the object. kMissing also when the object
  // does not exist.
  Property Read(std::string_view adsPath, std::string_view name, std::string* value) const;
  // true when the ADSI path names an object of the metabase.
  bool Bind(std::string_view adsPath) const;

 private:
  struct Doc;
  std::unique_ptr<Doc> doc_;
};

}  // namespace setupaid
