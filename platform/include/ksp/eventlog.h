// The event log.
//
// Each report is one JSON object on one line, appended with a single write(2)
// under an exclusive flock of the file named by KESTRUM_EVENT_LOG (default
// /var/log/kestrum/events.log, created 0640), so reports of concurrent
// processes never interleave:
//   {"time":"2026-12-14T15:21:35.123Z","pid":123,"source":"Kestrum","type":1,
//    "category":0,"id":1073741825,"strings":["...","..."]}
// Control characters and non-ASCII bytes are escaped (\n, \t, \u00XX), so a text
// cannot forge another record. The same report goes to syslog (type 1 LOG_ERR,
// 2 LOG_WARNING, other LOG_INFO) unless KESTRUM_EVENT_SYSLOG is "0".
// Thread safety: any thread; no state but the environment.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string_view>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp {

inline constexpr uint16_t kEventError = 1;
inline constexpr uint16_t kEventWarning = 2;
inline constexpr uint16_t kEventInformation = 4;

// The source of reports that name no source of their own, the identifier of
// ordinary reports, and the title the platform's registry reports under.
inline constexpr char kDefaultEventSource[] = "Kestrum";
inline constexpr uint32_t kEventIdGeneral = 0x40000001;
inline constexpr char kRegistryEventTitle[] = "Kestrum Registry";

// Writes one event. False (last error set) when the log cannot be opened or
// written; nothing is written then (a record that did not fit whole, on a full
// disk, is taken back). A record always starts on a line of its own, also after
// a record that a killed writer left unfinished. Does not change the last error
// on success.
bool ReportEvent(std::string_view source, uint16_t type, uint16_t category, uint32_t eventId,
                 std::initializer_list<std::string_view> strings);
bool ReportEvent(std::string_view source, uint16_t type, uint16_t category, uint32_t eventId,
                 const std::string_view* strings, size_t count);

}  // namespace ksp

#pragma GCC visibility pop
