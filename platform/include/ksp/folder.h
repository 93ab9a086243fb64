// Folders opened for listing and for work on their entries by name, and the
// deletion of a folder tree that never follows a symbolic link.
//
// A Folder holds an open folder descriptor, so the entries it lists, deletes or
// opens are those of that very folder even when a path to it is changed
// meanwhile. Opening a child never follows a symbolic link: a link where a
// folder is expected fails (last error 5 / 3 as the system reports it).
// Every call passes the fault seam of fault.h: "opendir" for opening, "unlink"
// and "rmdir" for deleting, "chmod" for mode changes, "stat" for entry kinds.
// Failures return false with the last error set. Thread safety: a Folder is
// used by one thread at a time; the free functions by any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp::fs {

struct FolderEntry {
  std::string name;
  bool folder = false;  // a real folder, not a link to one
};

class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& o) noexcept;
  Folder& operator=(Folder&& o) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Opens a folder by a native path (symbolic links in it followed).
  bool OpenNative(const std::string& native);
  // Opens the folder name inside parent without following a link.
  bool OpenChild(const Folder& parent, std::string_view name);
  bool valid() const { return fd_ >= 0; }

  // The next entry ("." and ".." skipped). False at the end (last error 18)
  // or on failure (another last error).
  bool Next(FolderEntry* out);
  // Gives the owner read, write and search rights on the folder when it lacks
  // one of them (the read-only attribute cleared).
  bool MakeOwnerWritable();
  // Deletes the file (or link) name inside the folder.
  bool DeleteFileAt(std::string_view name) const;
  // Removes the empty folder name inside the folder.
  bool RemoveFolderAt(std::string_view name) const;
  void Close();

 private:
  void* dir_ = nullptr;  // the DIR stream once listing started
  int fd_ = -1;
};

// Deletes the folder tree at path, the folder itself last. With root (not
// null), path must lie strictly below root, and every folder from root down to
// path is opened without following a link; without root, only path's own
// parent is opened by name. Links inside the tree are deleted, never followed.
// A folder the owner may not write is made writable first. When the path of an
// entry ("path\name", counted from path as given) would exceed maxPathLength
// bytes, the deletion stops with 206. An entry that cannot be deleted stops
// the deletion of its folder; a subfolder that cannot be deleted shows only
// when its parent cannot be removed. False with the last error: 3 for an
// empty path, 206 for a path over maxPathLength, 123 for a path outside root
// or with an empty, "." or ".." component.
bool DeleteTree(std::string_view path, const char* root, size_t maxPathLength);

}  // namespace ksp::fs

#pragma GCC visibility pop
