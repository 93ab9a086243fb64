// How the library units report an exception they catch around a call: one
// text per kind of exception (a COM error, a C++ exception, anything else),
// written to the event log and to the trace output.
// Results: the texts are returned whole (no length limit); nothing throws but
// std::bad_alloc from building them. ReportException never fails its caller
// (the event log swallows its own failures) and sets no last error.
// Thread safety: any thread; no state of its own. CurrentExceptionText reads
// only the exception the calling thread is handling.
#pragma once
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "ks/eventlog.h"
#include "ksservices/storeprov_api.h"  // ks::ComError
#include "ksp/error.h"

namespace ks {

// The text of an HRESULT as the system's message table would give it: a
// wrapped Windows error reads as that error's message.
inline std::string ComErrorMeaning(int32_t hr) {
  uint32_t code = static_cast<uint32_t>(hr);
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;  // a wrapped Windows error
  if (code < 0x10000u) {
    const char* message = ksp::ErrorMessage(code);
    if (message && *message) return message;
  }
  char text[48];
  std::snprintf(text, sizeof text, "Unknown error 0x%08" PRIx32, static_cast<uint32_t>(hr));
  return text;
}

// The report of the exception being handled; call it from a catch block only.
// function names the call that caught it; sourceUnit and line say where, for
// any exception but a COM error. lineTrace ends the text with the
// "Line Trace = 0" line that the store wrappers write.
inline std::string CurrentExceptionText(const char* function, const char* sourceUnit, int line,
                                        bool lineTrace) {
  const std::string where = std::string("The exception occurred in : ") + sourceUnit + ", line " +
                            std::to_string(line) + "\n";
  std::string text;
  try {
    throw;
  } catch (const ComError& e) {
    char code[16];
    std::snprintf(code, sizeof code, "%08" PRIx32, static_cast<uint32_t>(e.Error()));
    text = std::string(function) + " handled a COM error.\n" + "Code = 0x" + code + "\n" +
           "Code meaning = " + ComErrorMeaning(e.Error()) + "\n" + "Source = " + e.Source() + "\n" +
           "Error Description = " + e.Description() + "\n";
  } catch (const std::exception& e) {
    text = std::string(function) + " handled an exception; session will be dropped.\n" +
           "The exception was: " + e.what() + "\n" + where;
  } catch (...) {
    text = std::string(function) + " raised an exception.\n" + where;
  }
  if (lineTrace) text += "Line Trace = 0\n";
  return text;
}

// Writes a report to the event log (an information entry under "Kestrum") and
// to the trace output.
inline void ReportException(const std::string& text) {
  ReportToEventLog(kEventTypeInformation, kEventSource, "", kEventIdGeneral, text.c_str());
  TraceOutput(text.c_str());
}

}  // namespace ks
