// Event-log reporting: two insertion strings, "<title> error: <last error>" (the
// module's title unless the caller names one) and the caller's text. Never
// fails its caller and leaves the thread's last error as it found it.
//
// The event source, types and ids every module reports with live here, and
// only here (the source and the general id are the platform's own, which its
// registry reports with too).
// Thread safety: any thread.
#pragma once

#include "ksp/eventlog.h"

// The source every module reports under (also where a caller names none).
inline constexpr const char* kEventSource = ksp::kDefaultEventSource;

// Event types (the platform's numbers).
inline constexpr int kEventTypeError = ksp::kEventError;
inline constexpr int kEventTypeWarning = ksp::kEventWarning;
inline constexpr int kEventTypeInformation = ksp::kEventInformation;

// Event ids.
inline constexpr int kEventIdGeneral = static_cast<int>(ksp::kEventIdGeneral);
inline constexpr int kEventIdDatabase = 10000;
// A table's block could not be taken or removed (the database id's number).
inline constexpr int kEventIdBlock = kEventIdDatabase;

// title: the name before " error: " in the first string; null for the
// module's own title.
void ReportToEventLog(int type, const char* sourceName, const char* reserved, int eventId,
                      const char* text, const char* title = nullptr);
// Trace hook for exception handlers; does nothing.
void TraceOutput(const char* text);
