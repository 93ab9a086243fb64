// Remote forwarding of a front-end's record calls (on the remote
// administration client of ks/remote.h).
//
// Every forwarded record call starts with the decision UseRemoteHost(own library
// name): 0 the call goes to the local provider; 1 it is sent as one EXEC request
// in its form and the reply gives the result; anything else (no connection) the
// call gives 0 at once, with nothing sent and no provider called. The decision
// and the whole exchange run under the client's lock, so calls of several
// threads never interleave on the connection; the lock is released before a
// local call.
//
// The four forms:
//   record exchange     PARAMETER1 = the record (PARAMETER2 = an optional second
//                       parameter); PARAMETER0 = result, PARAMETER1 read back
//                       over the record (never past its size; a reply that lacks
//                       it or does not decode leaves the record as it was)
//   edit exchange       PARAMETER1 = match record, PARAMETER2 = new record;
//                       only PARAMETER0 is read
//   result-only         PARAMETER1 = the record or the 4-byte position; only
//                       PARAMETER0 is read
//   parameterless       no parameters; only PARAMETER0 is read
// A failed send or receive gives 0 and leaves the records untouched; nothing of
// the remote path is written to the event log.
//
// Each Forward* function returns true when the call was settled by the decision
// (sent remotely, or refused for want of a connection) with *result set, and
// false when the caller must make the call locally.
//
// A 0 from a remote call is either the peer's answer or the stand-in for a
// reply that was lost, cut short or did not decode; in the second case the
// peer may well have made the change. LastForwardOutcomeUnknown tells the two
// apart for the calling thread's last Forward* call, so a caller that would
// undo its own work on a failure can first find out what happened.
// Thread safety: the Forward functions may be called from any thread (they
// take the client lock themselves); the RemoteExec functions only by a thread
// that holds it.
#pragma once
#include <cstdint>

namespace ks::frontend {

// The exchanges alone, on a connection the decision has made ready (the caller
// holds the client lock). The result of the call: the reply's PARAMETER0, or 0.
int RemoteExecRecord(const char* function, void* record, int32_t recordSize, const void* second,
                     int32_t secondSize);
int RemoteExecEdit(const char* function, const void* match, const void* newRecord,
                   int32_t recordSize);
int RemoteExecResultOnly(const char* function, const void* data, int32_t size);
int RemoteExecParameterless(const char* function);

// Host clearing: with kClearAfterExchange the host chosen by SetCurrentHost is
// emptied after an exchange whose send and receive succeeded, so the choice
// lasts one call (a failed exchange keeps it).
enum class HostChoice { kKeep, kClearAfterExchange };

bool ForwardRecord(const char* ownLibrary, const char* function, void* record, int32_t recordSize,
                   const void* second, int32_t secondSize, int* result,
                   HostChoice host = HostChoice::kKeep);
bool ForwardEdit(const char* ownLibrary, const char* function, const void* match,
                 const void* newRecord, int32_t recordSize, int* result,
                 HostChoice host = HostChoice::kKeep);
bool ForwardResultOnly(const char* ownLibrary, const char* function, const void* data, int32_t size,
                       int* result, HostChoice host = HostChoice::kKeep);
// True when the calling thread's last Forward* call was sent to the remote
// host and no readable result came back (send or receive failed, or the reply
// lacked PARAMETER0 or a parameter to read back, or one did not decode).
// False after a local call, a call refused for want of a connection (nothing
// was sent) and a remote call that was answered.
bool LastForwardOutcomeUnknown();

bool ForwardParameterless(const char* ownLibrary, const char* function, int* result,
                          HostChoice host = HostChoice::kKeep);

}  // namespace ks::frontend
