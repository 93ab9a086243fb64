// Private working folders held open by descriptor, made and filled by name.
// (folder.h lists and deletes existing folders; this is for folders the caller
// creates for untrusted content.)
//
// For folders that hold untrusted content (decoded attachments) and whose
// contents are later deleted wholesale: every entry is reached relative to the
// folder's descriptor and never through a symbolic link (O_NOFOLLOW), so a link
// planted in a shared parent folder can redirect neither writes nor deletes.
// New folders are created mode 0700, new files mode 0600, both exclusively.
// Entry names are single components: "/", "\", "." and ".." give error 123.
//
// Every failing call sets the last error (2, 3, 5, 80, 123, 145, 183, ...).
// System calls pass the fault seam of fault.h (mkdir, open, unlink, rmdir,
// opendir). Thread safety: a PrivateFolder may be used from several threads at once.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ksp/files.h"

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp::fs {

class PrivateFolder {
 public:
  PrivateFolder() = default;
  ~PrivateFolder();
  PrivateFolder(PrivateFolder&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  PrivateFolder& operator=(PrivateFolder&& o) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // The native path the folder was opened as (for callers that hand paths on).
  const std::string& path() const { return path_; }

  // Creates the subfolder name (mode 0700) or opens it when it exists; an
  // existing entry that is a link or not a folder gives 5. *created tells which.
  PrivateFolder MakeSubfolder(std::string_view name, bool* created = nullptr) const;
  // Creates a new file (mode 0600). With replace, an existing file of that name
  // is deleted first; without it, an existing entry gives 80.
  File CreateNewFile(std::string_view name, bool replace) const;
  // Opens an existing file for reading; a link gives 5 (never followed).
  File OpenFile(std::string_view name) const;
  bool Exists(std::string_view name) const;
  // Deletes a file (a folder gives 5).
  bool DeleteFile(std::string_view name) const;
  // Removes an empty subfolder (145 when not empty).
  bool RemoveSubfolder(std::string_view name) const;
  // The names of every entry but "." and "..", in no particular order.
  bool List(std::vector<std::string>* names) const;

 private:
  friend PrivateFolder OpenPrivateFolder(std::string_view path, bool create);
  friend PrivateFolder CreateTempFolder(std::string_view prefix);
  PrivateFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Opens the folder at a Windows path (resolved as files.h does; links in the
// path are followed, it is the administrator's choice). With create, a missing
// last component is created with mode 0700 (one level only: a missing parent
// gives 3).
PrivateFolder OpenPrivateFolder(std::string_view path, bool create);

// Creates a new folder mode 0700 under the system's temporary folder ($TMPDIR
// or /tmp), named prefix followed by random characters.
PrivateFolder CreateTempFolder(std::string_view prefix);

}  // namespace ksp::fs

#pragma GCC visibility pop
