// Network logon: checks a user's password and account through PAM, the way a
// Windows network logon checks them (no session is opened, no credentials are
// established).
//
// The PAM service names the stack to run; its configuration comes from the
// folder confdir (a file named as the service), or from the system's PAM
// configuration when confdir is null or empty. The identity is passed to PAM as
// given: callers that log on to a domain pass "user@domain", so that a user of
// one domain never passes for the same name in another.
//
// Result: 0 when pam_authenticate and pam_acct_mgmt both succeeded, else the
// Windows error number of the refusal:
//   1326 unknown user name or bad password (PAM_AUTH_ERR, PAM_USER_UNKNOWN,
//        PAM_MAXTRIES);
//   1311 no logon servers available (PAM_AUTHINFO_UNAVAIL, and a stack that
//        cannot be started);
//   1314 a required privilege is not held (PAM_CRED_INSUFFICIENT, PAM_PERM_DENIED);
//   any other PAM result as its own number.
// The password is handed to PAM only through its conversation and is never
// logged; the copies this call makes are wiped. Modules' failure delays are
// kept, so a refused logon can hold the calling thread for a while.
// Fault injection: an armed "logon" fault makes the call fail with the armed
// number as its result. Thread safety: any thread.
#pragma once
#include <cstdint>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp {

inline constexpr uint32_t kLogonBadPassword = 1326;
inline constexpr uint32_t kLogonNoServers = 1311;
inline constexpr uint32_t kLogonPrivilegeNotHeld = 1314;

uint32_t NetworkLogon(const char* service, const char* confdir, const char* identity,
                      const char* password) noexcept;

}  // namespace ksp

#pragma GCC visibility pop
