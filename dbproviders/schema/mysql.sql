-- Tables of the database configuration providers (postoffices, mailboxes,
-- groups, directory, mailing lists, SMTP domains, access rules and
-- blacklists, logins, POP retrieval) for MariaDB and MySQL. Load it into a
-- database created with CHARACTER SET latin1 COLLATE latin1_general_ci
-- (MariaDB's latin1 is Windows-1252); connections use CHARSET=latin1 too.
--
-- Column order is the order the providers' statements name; ID is assigned by
-- the database. A text field of N bytes in a record is a column of N-1
-- characters. Text is Windows-1252 and compares without case, as on the
-- Windows servers the data comes from; exact comparisons (passwords) are made
-- by the providers themselves.
--
-- Unique indexes are what makes a duplicate Add a no-op: the providers count
-- the duplicate-key error as done. The plain indexes serve the criteria that
-- the enumerations and the postoffice removal use; enumerations page by ID,
-- which every secondary index carries.
--
-- A row that a postoffice owns (its mailboxes, groups and their members, mailing
-- lists and their members, SMTP domains, access rules and blacklists) names
-- the postoffice's Account, and a foreign key lets it be stored only while
-- that postoffice is there: an insert racing the postoffice's removal either
-- comes first (and the removal takes it) or fails, on one server and across
-- the nodes of a cluster alike (a cluster certifies the key it references).
-- The keys restrict: a postoffice goes only after what it owns (its removal
-- deletes those rows first, in the same transaction), and its Account cannot
-- be changed while it owns any.
--
-- OPTIONS and ADDRESS_MAP belong to other components; only the columns the
-- postoffice removal uses are declared here.

CREATE TABLE IF NOT EXISTS POSTOFFICE (
  ID INT NOT NULL AUTO_INCREMENT,
  Name VARCHAR(127) NOT NULL DEFAULT '',
  Status INT NOT NULL DEFAULT 0,
  Account VARCHAR(127) NOT NULL DEFAULT '',
  PRIMARY KEY (ID),
  UNIQUE KEY ux_postoffice_account (Account),
  KEY ix_postoffice_name (Name)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE IF NOT EXISTS MAILBOX (
  ID INT NOT NULL AUTO_INCREMENT,
  Postoffice VARCHAR(127) NOT NULL DEFAULT '',
  Mailbox VARCHAR(63) NOT NULL DEFAULT '',
  RedirectAddress VARCHAR(511) NOT NULL DEFAULT '',
  RedirectStatus INT NOT NULL DEFAULT 0,
  Status INT NOT NULL DEFAULT 0,
  SizeLimit INT NOT NULL DEFAULT 0,
  Size INT NOT NULL DEFAULT 0,
  PRIMARY KEY (ID),
  UNIQUE KEY ux_mailbox_postoffice_mailbox (Postoffice, Mailbox),
  KEY ix_mailbox_mailbox (Mailbox),
  CONSTRAINT fk_mailbox_postoffice FOREIGN KEY (Postoffice) REFERENCES POSTOFFICE (Account)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE IF NOT EXISTS PO_GROUP (
  ID INT NOT NULL AUTO_INCREMENT,
  RecipientAddress VARCHAR(1023) NOT NULL DEFAULT '',
  Postoffice VARCHAR(127) NOT NULL DEFAULT '',
  GroupName VARCHAR(127) NOT NULL DEFAULT '',
  GroupFile VARCHAR(127) NOT NULL DEFAULT '',
  GroupStatus INT NOT NULL DEFAULT 0,
  PRIMARY KEY (ID),
  UNIQUE KEY ux_po_group_postoffice_groupname (Postoffice, GroupName),
  CONSTRAINT fk_po_group_postoffice FOREIGN KEY (Postoffice) REFERENCES POSTOFFICE (Account)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE IF NOT EXISTS GROUP_MEMBER (
  ID INT NOT NULL AUTO_INCREMENT,
  Address VARCHAR(255) NOT NULL DEFAULT '',
  Postoffice VARCHAR(127) NOT NULL DEFAULT '',
  Mailbox VARCHAR(127) NOT NULL DEFAULT '',
  PRIMARY KEY (ID),
  UNIQUE KEY ux_group_member_postoffice_mailbox_address (Postoffice, Mailbox, Address),
  CONSTRAINT fk_group_member_postoffice FOREIGN KEY (Postoffice) REFERENCES POSTOFFICE (Account)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE IF NOT EXISTS DIRECTORY (
  ID INT NOT NULL AUTO_INCREMENT,
  DirectoryEntryID VARCHAR(255) NOT NULL DEFAULT '',
  DisplayName VARCHAR(255) NOT NULL DEFAULT '',
  Account VARCHAR(127) NOT NULL DEFAULT '',
  EntryType INT NOT NULL DEFAULT 0,
  DirectoryLocatorID VARCHAR(2047) NOT NULL DEFAULT '',
  MailAddress VARCHAR(1023) NOT NULL DEFAULT '',
  PRIMARY KEY (ID),
  UNIQUE KEY ux_directory_directoryentryid (DirectoryEntryID),
  KEY ix_directory_displayname (DisplayName)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE IF NOT EXISTS LIST (
  ID INT NOT NULL AUTO_INCREMENT,
  ListName VARCHAR(127) NOT NULL DEFAULT '',
  AccountName VARCHAR(127) NOT NULL DEFAULT '',
  ListType INT NOT NULL DEFAULT 0,
  ModeratorAddress VARCHAR(127) NOT NULL DEFAULT '',
  Status INT NOT NULL DEFAULT 0,
  Description VARCHAR(255) NOT NULL DEFAULT '',
  HeaderAnnotationStatus INT NOT NULL DEFAULT 0,
  HeaderAnnotation VARCHAR(255) NOT NULL DEFAULT '',
  FooterAnnotationStatus INT NOT NULL DEFAULT 0,
  FooterAnnotation VARCHAR(255) NOT NULL DEFAULT '',
  ListAddress VARCHAR(255) NOT NULL DEFAULT '',
  SubscribeMessageFileStatus INT NOT NULL DEFAULT 0,
  SubscribeMessageFile VARCHAR(255) NOT NULL DEFAULT '',
  UnsubscribeMessageFileStatus INT NOT NULL DEFAULT 0,
  UnsubscribeMessageFile VARCHAR(255) NOT NULL DEFAULT '',
  SubjectSuffixStatus INT NOT NULL DEFAULT 0,
  SubjectSuffix VARCHAR(255) NOT NULL DEFAULT '',
  SubjectPrefixStatus INT NOT NULL DEFAULT 0,
  SubjectPrefix VARCHAR(255) NOT NULL DEFAULT '',
  Owner VARCHAR(255) NOT NULL DEFAULT '',
  HelpMessageFileStatus INT NOT NULL DEFAULT 0,
  HelpMessageFile VARCHAR(255) NOT NULL DEFAULT '',
  RemovalMessageFileStatus INT NOT NULL DEFAULT 0,
  RemovalMessageFile VARCHAR(255) NOT NULL DEFAULT '',
  ReplyToMode INT NOT NULL DEFAULT 0,
  MaxMessageSize INT NOT NULL DEFAULT 0,
  PostingMode INT NOT NULL DEFAULT 0,
  SubScriptionMode INT NOT NULL DEFAULT 0,
  AuthenticationMode INT NOT NULL DEFAULT 0,
  Password VARCHAR(255) NOT NULL DEFAULT '',
  DigestMode INT NOT NULL DEFAULT 0,
  DigestMailbox VARCHAR(255) NOT NULL DEFAULT '',
  DigestAnnotationMode INT NOT NULL DEFAULT 0,
  DigestAttachmentMode INT NOT NULL DEFAULT 0,
  DigestMessageSeparationMode INT NOT NULL DEFAULT 0,
  DigestSchedulingStatus INT NOT NULL DEFAULT 0,
  DigestSchedulingMode INT NOT NULL DEFAULT 0,
  DigestSchedulingInterval INT NOT NULL DEFAULT 0,
  FromAddressMode INT NOT NULL DEFAULT 0,
  PRIMARY KEY (ID),
  UNIQUE KEY ux_list_accountname_listname (AccountName, ListName),
  CONSTRAINT fk_list_postoffice FOREIGN KEY (AccountName) REFERENCES POSTOFFICE (Account)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE IF NOT EXISTS LIST_MEMBER (
  ID INT NOT NULL AUTO_INCREMENT,
  Address VARCHAR(255) NOT NULL DEFAULT '',
  Postoffice VARCHAR(127) NOT NULL DEFAULT '',
  Mailbox VARCHAR(127) NOT NULL DEFAULT '',
  PRIMARY KEY (ID),
  UNIQUE KEY ux_list_member_postoffice_mailbox_address (Postoffice, Mailbox, Address),
  CONSTRAINT fk_list_member_postoffice FOREIGN KEY (Postoffice) REFERENCES POSTOFFICE (Account)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE IF NOT EXISTS DOMAIN (
  ID INT NOT NULL AUTO_INCREMENT,
  DomainName VARCHAR(511) NOT NULL DEFAULT '',
  Status INT NOT NULL DEFAULT 0,
  RedirectionStatus INT NOT NULL DEFAULT 0,
  RedirectionHosts VARCHAR(2047) NOT NULL DEFAULT '',
  Account VARCHAR(127) NOT NULL DEFAULT '',
  RetainMode INT NOT NULL DEFAULT 0,
  PollForMessages INT NOT NULL DEFAULT 0,
  UpStreamHost VARCHAR(511) NOT NULL DEFAULT '',
  PollInterval INT NOT NULL DEFAULT 0,
  AliasMode INT NOT NULL DEFAULT 0,
  AliasValue VARCHAR(511) NOT NULL DEFAULT '',
  PRIMARY KEY (ID),
  UNIQUE KEY ux_domain_domainname (DomainName),
  KEY ix_domain_account (Account),
  CONSTRAINT fk_domain_postoffice FOREIGN KEY (Account) REFERENCES POSTOFFICE (Account)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE IF NOT EXISTS SMTP_ACCESS (
  ID INT NOT NULL AUTO_INCREMENT,
  Mode INT NOT NULL DEFAULT 0,
  AddressMask VARCHAR(511) NOT NULL DEFAULT '',
  Status INT NOT NULL DEFAULT 0,
  Account VARCHAR(127) NOT NULL DEFAULT '',
  AccessRight VARCHAR(63) NOT NULL DEFAULT '',
  PRIMARY KEY (ID),
  KEY ix_smtp_access_mode_addressmask (Mode, AddressMask),
  KEY ix_smtp_access_account (Account),
  CONSTRAINT fk_smtp_access_postoffice FOREIGN KEY (Account) REFERENCES POSTOFFICE (Account)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE IF NOT EXISTS SMTP_BLACKLIST (
  ID INT NOT NULL AUTO_INCREMENT,
  TargetDomainName VARCHAR(511) NOT NULL DEFAULT '',
  BannedDomainName VARCHAR(511) NOT NULL DEFAULT '',
  Status INT NOT NULL DEFAULT 0,
  Account VARCHAR(127) NOT NULL DEFAULT '',
  PRIMARY KEY (ID),
  KEY ix_smtp_blacklist_targetdomainname (TargetDomainName),
  KEY ix_smtp_blacklist_account (Account),
  CONSTRAINT fk_smtp_blacklist_postoffice FOREIGN KEY (Account) REFERENCES POSTOFFICE (Account)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE IF NOT EXISTS AUTH (
  ID INT NOT NULL AUTO_INCREMENT,
  UserName VARCHAR(63) NOT NULL DEFAULT '',
  Status INT NOT NULL DEFAULT 0,
  Password VARCHAR(63) NOT NULL DEFAULT '',
  Account VARCHAR(127) NOT NULL DEFAULT '',
  Rights VARCHAR(127) NOT NULL DEFAULT '',
  Description VARCHAR(1023) NOT NULL DEFAULT '',
  PRIMARY KEY (ID),
  UNIQUE KEY ux_auth_username (UserName),
  KEY ix_auth_account (Account)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE IF NOT EXISTS POPC (
  ID INT NOT NULL AUTO_INCREMENT,
  LocalPostoffice VARCHAR(127) NOT NULL DEFAULT '',
  LocalMailbox VARCHAR(63) NOT NULL DEFAULT '',
  APOP INT NOT NULL DEFAULT 0,
  Port INT NOT NULL DEFAULT 0,
  Status INT NOT NULL DEFAULT 0,
  MailServer VARCHAR(511) NOT NULL DEFAULT '',
  UserName VARCHAR(127) NOT NULL DEFAULT '',
  Password VARCHAR(63) NOT NULL DEFAULT '',
  DownloadNewOnly INT NOT NULL DEFAULT 0,
  CheckEvery INT NOT NULL DEFAULT 0,
  LastUsed INT NOT NULL DEFAULT 0,
  LeaveOnServer INT NOT NULL DEFAULT 0,
  DownloadedMessagesFile VARCHAR(63) NOT NULL DEFAULT '',
  PRIMARY KEY (ID),
  KEY ix_popc_localpostoffice_localmailbox (LocalPostoffice, LocalMailbox)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE IF NOT EXISTS OPTIONS (
  ID INT NOT NULL AUTO_INCREMENT,
  Scope INT NOT NULL DEFAULT 0,
  Query VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (ID),
  KEY ix_options_scope_query (Scope, Query)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE IF NOT EXISTS ADDRESS_MAP (
  ID INT NOT NULL AUTO_INCREMENT,
  Account VARCHAR(127) NOT NULL DEFAULT '',
  PRIMARY KEY (ID),
  KEY ix_address_map_account (Account)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;
