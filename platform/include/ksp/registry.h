// The registry: hives of typed values under keys, kept in SQLite databases.
//
// Hives: HKEY_LOCAL_MACHINE (file named by KESTRUM_REGISTRY, default
// /var/lib/kestrum/registry.db) and HKEY_CURRENT_USER (file named by
// KESTRUM_USER_REGISTRY, default $HOME/.kestrum/registry.db). The user's hive
// is created by the user's first write (mode 0600, its folder too); until then
// a read finds nothing (2). The machine hive is created only by CreateHive
// (the installer's and the registry editor's writes; mode 0660): once there it
// is the configuration, and no other write makes it anew. Nothing at its name
// (deleted, or a folder not mounted) is a configuration that cannot be read
// (3), never an empty one. A new hive is made whole under a temporary name and
// linked into place. A file at a hive's name that is not a hive (another
// program's database, a file of no bytes or cut short of a whole page, a
// damaged file, a link that leads nowhere, anything but a regular file after
// links: a folder, a FIFO, a socket, a device) is unusable (1009), left as it
// is; nothing is opened before the name is known to be a regular file, and no
// open can block. A full disk is 112, an I/O error 1117, a hive that may not be
// read 5. A hive that cannot be used or read (3, 5, 112, 1009, ...) is
// reported to the event log once per process
// and hive file, as an error event naming the hive, its file and the status. Names and data are
// bytes in Windows-1252, the system's ANSI code page. Key and value names compare with the
// Windows-1252 case fold (every letter, as Windows compares them) and keep the case they were
// created with. Values keep their type and their raw bytes. A write is visible to
// every process at once.
//
// Views: the product's configuration lives in the view that 32-bit processes see.
// In HKLM, a caller of the 32-bit flavour that names "SOFTWARE\X" reaches
// "SOFTWARE\Wow6432Node\X" (a path already naming Wow6432Node is not redirected
// again); kWow64_64Key makes it reach the literal path instead. A caller of the
// 64-bit flavour reaches the literal path; kWow64_32Key redirects it. HKCU is
// never redirected.
//
// Results are Windows status numbers (0 success, 2 missing key or value, 5 access
// denied, 6 an invalid Key, 87 a name too long or holding a NUL, 112 a full
// disk, 234 buffer too small, 259 no more items, 1009 hive damaged or not a
// hive, 1117 an I/O error, 1018 the opened key has been
// deleted since, 1460 the hive stayed locked by other writers); the calling
// thread's last error is set to the same number on failure.
//
// Limits: key names up to 255 characters, 512 levels, value names up to 16383
// characters, values up to 16 MiB.
//
// Reads of an unchanged hive are served from a per-thread cache that every
// committed write invalidates in all processes, whatever program made it and
// through whatever path to the hive file (the check is the header of SQLite's
// shared WAL index, "<hive>-shm"), so settings may be read on hot paths. A hive
// file must not be replaced by copying or renaming another file over it while
// processes use it (SQLite's own rule); restore a backup through SQLite (the
// sqlite3 shell's ".restore") or by importing a .reg file. A hive deleted with
// its "-wal" and "-shm" files under a running process (and perhaps made anew) is
// noticed by the file's identity: at once by writes and enumerations, within a
// second by a thread that goes on reading; the process then uses the file the
// name leads to now.
// Thread safety: every function may be called from any thread at any time,
// including from a module's attach entry.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp::reg {

enum class Hive { kLocalMachine, kCurrentUser };
enum class Flavour { k64, k32 };

inline constexpr uint32_t kWow64_64Key = 0x0100;
inline constexpr uint32_t kWow64_32Key = 0x0200;

inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t kSz = 1;
inline constexpr uint32_t kExpandSz = 2;
inline constexpr uint32_t kBinary = 3;
inline constexpr uint32_t kDword = 4;
inline constexpr uint32_t kMultiSz = 7;
inline constexpr uint32_t kQword = 11;

// The path a caller of the given flavour and view flags reaches in the hive:
// separators as given ("\"), the Wow6432Node redirection applied for HKLM.
std::string ResolveViewPath(Hive hive, std::string_view path, Flavour flavour, uint32_t viewFlags);

// An open key: a hive and a resolved path. Cheap to copy (copies share the
// path); holds no resources beyond it. A default-constructed key is invalid.
class Key {
 public:
  Key() = default;

  // Opens an existing key. An invalid key (last error 2) when it does not exist.
  static Key Open(Hive hive, std::string_view path, Flavour flavour, uint32_t viewFlags = 0);
  // Opens a key, creating it and its missing parents. *created tells which.
  static Key Create(Hive hive, std::string_view path, Flavour flavour, uint32_t viewFlags = 0,
                    bool* created = nullptr);

  bool valid() const { return valid_; }
  explicit operator bool() const { return valid_; }
  Hive hive() const { return hive_; }
  const std::string& path() const;

  // Reads a value. On entry *size is the capacity of data; on success *size is the
  // stored byte count and the bytes are in data. data may be null to ask the size
  // only. A value larger than *size fails with 234 and sets *size to the needed
  // count. type may be null. The empty name is the key's default value.
  uint32_t Query(std::string_view name, uint32_t* type, void* data, uint32_t* size) const;
  // Convenience readers: false when missing; GetString cuts at the first NUL.
  bool GetString(std::string_view name, std::string* out) const;
  bool GetDword(std::string_view name, uint32_t* out) const;

  // Writes a value (creating or replacing it) with its type and raw bytes.
  uint32_t Set(std::string_view name, uint32_t type, const void* data, uint32_t size) const;
  uint32_t SetString(std::string_view name, std::string_view text) const;  // REG_SZ, NUL counted
  uint32_t SetDword(std::string_view name, uint32_t value) const;          // 4 bytes little-endian

  uint32_t DeleteValue(std::string_view name) const;

  // Subkeys enumerate in case-insensitive name order, values in the order they
  // were created (a value that is set again keeps its place); 259 past the end.
  uint32_t EnumKey(uint32_t index, std::string* name) const;
  uint32_t EnumValue(uint32_t index, std::string* name, uint32_t* type,
                     std::vector<uint8_t>* data) const;
  // Every subkey's name, in EnumKey's order: 0, or the failure's status with
  // *names empty. The short form gives an empty list on failure (last error
  // set), so it cannot tell a failure from a key without subkeys.
  uint32_t SubKeys(std::vector<std::string>* names) const;
  std::vector<std::string> SubKeys() const;

 private:
  Hive hive_ = Hive::kLocalMachine;
  std::shared_ptr<const std::string> path_;  // null in an invalid key
  bool valid_ = false;
  // Where the opening thread's read cache keeps this key, while that cache
  // holds the same content; used only on that thread.
  uint64_t cacheInstance_ = 0;
  const void* cacheEntry_ = nullptr;
};

// Deletes a key. Without recursive, a key that has subkeys is refused (5).
uint32_t DeleteKey(Hive hive, std::string_view path, Flavour flavour, uint32_t viewFlags,
                   bool recursive);

// Marks a key (and what lies below it) as refusing writes with 5, as an access
// list would; lets tests produce access-denied failures while running as root.
uint32_t SetWriteProtected(Hive hive, std::string_view resolvedPath, bool protect);

// One change of a batch for ApplyChanges. Paths are resolved ones (as
// ResolveViewPath gives them); name is the value name ("" the default value).
struct Change {
  enum class Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue };
  Kind kind = Kind::kCreateKey;
  std::string path;
  std::string name;
  uint32_t type = kNone;
  std::vector<uint8_t> data;
};

// Applies the changes in order as one transaction of the hive: all of them or,
// on the first failure, none (the hive is left as it was and the failure's
// status returned). Setting a value creates its key and missing parents;
// deleting a key deletes it with everything below it; deleting a key or value
// that does not exist is no error. Used to import settings files atomically.
uint32_t ApplyChanges(Hive hive, const std::vector<Change>& changes);

// Checks the hive's file with SQLite's quick check (every page and record
// readable and well formed): 0, 1009 when the hive is damaged, or the failure
// to read it. A hive that does not exist is 2.
uint32_t CheckHive(Hive hive);

// Makes the hive's file when it does not exist (the installer's and the
// registry editor's first write): 0 when the hive is there now, else the
// failure (1009 for a file at its name that is not a hive, a link that leads
// nowhere included).
uint32_t CreateHive(Hive hive);

// The file that holds the hive, as the environment names it now ("" when no
// home folder can be found for HKEY_CURRENT_USER).
std::string HiveFilePath(Hive hive);

}  // namespace ksp::reg

#pragma GCC visibility pop
