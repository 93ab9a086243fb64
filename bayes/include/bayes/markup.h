// Header markup: writes "Name: value" into a message's header part (replacing
// every line that carries the name, else just before the empty line that ends
// the headers, else at the end), copying everything else byte for byte through
// a new file in the same folder that then replaces the message.
#pragma once

namespace bayes {

// 1 when the message was processed or the copy could not be made, 0 when the
// message could not be opened for reading. With createIfMissing a missing
// message is created holding only the header line.
int SetMessageHeader(const char* path, const char* name, const char* value, int createIfMissing);

}  // namespace bayes
