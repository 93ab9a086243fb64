// The forwarder of a configuration front-end: its record calls go to the
// storage provider of its binding (frontend.h) or to a remote host
// (frontend_remote.h), by the decision UseRemoteHost(own library name).
//
// A front-end keeps one forwarder holding its provider key (for the binding),
// its own library name (as sent in the remote LOAD) and its host rule: whether
// a host chosen with SetCurrentHost lasts (kKeep) or is cleared after one
// successful exchange (kClearAfterExchange). Its exports are then one line each:
//   record    int f(Record*)             record exchange; PARAMETER1 read back
//   edit      int f(Record*, Record*)    edit exchange; neither record written
//   position  int f(int32_t*)            result-only exchange of 4 bytes
//   length    int f(Record*)             result-only exchange of the record
//   plain     int f(void)                parameterless exchange
// Locally each form calls the provider's export of the call's name with the
// caller's arguments and returns its result (0 when the provider or the export
// is missing). A front-end with work around the local call passes it as
// `local` (a callable returning int), run only when the call stays local; it
// reaches the provider with CallProvider. A null record or position gives 0
// before anything is decided.
// Thread safety: any thread once the front-end is attached.
#pragma once
#include <cstdint>

#include "ksfrontend/frontend.h"
#include "ksfrontend/frontend_remote.h"

namespace ks::frontend {

class Forwarder {
 public:
  Forwarder(const char* providerKey, const char* ownLibrary, HostChoice host = HostChoice::kKeep)
      : binding_(providerKey), ownLibrary_(ownLibrary), host_(host) {}
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  ProviderBinding& binding() { return binding_; }

  // Process attach: loads the current provider at once (its result does not
  // matter). Process detach by FreeLibrary: frees the provider libraries.
  void Attach() { binding_.ProviderLibrary(); }
  void Detach() { binding_.UnloadProviders(); }

  // The provider's export `name` called with args; 0 when there is none.
  template <typename... A>
  int CallProvider(const char* name, A... args) {
    auto fn = binding_.Lookup<int (*)(A...)>(name);
    return fn ? fn(args...) : 0;
  }

  template <typename R>
  int Record(const char* name, R* record) {
    return RecordOr(name, record, host_, [&] { return CallProvider(name, record); });
  }
  template <typename R, typename Local>
  int Record(const char* name, R* record, Local local) {
    return RecordOr(name, record, host_, local);
  }
  // The same with its own host rule (calls that never clear the host).
  template <typename R, typename Local>
  int RecordOr(const char* name, R* record, HostChoice host, Local local) {
    if (!record) return 0;
    int result;
    if (ForwardRecord(ownLibrary_, name, record, sizeof(R), nullptr, 0, &result, host))
      return result;
    return local();
  }
  // The record exchange with a 4-byte position as PARAMETER2.
  template <typename R, typename Local>
  int RecordAt(const char* name, R* record, int32_t* position, Local local) {
    if (!record || !position) return 0;
    int result;
    if (ForwardRecord(ownLibrary_, name, record, sizeof(R), position, sizeof(int32_t), &result,
                      host_))
      return result;
    return local();
  }

  template <typename R>
  int Edit(const char* name, R* match, R* record) {
    return Edit(name, match, record, [&] { return CallProvider(name, match, record); });
  }
  template <typename R, typename Local>
  int Edit(const char* name, R* match, R* record, Local local) {
    if (!match || !record) return 0;
    int result;
    if (ForwardEdit(ownLibrary_, name, match, record, sizeof(R), &result, host_)) return result;
    return local();
  }

  int Position(const char* name, int32_t* position) {
    if (!position) return 0;
    int result;
    if (ForwardResultOnly(ownLibrary_, name, position, sizeof(int32_t), &result, host_))
      return result;
    return CallProvider(name, position);
  }

  template <typename R>
  int Length(const char* name, R* record) {
    if (!record) return 0;
    int result;
    if (ForwardResultOnly(ownLibrary_, name, record, sizeof(R), &result, host_)) return result;
    return CallProvider(name, record);
  }

  int Plain(const char* name) {
    int result;
    if (ForwardParameterless(ownLibrary_, name, &result, host_)) return result;
    return CallProvider(name);
  }

 private:
  ProviderBinding binding_;
  const char* ownLibrary_;
  HostChoice host_;
};

}  // namespace ks::frontend
