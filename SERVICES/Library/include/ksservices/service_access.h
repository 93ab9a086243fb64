// Service access (LIBServiceAccess): whether a postoffice (and mailbox) may use
// a service, by the option of that name kept by optprov ("optprov.DLL" in the
// application directory). The check is on only when the DWORD "Check Service
// Access" under product root + "\System" is 1; otherwise everything is allowed.
//
// Options are decimal texts read as atol reads them: "0", or a text that does
// not begin with a number other than 0, denies. An option that is not set
// allows. optprov missing, or without GetOption, denies (and prints "Unable to
// Load Provider DLL - Assumed denial" when it cannot be loaded).
//
// Each check loads optprov into a handle of its own and frees it when done, so
// one check never frees the library under another. Exceptions are reported to
// the event log with the function, this unit and a line number, then thrown on.
// Thread safety: any thread.
#pragma once
#include <cstdint>

// 1 access, 0 denied. mailbox may be null or empty.
int HasAccessToService(const char* postoffice, const char* mailbox, const char* service);
// The option's value for the postoffice (and mailbox); 1 when not set; 0 when
// optprov cannot be loaded or lacks GetOption.
int32_t GetOptionFromProvider(const char* postoffice, const char* mailbox, const char* option);
// The mailbox option through the process-wide handle; 1 when not set or not loaded.
int32_t GetMailboxOptionFromProvider(const char* postoffice, const char* mailbox,
                                     const char* option);
// Load and free the process-wide handle; both return 1.
int InitializeSMTPOptionProvider();
int CleanUpSMTPOptionProvider();
