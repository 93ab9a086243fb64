// Event-log reporting: two insertion strings, "<module title> error: <last error>"
// and the caller's text. Never fails its caller.
//
// The event types and ids every module reports with live here, and only here.
// Thread safety: any thread.
#pragma once

#include "ksp/eventlog.h"

// Event types (the platform's numbers).
inline constexpr int kEventTypeError = ksp::kEventError;
inline constexpr int kEventTypeWarning = ksp::kEventWarning;
inline constexpr int kEventTypeInformation = ksp::kEventInformation;

// Event ids.
inline constexpr int kEventIdGeneral = 0x40000001;
inline constexpr int kEventIdDatabase = 10000;
// A table's block could not be taken or removed (the database id's number).
inline constexpr int kEventIdBlock = kEventIdDatabase;

void ReportToEventLog(int type, const char* sourceName, const char* reserved, int eventId,
                      const char* text);
// Trace hook for exception handlers; does nothing.
void TraceOutput(const char* text);
