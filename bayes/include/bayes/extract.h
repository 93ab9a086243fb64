// Message text extraction: a queued message file is reduced to one text of at
// most 16000 characters (the subject line, then the decoded body of a
// single-part message or the decoded text parts of a MIME message, HTML parts
// reduced to the text between their tags). Lines are read as text-mode reading
// gives them, in pieces of at most 2047 characters.
// Results as stated per function; malformed content never fails a parse (it
// only yields less text). Thread safety: one MessageTokens per call; the
// "process HTML" engine setting is read atomically, so any number of messages
// may be parsed at once.
#pragma once
#include <cstdio>

#include "bayes/message.h"

namespace bayes {

// Deepest multipart/alternative nesting that is walked; deeper parts are
// skipped like any other part type.
inline constexpr int kMaxMimeDepth = 32;

// 1 when the file named by message.path could be opened (whatever it held), 0
// when not. Fills text and textLength. Only regular files are opened.
int ParseMessageFile(MessageTokens& message);
// The same on an open stream (the caller closes it).
int ParseMessageStream(FILE* stream, MessageTokens& message);

// Opens a message or command file for reading with the given mode, refusing
// anything but a regular file (a folder, a FIFO, a device). Text mode folds
// CR LF but reads every byte: a Ctrl-Z does not end the file. Null with the
// last error set.
FILE* OpenMessageFile(const char* path, const char* mode);

}  // namespace bayes
