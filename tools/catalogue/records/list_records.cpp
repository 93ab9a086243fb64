// Catalogue entries of the mailing-list and list-member records.
#include "kscat/catalogue.h"
#include "ks/records_list.h"

// Thirty-nine fields of ListRecord. Each optional text (header and footer annotations, subscribe,
// unsubscribe, help and removal message files, subject suffix and prefix) is listed right after
// its Status field, so a change should keep each pair together. SubScriptionMode keeps the
// spelling of the ListRecord member it names. The digest settings close the list, just before
// FromAddressMode.
KSCAT_RECORD(
    ListRecord, KSCAT_FIELD(ListRecord, ListName), KSCAT_FIELD(ListRecord, AccountName),
    KSCAT_FIELD(ListRecord, ListType), KSCAT_FIELD(ListRecord, ModeratorAddress),
    KSCAT_FIELD(ListRecord, Status), KSCAT_FIELD(ListRecord, Description),
    KSCAT_FIELD(ListRecord, HeaderAnnotationStatus), KSCAT_FIELD(ListRecord, HeaderAnnotation),
    KSCAT_FIELD(ListRecord, FooterAnnotationStatus), KSCAT_FIELD(ListRecord, FooterAnnotation),
    KSCAT_FIELD(ListRecord, ListAddress), KSCAT_FIELD(ListRecord, SubscribeMessageFileStatus),
    KSCAT_FIELD(ListRecord, SubscribeMessageFile),
    KSCAT_FIELD(ListRecord, UnsubscribeMessageFileStatus),
    KSCAT_FIELD(ListRecord, UnsubscribeMessageFile), KSCAT_FIELD(ListRecord, SubjectSuffixStatus),
    KSCAT_FIELD(ListRecord, SubjectSuffix), KSCAT_FIELD(ListRecord, SubjectPrefixStatus),
    KSCAT_FIELD(ListRecord, SubjectPrefix), KSCAT_FIELD(ListRecord, Owner),
    KSCAT_FIELD(ListRecord, HelpMessageFileStatus), KSCAT_FIELD(ListRecord, HelpMessageFile),
    KSCAT_FIELD(ListRecord, RemovalMessageFileStatus), KSCAT_FIELD(ListRecord, RemovalMessageFile),
    KSCAT_FIELD(ListRecord, ReplyToMode), KSCAT_FIELD(ListRecord, MaxMessageSize),
    KSCAT_FIELD(ListRecord, PostingMode), KSCAT_FIELD(ListRecord, SubScriptionMode),
    KSCAT_FIELD(ListRecord, AuthenticationMode), KSCAT_FIELD(ListRecord, Password),
    KSCAT_FIELD(ListRecord, DigestMode), KSCAT_FIELD(ListRecord, DigestMailbox),
    KSCAT_FIELD(ListRecord, DigestAnnotationMode), KSCAT_FIELD(ListRecord, DigestAttachmentMode),
    KSCAT_FIELD(ListRecord, DigestMessageSeparationMode),
    KSCAT_FIELD(ListRecord, DigestSchedulingStatus), KSCAT_FIELD(ListRecord, DigestSchedulingMode),
    KSCAT_FIELD(ListRecord, DigestSchedulingInterval), KSCAT_FIELD(ListRecord, FromAddressMode));

// Names the same three fields as GroupMemberRecord: Address, Postoffice and Mailbox.
KSCAT_RECORD(ListMemberRecord, KSCAT_FIELD(ListMemberRecord, Address),
             KSCAT_FIELD(ListMemberRecord, Postoffice), KSCAT_FIELD(ListMemberRecord, Mailbox));
