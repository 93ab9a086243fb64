// Deletes a removed domain's DKIM key files and their list, using only names
// that stay inside the configuration directory, written in the system's code
// page (Windows-1252) as the domain's own name is.
#include "dkim.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "ks/module.h"
#include "ksfrontend/frontend.h"
#include "ksp/files.h"
#include "kstext/ansi_text.h"
#include "xml_file.h"

namespace smtpprov {

SMTPDomainRecord DomainNameProbe(std::string_view name) {
  SMTPDomainRecord probe{};
  // The whole field, as a record may fill it without a terminating NUL.
  std::memcpy(probe.DomainName, name.data(), std::min(name.size(), sizeof probe.DomainName));
  probe.Status = probe.RedirectionStatus = probe.RetainMode = probe.PollForMessages = -1;
  probe.PollInterval = probe.AliasMode = -1;
  return probe;
}

void RemoveDkimFiles(const char* domain) {
  if (!domain || !ks::IsSafePathComponent(domain)) return;
  char dir[260];
  if (!GetConfigurationDirectory(dir, sizeof dir) || !ks::frontend::IsAbsoluteRoot(dir)) return;
  const std::string list = std::string(dir) + "\\DKIM-" + domain + ".SYS";

  XMLFile* handle = nullptr;
  XMLFile_Create(&handle);
  std::unique_ptr<XMLFile, int (*)(XMLFile*)> owner(handle, XMLFile_Free);
  const int opened = XMLFile_Open(list.c_str(), &handle);
  // A list beyond this module's own limits (too large, nested too deeply, not
  // read to its end) may name keys all the same: it stays, so they stay
  // findable, rather than going as if it named none.
  if (opened == 1 && handle->load == XmlLoad::kBeyondLimits) {
    XMLFile_Close(handle);
    return;
  }
  if (opened == 1) {
    for (int more = XMLFile_MoveFirst(handle); more == 1; more = XMLFile_MoveNext(handle)) {
      std::unique_ptr<char[]> selector;
      int length = 0;
      if (XMLFile_GetValue("SELECTORNAME", &selector, &length, 0, handle) != 1) continue;
      // The list's text is UTF-8; file names are in the system's code page.
      // A selector it cannot write names no key file of ours.
      std::string name;
      if (!kstext::Utf8ToAnsi(selector.get(), &name) || !ks::IsSafePathComponent(name)) continue;
      ksp::fs::DeleteFile(std::string(dir) + "\\DKIM\\" + name + "-" + domain + ".key");
    }
  }
  XMLFile_Close(handle);
  owner.reset();
  ksp::fs::DeleteFile(list);
}

}  // namespace smtpprov
