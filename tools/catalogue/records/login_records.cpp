// Catalogue entries of the login and POP retriever records.
#include "kscat/catalogue.h"
#include "ks/records_login.h"

// Six fields of LoginRecord, from UserName through Description, with Password among them.
KSCAT_RECORD(LoginRecord, KSCAT_FIELD(LoginRecord, UserName), KSCAT_FIELD(LoginRecord, Status),
             KSCAT_FIELD(LoginRecord, Password), KSCAT_FIELD(LoginRecord, Account),
             KSCAT_FIELD(LoginRecord, Rights), KSCAT_FIELD(LoginRecord, Description));

// Thirteen fields of POPRetreiverRecord. The type name keeps the spelling of the struct it names,
// because the macro is handed the type itself.
KSCAT_RECORD(POPRetreiverRecord, KSCAT_FIELD(POPRetreiverRecord, Status),
             KSCAT_FIELD(POPRetreiverRecord, LocalPostoffice),
             KSCAT_FIELD(POPRetreiverRecord, LocalMailbox),
             KSCAT_FIELD(POPRetreiverRecord, MailServer), KSCAT_FIELD(POPRetreiverRecord, Port),
             KSCAT_FIELD(POPRetreiverRecord, APOP), KSCAT_FIELD(POPRetreiverRecord, LeaveOnServer),
             KSCAT_FIELD(POPRetreiverRecord, UserName), KSCAT_FIELD(POPRetreiverRecord, Password),
             KSCAT_FIELD(POPRetreiverRecord, DownloadNewOnly),
             KSCAT_FIELD(POPRetreiverRecord, CheckEvery), KSCAT_FIELD(POPRetreiverRecord, LastUsed),
             KSCAT_FIELD(POPRetreiverRecord, DownloadedMessagesFile));
