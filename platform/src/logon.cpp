// Network logon through PAM (ksp/logon.h).
#include "ksp/logon.h"

#include <security/pam_appl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ksp/fault.h"

namespace ksp {
namespace {

struct Credentials {
  const char* identity;
  const char* password;
};

// The zeroing goes through a volatile pointer, so the compiler cannot drop the stores even though
// the buffer is freed straight after.
void Wipe(char* text) {
  if (!text) return;
  volatile char* p = text;
  while (*p) *p++ = 0;
}

// Answers the stack's prompts: the password to a hidden prompt, the identity
// to a visible one; informational messages get no answer.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* data) {
  // PAM_CONV_ERR is returned for a count outside 1 to PAM_MAX_NUM_MSG or a null responses pointer.
  if (count <= 0 || count > PAM_MAX_NUM_MSG || !responses) return PAM_CONV_ERR;
  const auto* credentials = static_cast<const Credentials*>(data);
  // calloc zeroes every entry, so a message that is skipped keeps a null resp, and the stack reads
  // that as no answer.
  auto* reply =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!reply) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* answer = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        answer = credentials->password;
        break;
      case PAM_PROMPT_ECHO_ON:
        answer = credentials->identity;
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        continue;
      default:
        // On an unknown message style, each answer already copied is zeroed before it is freed, so
        // no password copy is left behind in freed memory.
        for (int j = 0; j < i; ++j) {
          Wipe(reply[j].resp);
          std::free(reply[j].resp);
        }
        std::free(reply);
        return PAM_CONV_ERR;
    }
    // Each answer is a fresh heap copy, because the stack takes ownership of every resp and frees
    // it.
    reply[i].resp = strdup(answer);
    if (!reply[i].resp) {
      for (int j = 0; j < i; ++j) {
        Wipe(reply[j].resp);
        std::free(reply[j].resp);
      }
      std::free(reply);
      return PAM_BUF_ERR;
    }
  }
  *responses = reply;
  return PAM_SUCCESS;
}

// The result is 0 for success, and a failed password, an unknown user or too many tries all give
// one bad-password code. Any PAM result not listed, such as PAM_SYSTEM_ERR, is passed on
// unchanged.
uint32_t WindowsCode(int pamResult) {
  switch (pamResult) {
    case PAM_SUCCESS:
      return 0;
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
      return kLogonBadPassword;
    case PAM_AUTHINFO_UNAVAIL:
      return kLogonNoServers;
    case PAM_CRED_INSUFFICIENT:
    case PAM_PERM_DENIED:
      return kLogonPrivilegeNotHeld;
    default:
      return static_cast<uint32_t>(pamResult);
  }
}

// Ends the transaction on every way out.
class Transaction {
 public:
  explicit Transaction(pam_handle_t* handle) : handle_(handle) {}
  ~Transaction() {
    if (handle_) pam_end(handle_, status_ | PAM_DATA_SILENT);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  pam_handle_t* get() const { return handle_; }
  void set_status(int status) { status_ = status; }

 private:
  pam_handle_t* handle_;
  int status_ = PAM_SUCCESS;
};

}  // namespace

uint32_t NetworkLogon(const char* service, const char* confdir, const char* identity,
                      const char* password) noexcept {
  // A fault armed for logons ends the call here, with the current errno as its result and no PAM
  // transaction started.
  if (fault::ShouldFail(fault::Op::kLogon)) return static_cast<uint32_t>(errno);
  // An empty password is let through on purpose: PAM_DISALLOW_NULL_AUTHTOK below makes the stack
  // refuse it, so it ends as a bad-password result like any other.
  if (!service || !*service || !identity || !*identity || !password) return kLogonBadPassword;
  Credentials credentials{identity, password};
  const pam_conv conversation{&Converse, &credentials};
  pam_handle_t* handle = nullptr;
  // An empty or null confdir passes nullptr, so the stack is read from the system's default
  // configuration place.
  int r = pam_start_confdir(service, identity, &conversation,
                            confdir && *confdir ? confdir : nullptr, &handle);
  // pam_start_confdir can fail yet still hand back a handle, so that handle is ended here with the
  // failing status before Transaction takes over.
  if (r != PAM_SUCCESS || !handle) {
    if (handle) pam_end(handle, r);
    return kLogonNoServers;
  }
  Transaction transaction(handle);
  r = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // Account management runs only after authentication succeeded, so a refusal from either step
  // stops the logon.
  if (r == PAM_SUCCESS) r = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // The last result goes to pam_end in the destructor, which then tells the modules how the
  // transaction ended.
  transaction.set_status(r);
  return WindowsCode(r);
}

}  // namespace ksp
