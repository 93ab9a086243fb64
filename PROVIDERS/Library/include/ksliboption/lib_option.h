// Option provider access (LIBOption): loads optprov ("optprov.DLL" in the
// application directory) and reads server, postoffice and mailbox options
// through it. Scopes: 0 server (owner a section such as "LDAP"), 1 postoffice
// (owner its Account), 2 mailbox (owner "postoffice/mailbox").
//
// A library that cannot be loaded, or that lacks GetOption or SetOption, gives
// no options: reads return 0 and nothing is logged. A failed load is retried by
// the next read; a library that loaded without those entry points stays loaded
// and is not retried. Exceptions raised inside InitializeOptionProvider and
// GetOptionValue are reported to the event log (type 4, source "Kestrum", id
// 0x40000001) and to TraceOutput, then thrown on; GetOptionString passes them on
// unreported. Thread safety: one lock per module guards the library and its
// entry points, so a first read on two threads loads it once.
#pragma once
#include <cstdint>

inline constexpr int kOptionValueSize = 1024;  // GetOptionString's value buffer

// 1 when optprov was loaded and exports GetOption and SetOption, else 0.
int InitializeOptionProvider();
// value (kOptionValueSize bytes) := the option's text; optprov's result, or 0 (value
// "") when optprov cannot be loaded, or 0 (value untouched) without entry points.
int GetOptionString(int scope, const char* owner, const char* key, char* value);
// The option's text as a number (leading digits, as atol; at most 255 characters
// are read), 0 when it is empty, not a number or not available.
int32_t GetOptionValue(int scope, const char* owner, const char* key);
// Frees optprov when loaded and forgets its entry points; 1.
int CleanUpOptionProvider();
