// The directory entry and property API: one entry at a time, per thread, read
// and changed through named properties, kept in step between the provider's
// directory table and the entry's sink (and, in alternate sink mode, the sink
// "LDAP").
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "dirprov_internal.h"
#include "ks/bounded.h"
#include "ks/case_fold.h"
#include "ksfrontend/frontend.h"
#include "ksfrontend/frontend_remote.h"
#include "ks/module.h"
#include "ks/reads_as_any.h"
#include "ks/text.h"
#include "ks/win.h"

namespace dirprov {
namespace {

using ks::frontend::FieldString;

// Property names are matched without regard to ASCII case.
bool Is(const char* name, const char* builtin) { return ks::AsciiEqualNoCase(name, builtin); }

template <size_t N>
void Set(char (&field)[N], const std::string& value) {
  CopyBounded(field, value.c_str(), N);
}

// The entry text has no escaping: a "<" in a value could open or close another
// element there and change what the sinks read from it, and a name becomes
// the element's tag. So a value must hold no "<", and a name must be a plain
// XML name: ASCII letters, digits, "_", "-" and ".", not empty and not
// starting with a digit, "-" or "." (a blank would let an XML reader take
// "<POSTOFFICE >" for the element POSTOFFICE).
bool IsTextValue(std::string_view value) { return value.find('<') == std::string_view::npos; }
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsTextName(std::string_view name) {
  if (name.empty() || !(IsAsciiLetter(name[0]) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  });
}

std::string Element(const std::string& name, const std::string& value) {
  return "<" + name + ">" + value + "</" + name + ">";
}

// An element with a value from a record: false (nothing appended) when the
// value cannot be carried in the entry text.
bool AppendElement(std::string* text, const std::string& name, const std::string& value) {
  if (!IsTextValue(value)) return false;
  *text += Element(name, value);
  return true;
}

// "[SMTP:" + address + "]" as the record calls wrap it: an address starting
// with "[", or one too long to be wrapped within the field, is left as it is.
std::string Wrapped(const std::string& address) {
  if (!address.empty() && address[0] == '[') return address;
  if (address.size() > kMaxWrappableAddress) return address;
  return "[SMTP:" + address + "]";
}

// The value of a pending property of exactly that name, or null.
const std::string* Pending(const DirectoryThreadState& state, const char* name) {
  auto it = state.pendingProperties.find(name);
  return it == state.pendingProperties.end() ? nullptr : &it->second;
}
std::string PendingOr(const DirectoryThreadState& state, const char* name, std::string fallback) {
  const std::string* value = Pending(state, name);
  return value ? *value : fallback;
}

std::string PendingText(const DirectoryThreadState& state) {
  std::string text;
  for (const auto& [name, value] : state.pendingProperties) text += Element(name, value);
  return text;
}

void SetCurrentRecordProperty(DirectoryThreadState* state, const char* name, const char* value) {
  if (!value) return;
  DirectoryRecord& c = state->current;
  if (Is(name, "POSTOFFICE"))
    Set(c.Account, value);
  else if (Is(name, "DIRECTORYID"))
    Set(c.DirectoryEntryID, value);
  else if (Is(name, "DLID"))
    Set(c.DirectoryLocatorID, value);
  else if (Is(name, "DISPLAYNAME"))
    Set(c.DisplayName, value);
  else if (Is(name, "EMAIL"))
    Set(c.MailAddress, Wrapped(value));
  else
    c.EntryType = 0;
}

int SetPendingProperty(DirectoryThreadState* state, const char* name, const char* value) {
  if (!value) return 0;
  state->entryOpen = 0;
  state->pendingProperties[name] = value;
  return 1;
}

int SetEntryProperty(DirectoryThreadState* state, const char* name, const char* value) {
  if (Is(name, "PROTOCOL")) {
    if (value) CopyBounded(state->protocol, value, sizeof state->protocol);
    return 1;
  }
  SetCurrentRecordProperty(state, name, value);
  return SetPendingProperty(state, name, value);
}

void ClearPendingProperties(DirectoryThreadState* state) {
  state->pendingProperties.clear();
  state->entryOpen = 0;
}

// The record a creation adds, from the pending properties themselves (the
// entry text is the sinks' format, never read back): the exact-case
// "POSTOFFICE", "EMAIL" and "DISPLAYNAME", and "DLID" when one is pending, else
// the sink's locator; id is the entry's DIRECTORYID.
void NewEntryRecord(const DirectoryThreadState& state, const std::string& id,
                    const std::string& locator, DirectoryRecord* record) {
  ClearDirectoryRecord(record);
  Set(record->DirectoryEntryID, id);
  Set(record->Account, PendingOr(state, "POSTOFFICE", ""));
  Set(record->MailAddress, Wrapped(PendingOr(state, "EMAIL", "")));
  Set(record->DisplayName, PendingOr(state, "DISPLAYNAME", ""));
  Set(record->DirectoryLocatorID, PendingOr(state, "DLID", locator));
  record->EntryType = 0;
}

// The entry text of a record: false when one of its fields cannot be carried.
bool BuildEntryText(const DirectoryRecord& r, std::string* text) {
  text->clear();
  return AppendElement(text, "POSTOFFICE", FieldString(r.Account)) &&
         AppendElement(text, "DIRECTORYID", FieldString(r.DirectoryEntryID)) &&
         AppendElement(text, "DISPLAYNAME", FieldString(r.DisplayName)) &&
         AppendElement(text, "EMAIL", FieldString(r.MailAddress));
}

// 2 with a value from the sink's allocator, -1 when none could be allocated, 0
// when name is not a built-in property.
int GetBuiltinProperty(DirectoryThreadState* state, const char* name, char** value, int* length) {
  const DirectoryRecord& c = state->current;
  const std::string mail = FieldString(c.MailAddress);
  std::string text;
  int size = -1;
  if (Is(name, "POSTOFFICE")) {
    text = FieldString(c.Account);
  } else if (Is(name, "DIRECTORYID") || Is(name, "KS_ITEM_ID")) {
    text = FieldString(c.DirectoryEntryID);
  } else if (Is(name, "DLID")) {
    text = FieldString(c.DirectoryLocatorID);
  } else if (Is(name, "DISPLAYNAME")) {
    text = FieldString(c.DisplayName);
  } else if ((Is(name, "EMAIL") || Is(name, "PR_BNP_Email1Address") ||
              Is(name, "PR_EMAIL_ADDRESS")) &&
             !mail.empty()) {
    size_t colon = mail.find(':');
    if (colon != std::string::npos) {
      size_t bracket = mail.find(']', colon + 1);
      text = mail.substr(colon + 1,
                         bracket == std::string::npos ? std::string::npos : bracket - colon - 1);
    }
  } else if (Is(name, "PR_ADDRTYPE")) {
    if (!mail.empty() && mail[0] == '[') {
      size_t colon = mail.find(':');
      text = colon == std::string::npos ? std::string() : mail.substr(1, colon - 1);
      // The length given out is that of the whole address: the buffer is
      // made that long, so a caller copying `length` bytes stays inside it.
      size = static_cast<int>(mail.size() + 1);
    } else {
      text = "SMTP";
    }
  } else {
    return 0;
  }
  SinkRecord* sink = LoadedSink(GetCurrentSinkName());
  if (!sink || !sink->Memory_Allocate) return -1;
  const int textSize = static_cast<int>(text.size() + 1);
  const int bufferSize = std::max(size, textSize);
  auto* out = static_cast<char*>(sink->Memory_Allocate(bufferSize));
  if (!out) return -1;
  std::memset(out, 0, static_cast<size_t>(bufferSize));
  std::memcpy(out, text.data(), text.size());
  if (!value) {  // nowhere to give it: back to the sink at once
    if (sink->DirectoryEntry_FreeProperty) sink->DirectoryEntry_FreeProperty(out);
  } else {
    RememberValue(out, sink);
    *value = out;
  }
  if (length) *length = size >= 0 ? size : textSize;
  return 2;
}

// Makes sure the thread's entry is open in its sink: 0 when it cannot be.
int EnsureOpen(DirectoryThreadState* state, const char* locator) {
  if (state->entryOpen) return 1;
  if (OpenEntry(locator, "") == 0) return 0;
  state->entryOpen = 1;
  return 1;
}

// A sink entry to be removed: one a creation made whose row was then not added
// (so that no entry is left that the caller was told does not exist), or the
// entry of a row a deletion removed.
struct MadeEntry {
  SinkRecord* sink = nullptr;
  std::string locator, text;
  // Whether the sink deleted it (true when there is nothing to delete).
  bool Remove() const {
    if (!sink || !sink->Directory_DeleteEntry || locator.empty()) return true;
    return sink->Directory_DeleteEntry(locator.c_str(), text.c_str()) != 0;
  }
};

std::string LocatorText(const char (&locator)[kLocatorSize]) {
  return std::string(locator, strnlen(locator, kLocatorSize));
}

// In alternate sink mode, creates the entry in the sink "LDAP" too, recording
// the entry made there in *made: false when the sink refused the creation or
// the commit (a sink that is not loadable is skipped: true).
bool CopyToLdap(const std::string& text, bool withProperties, DirectoryThreadState* state,
                MadeEntry* made) {
  *made = {};
  SinkRecord* ldap = FindSink("LDAP");
  if (!LoadSinkLibrary(ldap)) return true;
  char loc[kLocatorSize] = {};
  if (ldap->Generate_DirectoryLocatorID) ldap->Generate_DirectoryLocatorID(loc, text.c_str());
  if (ldap->Directory_CreateEntry) {
    if (ldap->Directory_CreateEntry(loc, text.c_str()) == 0) return false;
    *made = {ldap, LocatorText(loc), text};
  }
  if (!withProperties) return true;
  if (ldap->DirectoryEntry_SetProperty)
    for (const auto& [name, value] : state->pendingProperties)
      ldap->DirectoryEntry_SetProperty(loc, name.c_str(), value.c_str());
  return !ldap->DirectoryEntry_Commit || ldap->DirectoryEntry_Commit() != 0;
}

// Whether the table holds a row matching probe (any entry type), as far as
// its answer tells: a lookup that failed or whose answer was lost is no answer.
enum class RowState { kAbsent, kPresent, kUnknown };
RowState LookUpRow(DirectoryRecord probe) {
  probe.EntryType = -1;
  const int found = DirectoryGet(&probe);
  if (found == 1) return RowState::kPresent;
  if (found == 0 && !ks::frontend::LastForwardOutcomeUnknown()) return RowState::kAbsent;
  return RowState::kUnknown;
}

// A probe for the row of an entry: its id, postoffice and locator.
DirectoryRecord EntryProbe(const DirectoryRecord& record) {
  DirectoryRecord probe;
  ClearDirectoryRecord(&probe);
  std::memcpy(probe.DirectoryEntryID, record.DirectoryEntryID, sizeof probe.DirectoryEntryID);
  std::memcpy(probe.Account, record.Account, sizeof probe.Account);
  std::memcpy(probe.DirectoryLocatorID, record.DirectoryLocatorID, sizeof probe.DirectoryLocatorID);
  return probe;
}

// A probe for any row that names the record's sink entry: its locator alone.
DirectoryRecord LocatorProbe(const DirectoryRecord& record) {
  DirectoryRecord probe;
  ClearDirectoryRecord(&probe);
  std::memcpy(probe.DirectoryLocatorID, record.DirectoryLocatorID, sizeof probe.DirectoryLocatorID);
  return probe;
}

// The probe that removes one found row: its id and postoffice, and its
// locator when that is whole (any entry type).
DirectoryRecord RowProbe(const DirectoryRecord& row) {
  DirectoryRecord probe;
  ClearDirectoryRecord(&probe);
  std::memcpy(probe.DirectoryEntryID, row.DirectoryEntryID, sizeof probe.DirectoryEntryID);
  std::memcpy(probe.Account, row.Account, sizeof probe.Account);
  if (LocatorFits(row.DirectoryLocatorID))
    std::memcpy(probe.DirectoryLocatorID, row.DirectoryLocatorID, sizeof probe.DirectoryLocatorID);
  probe.EntryType = -1;
  return probe;
}

// Whether a record text names one entry as a criterion: not one that some
// provider reads as any value.
template <size_t N>
bool NamesAnEntry(const char (&field)[N]) {
  return !ks::MayReadAsAny(std::string_view(field, strnlen(field, N)));
}

// Whether a found row's text is the one a filter named (a filter text that
// names nothing matches any): equal as the store compares texts, without
// regard to case or trailing blanks.
template <size_t N>
bool SameStoredText(const char (&stored)[N], const char (&named)[N]) {
  if (!NamesAnEntry(named)) return true;
  auto trimmed = [](const char(&field)[N]) {
    std::string_view text(field, strnlen(field, N));
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
  };
  return ks::AsciiEqualNoCase(trimmed(stored), trimmed(named));
}

// What became of the row a creation tried to add when DirectoryAdd gave no
// success. A local provider's answer, or a remote call that was refused before
// anything was sent, is known. A remote call whose reply was lost or garbled
// may have added the row all the same: the table is asked, by the entry's id,
// postoffice and locator, and only its answer counts.
RowState RowAfterFailedAdd(const DirectoryRecord& record) {
  if (!ks::frontend::LastForwardOutcomeUnknown()) return RowState::kAbsent;
  return LookUpRow(EntryProbe(record));
}

}  // namespace
}  // namespace dirprov

using namespace dirprov;

KS_EXPORT int Directory_CreateEntry() {
  KS_EXPORT_BODY(0, {
    DirectoryThreadState* state = ThreadState();
    if (!state) return 0;
    std::string text = PendingText(*state);
    for (const auto& [name, value] : state->pendingProperties)
      if (Is(name.c_str(), "POSTOFFICE")) Set(state->filter.Account, value);
    std::string id = PendingOr(*state, "DIRECTORYID", "");
    if (id.size() > 1023) id.resize(1023);
    if (id.empty()) {
      for (const char* tag : {"<DIRECTORYID>", "</DIRECTORYID>"}) {
        size_t at = text.find(tag);
        if (at != std::string::npos) text.erase(at, std::strlen(tag));
      }
      char unique[64];
      GenerateUniqueFileName(unique, sizeof unique);
      id = unique;
      text += Element("DIRECTORYID", id);
    }
    state->locator[0] = '\0';
    const std::string sinkName = GetCurrentSinkName();
    char loc[kLocatorSize] = {};
    MadeEntry made;
    if (SinkRecord* sink = LoadedSink(sinkName.c_str()); sink && sink->Directory_CreateEntry) {
      // A sink that could not create the entry gets no row that would name it.
      if (sink->Directory_CreateEntry(loc, text.c_str()) == 0) return 0;
      made = {sink, LocatorText(loc), text};
    }
    DirectoryRecord record;
    NewEntryRecord(*state, id, made.locator, &record);
    if (!record.Account[0]) {
      made.Remove();
      return 0;
    }
    MadeEntry copy;
    if (IsAlternateSinkMode(state->filter.Account) && !Is(sinkName.c_str(), "LDAP") &&
        AppendElement(&text, "DLID", made.locator) && !CopyToLdap(text, false, state, &copy)) {
      made.Remove();
      return 0;
    }
    const int added = DirectoryAdd(&record);
    if (added > 0) return added;
    // The sink entries go only with a row known to be absent; a row that may
    // exist keeps the entries its locator names.
    switch (RowAfterFailedAdd(record)) {
      case RowState::kAbsent:
        made.Remove();
        copy.Remove();
        return added;
      case RowState::kPresent:  // the reply was lost, the row was added
        return record.DirectoryLocatorID[0] ? 1 : 0;
      case RowState::kUnknown:
        return 0;
    }
    return 0;
  })
}

KS_EXPORT int Directory_DeleteEntry() {
  KS_EXPORT_BODY(0, {
    DirectoryThreadState* state = ThreadState();
    if (!state) return 0;
    // The call deletes one entry, the one the filter names by its id or its
    // locator. A filter that names none (those texts empty, "(Nil)" or blank,
    // which a provider reads as any value) would remove every row the rest of
    // it matches, all of a postoffice's after a creation: it deletes nothing.
    if (!NamesAnEntry(state->filter.DirectoryEntryID) &&
        !NamesAnEntry(state->filter.DirectoryLocatorID))
      return 0;
    // The row comes first: every step addresses that row's entry, never the
    // one the thread last found, opened or read. Without an answer nothing is
    // removed.
    DirectoryRecord row = state->filter;
    const int found = DirectoryGet(&row);
    if (found != 1) return 0;
    // The row must be the one named, literally: a provider that read the id or
    // locator as a pattern ("*", "%") found some other entry.
    if (!SameStoredText(row.DirectoryEntryID, state->filter.DirectoryEntryID) ||
        !SameStoredText(row.DirectoryLocatorID, state->filter.DirectoryLocatorID))
      return 0;
    // The row is removed by its own id (unique in the table) and locator, not
    // by the filter, so a filter matching more rows still takes only this one.
    DirectoryRecord probe = RowProbe(row);
    if (!NamesAnEntry(probe.DirectoryEntryID) && !NamesAnEntry(probe.DirectoryLocatorID)) return 0;
    std::string text;
    if (!AppendElement(&text, "POSTOFFICE", FieldString(row.Account))) return 0;
    // The thread now addresses the row's sink entry (or none): the sink is
    // chosen by that entry's locator, as every sink call chooses it.
    const bool ownFits = LocatorFits(row.DirectoryLocatorID);
    SetThreadLocator(ownFits ? row.DirectoryLocatorID : "");
    state->entryOpen = 0;
    const std::string sinkName = GetCurrentSinkName();
    // A sink step that cannot be made safely (an entry whose locator does not
    // fit the thread's, a display name the LDAP entry text cannot carry), or
    // that the sink refuses, leaves the sink entry: the row still goes, and the
    // call reports it with 0.
    bool skipped = false;
    MadeEntry own;
    if (row.DirectoryLocatorID[0]) {
      if (!ownFits) {
        skipped = true;
      } else if (SinkRecord* sink = LoadedSink(sinkName.c_str());
                 sink && sink->Directory_DeleteEntry) {
        own = {sink, LocatorText(row.DirectoryLocatorID), text};
      }
    }
    MadeEntry copy;
    if (IsAlternateSinkMode(row.Account) && !Is(sinkName.c_str(), "LDAP")) {
      state->locator[0] = '\0';
      SinkRecord* ldap = FindSink("LDAP");
      if (LoadSinkLibrary(ldap)) {
        std::string ldapText = text;
        if (AppendElement(&ldapText, "PR_DISPLAY_NAME", FieldString(row.DisplayName))) {
          char loc[kLocatorSize] = {};
          if (ldap->Generate_DirectoryLocatorID)
            ldap->Generate_DirectoryLocatorID(loc, ldapText.c_str());
          if (ldap->Directory_DeleteEntry) copy = {ldap, LocatorText(loc), ldapText};
        } else {
          skipped = true;
        }
      }
    }
    // The row goes first, the sink entries after it, and only once no row is
    // known to name them: a removal that was refused, or whose answer was
    // lost while the row may still be there, leaves the entries, and so does
    // another row naming the same sink entry (a row never names an entry that
    // is gone). A question about that without an answer is a skipped step.
    const int removed = DirectoryRemove(&probe);
    if (removed <= 0 && !ks::frontend::LastForwardOutcomeUnknown()) return removed;
    if (!own.locator.empty() || !copy.locator.empty()) {
      const DirectoryRecord named = own.locator.empty() ? probe : LocatorProbe(row);
      switch (LookUpRow(named)) {
        case RowState::kAbsent:
          if (!own.locator.empty() && !own.Remove()) skipped = true;
          if (!copy.locator.empty() && !copy.Remove()) skipped = true;
          // The thread no longer addresses an entry that is gone.
          if (!own.locator.empty() && own.locator == state->locator) state->locator[0] = '\0';
          break;
        case RowState::kPresent:  // the row stayed, or another names the entry
          break;
        case RowState::kUnknown:
          skipped = true;
          break;
      }
    }
    return skipped ? 0 : removed;
  })
}

KS_EXPORT int DirectoryEntry_GetProperty(const char* locator, const char* name, char** value,
                                         int* length) {
  KS_EXPORT_BODY(0, {
    DirectoryThreadState* state = ThreadState();
    if (!state || !name) return 0;
    int r = GetBuiltinProperty(state, name, value, length);
    if (r != 0) return r;
    char sinkName[1024];
    CopyBounded(sinkName, GetCurrentSinkName(), sizeof sinkName);
    GetLocatorScheme(sinkName, state);
    SinkRecord* sink = LoadedSink(sinkName);
    if (!sink || !sink->DirectoryEntry_GetProperty) return 0;
    std::string own;
    if (locator && *locator) {
      if (!EnsureOpen(state, locator)) return 0;
      SetThreadLocator(locator);
      own = locator;
    } else {
      if (!state->locator[0]) return 0;
      own = state->locator;
      if (!EnsureOpen(state, own.c_str())) return 0;
    }
    char* out = nullptr;
    r = sink->DirectoryEntry_GetProperty(own.c_str(), name, &out, length);
    if (r > 0 && out) {
      RememberValue(out, sink);
      if (value)
        *value = out;
      else if (sink->DirectoryEntry_FreeProperty)
        sink->DirectoryEntry_FreeProperty(out);
    }
    return r;
  })
}

KS_EXPORT int DirectoryEntry_SetProperty(const char* locator, const char* name, const char* value) {
  KS_EXPORT_BODY(0, {
    DirectoryThreadState* state = ThreadState();
    if (!state || !name) return 0;
    if (!IsTextName(name) || (value && !IsTextValue(value))) return 0;  // would be markup
    SetEntryProperty(state, name, value);
    const std::string sinkName = GetCurrentSinkName();
    if (locator && *locator) SetThreadLocator(locator);
    SinkRecord* sink = LoadedSink(sinkName.c_str());
    return sink && sink->DirectoryEntry_SetProperty
               ? sink->DirectoryEntry_SetProperty(locator, name, value)
               : 0;
  })
}

KS_EXPORT int Directory_GetFilterProperty() { KS_EXPORT_BODY(0, return 1;) }

KS_EXPORT int Directory_SetFilterProperty(const char* name, const char* value) {
  KS_EXPORT_BODY(0, {
    DirectoryThreadState* state = ThreadState();
    if (!state || !name || !value) return 0;
    DirectoryRecord& f = state->filter;
    f.EntryType = -1;
    if (Is(name, "POSTOFFICE")) {
      Set(f.Account, value);
      return 0;
    }
    if (Is(name, "DIRECTORYID") || Is(name, "KS_ITEM_ID"))
      Set(f.DirectoryEntryID, value);
    else if (Is(name, "DLID"))
      Set(f.DirectoryLocatorID, value);
    else if (Is(name, "DISPLAYNAME"))
      Set(f.DisplayName, value);
    else if (Is(name, "EMAIL"))
      Set(f.MailAddress, value);
    return 1;
  })
}

KS_EXPORT int Directory_ClearFilter() {
  KS_EXPORT_BODY(0, {
    DirectoryThreadState* state = ThreadState();
    if (!state) return 0;
    ClearDirectoryRecord(&state->filter);
    return 1;
  })
}

KS_EXPORT int Directory_FindFirstEntry() {
  KS_EXPORT_BODY(0, {
    DirectoryThreadState* state = ThreadState();
    if (!state) return 0;
    state->current = state->filter;
    ClearPendingProperties(state);
    int r = DirectoryFindFirst(&state->current);
    if (r == 1) {
      state->entryOpen = 0;
      SetThreadLocator(state->current.DirectoryLocatorID);
    }
    return r;
  })
}

KS_EXPORT int Directory_FindNextEntry() {
  KS_EXPORT_BODY(0, {
    DirectoryThreadState* state = ThreadState();
    if (!state) return 0;
    state->current = state->filter;
    int r = DirectoryFindNext(&state->current);
    if (r == 1) {
      SetThreadLocator(state->current.DirectoryLocatorID);
    } else if (state->entryOpen == 1) {
      SinkRecord* sink = FindSink(GetCurrentSinkName());
      if (sink && sink->Directory_FindClose) sink->Directory_FindClose();
    }
    state->entryOpen = 0;
    return r;
  })
}

KS_EXPORT int Directory_FindClose() {
  KS_EXPORT_BODY(0, {
    DirectoryThreadState* state = ThreadState();
    if (!state) return 0;
    state->current = state->filter;
    SinkRecord* sink = LoadedSink(GetCurrentSinkName());
    if (sink && state->entryOpen == 1 && sink->Directory_FindClose) sink->Directory_FindClose();
    return DirectoryFindClose(&state->current);
  })
}

KS_EXPORT int Directory_GetEntry() {
  KS_EXPORT_BODY(0, {
    DirectoryThreadState* state = ThreadState();
    if (!state) return 0;
    ClearPendingProperties(state);
    state->current = state->filter;
    int r = DirectoryGet(&state->current);
    std::string text;
    if (!state->current.DirectoryLocatorID[0] && BuildEntryText(state->current, &text))
      GenerateLocator(state->current.DirectoryLocatorID, text.c_str());
    SetThreadLocator(state->current.DirectoryLocatorID);
    if (state->entryOpen == 0) {
      std::string locator = state->locator;
      if (OpenEntry(locator.c_str(), "") == 0) return 0;
      state->entryOpen = 1;
    }
    return r;
  })
}

KS_EXPORT int DirectoryEntry_Clear() {
  KS_EXPORT_BODY(0, {
    DirectoryThreadState* state = ThreadState();
    if (!state) return 0;
    ClearDirectoryRecord(&state->current);
    ClearPendingProperties(state);
    return 1;
  })
}

KS_EXPORT int DirectoryEntry_Commit() {
  KS_EXPORT_BODY(0, {
    DirectoryThreadState* state = ThreadState();
    if (!state) return 0;
    const std::string sinkName = GetCurrentSinkName();
    // A sink that refuses the commit (or the LDAP copy) makes the call give 0;
    // the row is still edited.
    bool sinkFailed = false;
    if (state->locator[0]) {
      SinkRecord* sink = LoadedSink(sinkName.c_str());
      if (sink && sink->DirectoryEntry_Commit) sinkFailed = sink->DirectoryEntry_Commit() == 0;
    }
    state->filter = state->current;
    for (const auto& [name, value] : state->pendingProperties)
      SetCurrentRecordProperty(state, name.c_str(), value.c_str());
    if (state->locator[0]) {
      Set(state->current.DirectoryLocatorID, state->locator);
      Set(state->filter.DirectoryLocatorID, state->locator);
      state->filter.MailAddress[0] = '\0';
      state->filter.DisplayName[0] = '\0';
      state->filter.EntryType = -1;
    } else {
      state->filter.DirectoryLocatorID[0] = '\0';
    }
    if (IsAlternateSinkMode(state->filter.Account)) {
      state->locator[0] = '\0';
      MadeEntry copy;
      if (!CopyToLdap(PendingText(*state), true, state, &copy)) sinkFailed = true;
    }
    const int edited = DirectoryEdit(&state->filter, &state->current);
    if (edited != 1 || sinkFailed) return sinkFailed ? 0 : edited;
    // An edit whose match named no row is reported as done all the same (a
    // thread whose entry was never read commits against a locator no row
    // has): the row must now hold the entry's id, postoffice and locator.
    return LookUpRow(EntryProbe(state->current)) == RowState::kPresent ? 1 : 0;
  })
}
