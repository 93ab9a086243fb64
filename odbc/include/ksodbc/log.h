// The data-access layer's leaf logging: the host's logging callback and the
// event-log report of a database failure under "Event Log Status". It uses
// nothing of the layer above it, so every unit of the layer can log.
//
// Log lines begin "KS-IXXXX: " and end with a line feed. Levels: 8 connection
// opened; 9 errors, executed statements, closing; 10 a tolerated native error.
// Statement values never reach a log line (statements carry markers only), and
// connection strings are logged without their passwords.
// Results as stated per function; none throws, and none sets the last error.
// Thread safety: any thread. The callback is installed once (atomically, its
// values before the callback itself) and then only read; the "first failure
// only" choice of the event-log report is an atomic flag. The callback itself
// may be called from several threads at once.
#pragma once
#include <cstdint>

#include "ksodbc/odbc_headers.h"

namespace ks::odbc {

inline constexpr int kLogConnectionOpened = 8;
inline constexpr int kLogError = 9;
inline constexpr int kLogTolerated = 10;

// Which database failures reach the event log: 0 none, 1 the first only,
// 2 every one.
inline constexpr char kVarEventLogStatus[] = "Event Log Status";
inline constexpr int32_t kDefEventLogStatus = 1;

// The host's callback: (context, user value 1, user value 2, level, text).
using LoggingFunction = void (*)(void* context, void* user1, void* user2, int level,
                                 const char* text);

// 1 after installing; 0 when a callback is installed already (the first one
// stays); 2 for a null callback (nothing installed). Takes the callback as the
// exports receive it.
int SetLoggingFunction(void* context, void* callback, void* user1, void* user2);
// Passes one line to the callback: 1, or 0 when none is installed.
int WriteLog(int level, const char* text);
// printf-style WriteLog; the line is cut to 8191 characters.
int WriteLogF(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes "FAILURE: (<context>), Module: <program>; Error: <message>" to the
// event log as "Event Log Status" allows. Always 1.
int ReportDatabaseFailure(const char* message, SQLRETURN diagnosticCode, const char* context);
// With "Event Log Status" 1, the next failure is reported again (the layer's
// start).
void ForgetReportedFailure();

// The part of a path after its last '\' or '/'; a separator in the first
// position does not count; the whole path when there is none.
const char* FileNamePart(const char* path);

}  // namespace ks::odbc
