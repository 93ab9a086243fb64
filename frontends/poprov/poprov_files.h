// poprov's folder and file work that does not depend on the provider binding:
// the redirect address form, deleting a folder tree, the mailbox size cache and
// the welcome message copy. Re-entrant; no state.
#pragma once
#include <cstddef>

namespace poprov {

// Wraps a bare address in place as "[SMTP:" + address + "]" within size bytes.
// Unchanged when it is empty, begins with "[", contains ":", ends with "]", or
// when the wrapped form would not fit (it is never stored cut). Returns 1.
int NormaliseRedirectAddress(char* address, size_t size);

// Deletes a folder with everything in it, the folder itself last. Symbolic
// links are removed, never followed, and the walk is relative to open folder
// descriptors, so a link swapped in during the walk cannot redirect it. Paths
// (path + "\" + entry name) are limited to 511 characters; a longer one stops
// the deletion with 0. 0 when the path is empty, the folder cannot be opened, a
// file cannot be deleted, or the folder cannot be removed at the end; 1 when it
// is gone. The last error tells why. With a root (a folder that path lies
// below), every folder from the root down to path must be a real folder, not a
// link, so nothing outside the root can be reached.
int DeleteDirectoryTree(const char* path, const char* root = nullptr);

// The number on the first line of the size cache file
// mailRoot\postoffice\MAILROOT\mailbox\_DIRSIZE.TMP (as atoi reads it); 0 when the file is missing
// or empty, and for an empty or relative mail root or a name that is not one path component.
int ReadDirSizeCache(const char* mailRoot, const char* postoffice, const char* mailbox);

// Copies the welcome message template source to target with exactly one Date
// header holding the time of the copy: in place of the template's first "Date: "
// field (later ones, and the folded lines of any, are left out), else as the
// last header line. The body is copied byte for byte. 1 when the
// copy was written, 0 when a file cannot be opened.
int CopyWelcomeMessage(const char* source, const char* target);

}  // namespace poprov
