// Catalogue entries of the postoffice, mailbox, group and group-member records.
#include "kscat/catalogue.h"
#include "ks/records_postoffice.h"

// The record type of every Postoffice call in poprov's table except PostofficeSetPosition.
KSCAT_RECORD(PostofficeRecord, KSCAT_FIELD(PostofficeRecord, Name),
             KSCAT_FIELD(PostofficeRecord, Status), KSCAT_FIELD(PostofficeRecord, Account));

// Seven MailboxRecord fields. The catalogue size of this entry is the smallest buffer DoExec hands
// a Mailbox call as its record.
KSCAT_RECORD(MailboxRecord, KSCAT_FIELD(MailboxRecord, Postoffice),
             KSCAT_FIELD(MailboxRecord, Mailbox), KSCAT_FIELD(MailboxRecord, RedirectAddress),
             KSCAT_FIELD(MailboxRecord, RedirectStatus), KSCAT_FIELD(MailboxRecord, Status),
             KSCAT_FIELD(MailboxRecord, SizeLimit), KSCAT_FIELD(MailboxRecord, Size));

KSCAT_RECORD(GroupRecord, KSCAT_FIELD(GroupRecord, RecipientAddress),
             KSCAT_FIELD(GroupRecord, Postoffice), KSCAT_FIELD(GroupRecord, GroupName),
             KSCAT_FIELD(GroupRecord, GroupFile), KSCAT_FIELD(GroupRecord, GroupStatus));

// Names the same three fields as ListMemberRecord.
KSCAT_RECORD(GroupMemberRecord, KSCAT_FIELD(GroupMemberRecord, Address),
             KSCAT_FIELD(GroupMemberRecord, Postoffice), KSCAT_FIELD(GroupMemberRecord, Mailbox));
