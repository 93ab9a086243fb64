// The four forms in which a front-end sends a record call to a remote host.
#include <span>

#include "ksfrontend/frontend_remote.h"
#include "ks/remote.h"

namespace ks::frontend {

namespace {

// Whether the last exchange of this thread got its reply, and whether that
// reply carried a readable result; read right after the exchange, under the
// client lock.
thread_local bool t_exchanged = false;
thread_local bool t_answered = false;
// Whether the last forwarded call of this thread was sent without a readable
// answer (OutcomeUnknown).
thread_local bool t_unknown = false;

int Exchange(const char* function, std::span<const ExecParameter> parameters,
             std::span<const ExecTarget> targets) {
  int32_t result = 0;
  t_exchanged = ExecuteRemote(function, parameters, targets, &result, &t_answered);
  return t_exchanged ? result : 0;
}

// Runs the decision; on the remote path runs send(), still under the lock.
template <typename Send>
bool Decide(const char* ownLibrary, int* result, HostChoice host, Send send) {
  RemoteClientLock lock;
  t_unknown = false;
  int route = UseRemoteHost(ownLibrary);
  if (route == 0) return false;
  t_exchanged = t_answered = false;
  *result = route == 1 ? send() : 0;
  t_unknown = route == 1 && !t_answered;
  if (route == 1 && t_exchanged && host == HostChoice::kClearAfterExchange) SetCurrentHost("");
  return true;
}

}  // namespace

bool LastForwardOutcomeUnknown() { return t_unknown; }

int RemoteExecRecord(const char* function, void* record, int32_t recordSize, const void* second,
                     int32_t secondSize) {
  ExecParameter parameters[2] = {{record, recordSize}, {second, secondSize}};
  ExecTarget target{1, record, recordSize};
  return Exchange(function, std::span<const ExecParameter>(parameters, second ? 2 : 1),
                  std::span<const ExecTarget>(&target, 1));
}

int RemoteExecEdit(const char* function, const void* match, const void* newRecord,
                   int32_t recordSize) {
  ExecParameter parameters[2] = {{match, recordSize}, {newRecord, recordSize}};
  return Exchange(function, parameters, {});
}

int RemoteExecResultOnly(const char* function, const void* data, int32_t size) {
  ExecParameter parameter{data, size};
  return Exchange(function, std::span<const ExecParameter>(&parameter, 1), {});
}

int RemoteExecParameterless(const char* function) { return Exchange(function, {}, {}); }

bool ForwardRecord(const char* ownLibrary, const char* function, void* record, int32_t recordSize,
                   const void* second, int32_t secondSize, int* result, HostChoice host) {
  return Decide(ownLibrary, result, host,
                [&] { return RemoteExecRecord(function, record, recordSize, second, secondSize); });
}

bool ForwardEdit(const char* ownLibrary, const char* function, const void* match,
                 const void* newRecord, int32_t recordSize, int* result, HostChoice host) {
  return Decide(ownLibrary, result, host,
                [&] { return RemoteExecEdit(function, match, newRecord, recordSize); });
}

bool ForwardResultOnly(const char* ownLibrary, const char* function, const void* data, int32_t size,
                       int* result, HostChoice host) {
  return Decide(ownLibrary, result, host,
                [&] { return RemoteExecResultOnly(function, data, size); });
}

bool ForwardParameterless(const char* ownLibrary, const char* function, int* result,
                          HostChoice host) {
  return Decide(ownLibrary, result, host, [&] { return RemoteExecParameterless(function); });
}

}  // namespace ks::frontend
