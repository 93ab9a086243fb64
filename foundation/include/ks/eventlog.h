// Event-log reporting: two insertion strings, "<module title> error: <last error>"
// and the caller's text. Never fails its caller.
#pragma once

inline constexpr int kEventIdGeneral = 0x40000001;
inline constexpr int kEventIdDatabase = 10000;

void ReportToEventLog(int type, const char* sourceName, const char* reserved, int eventId,
                      const char* text);
// Trace hook for exception handlers; does nothing.
void TraceOutput(const char* text);
