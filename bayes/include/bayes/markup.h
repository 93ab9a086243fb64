// Header markup: writes "Name: value" into a message's header part (replacing
// every line that carries the name, else just before the empty line that ends
// the headers, else at the end), copying everything else byte for byte through
// a new file in the same folder that then replaces the message.
// Errors are written to the console sink, never thrown; the message is replaced
// only when the whole copy was written and flushed, so a failure leaves it as
// it was (as does a read-only message).
// Thread safety: any thread, but not two calls on the same message at once
// (they would share the copy's name "_<message>" in its folder).
#pragma once

namespace bayes {

// 1 when the message was processed or the copy could not be made or could not
// replace the message, 0 when the message could not be opened for reading (or
// an argument is null, or path has no folder part). With createIfMissing a
// missing message is created holding only the header line (1).
int SetMessageHeader(const char* path, const char* name, const char* value, int createIfMissing);

}  // namespace bayes
