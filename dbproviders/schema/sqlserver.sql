-- Tables of the database configuration providers (postoffices, mailboxes,
-- groups, directory, mailing lists, SMTP domains, access rules and
-- blacklists, logins, POP retrieval) for SQL Server. The text columns name
-- the case-insensitive collation SQL_Latin1_General_CP1_CI_AS themselves.
--
-- The unique indexes are CREATE UNIQUE INDEX, never UNIQUE constraints: the
-- providers tolerate the unique-index duplicate error (2601), not the
-- constraint one (2627).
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
-- that postoffice is there. The keys restrict: a postoffice goes only after
-- what it owns, and its Account cannot be changed while it owns any.
--
-- OPTIONS and ADDRESS_MAP belong to other components; only the columns the
-- postoffice removal uses are declared here.

IF OBJECT_ID(N'dbo.POSTOFFICE', N'U') IS NULL
BEGIN
CREATE TABLE dbo.POSTOFFICE (
  ID INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
  Name VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Status INT NOT NULL DEFAULT 0,
  Account VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX ux_postoffice_account ON dbo.POSTOFFICE (Account);
CREATE INDEX ix_postoffice_name ON dbo.POSTOFFICE (Name);
END;
GO

IF OBJECT_ID(N'dbo.MAILBOX', N'U') IS NULL
BEGIN
CREATE TABLE dbo.MAILBOX (
  ID INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
  Postoffice VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Mailbox VARCHAR(63) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  RedirectAddress VARCHAR(511) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  RedirectStatus INT NOT NULL DEFAULT 0,
  Status INT NOT NULL DEFAULT 0,
  SizeLimit INT NOT NULL DEFAULT 0,
  Size INT NOT NULL DEFAULT 0,
  CONSTRAINT fk_mailbox_postoffice FOREIGN KEY (Postoffice) REFERENCES dbo.POSTOFFICE (Account)
);
CREATE UNIQUE INDEX ux_mailbox_postoffice_mailbox ON dbo.MAILBOX (Postoffice, Mailbox);
CREATE INDEX ix_mailbox_mailbox ON dbo.MAILBOX (Mailbox);
END;
GO

IF OBJECT_ID(N'dbo.PO_GROUP', N'U') IS NULL
BEGIN
CREATE TABLE dbo.PO_GROUP (
  ID INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
  RecipientAddress VARCHAR(1023) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Postoffice VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  GroupName VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  GroupFile VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  GroupStatus INT NOT NULL DEFAULT 0,
  CONSTRAINT fk_po_group_postoffice FOREIGN KEY (Postoffice) REFERENCES dbo.POSTOFFICE (Account)
);
CREATE UNIQUE INDEX ux_po_group_postoffice_groupname ON dbo.PO_GROUP (Postoffice, GroupName);
END;
GO

IF OBJECT_ID(N'dbo.GROUP_MEMBER', N'U') IS NULL
BEGIN
CREATE TABLE dbo.GROUP_MEMBER (
  ID INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
  Address VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Postoffice VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Mailbox VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  CONSTRAINT fk_group_member_postoffice FOREIGN KEY (Postoffice) REFERENCES dbo.POSTOFFICE (Account)
);
CREATE UNIQUE INDEX ux_group_member_postoffice_mailbox_address ON dbo.GROUP_MEMBER (Postoffice, Mailbox, Address);
END;
GO

IF OBJECT_ID(N'dbo.DIRECTORY', N'U') IS NULL
BEGIN
CREATE TABLE dbo.DIRECTORY (
  ID INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
  DirectoryEntryID VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  DisplayName VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Account VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  EntryType INT NOT NULL DEFAULT 0,
  DirectoryLocatorID VARCHAR(2047) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  MailAddress VARCHAR(1023) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX ux_directory_directoryentryid ON dbo.DIRECTORY (DirectoryEntryID);
CREATE INDEX ix_directory_displayname ON dbo.DIRECTORY (DisplayName);
END;
GO

IF OBJECT_ID(N'dbo.LIST', N'U') IS NULL
BEGIN
CREATE TABLE dbo.LIST (
  ID INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
  ListName VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  AccountName VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  ListType INT NOT NULL DEFAULT 0,
  ModeratorAddress VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Status INT NOT NULL DEFAULT 0,
  Description VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  HeaderAnnotationStatus INT NOT NULL DEFAULT 0,
  HeaderAnnotation VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  FooterAnnotationStatus INT NOT NULL DEFAULT 0,
  FooterAnnotation VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  ListAddress VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  SubscribeMessageFileStatus INT NOT NULL DEFAULT 0,
  SubscribeMessageFile VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  UnsubscribeMessageFileStatus INT NOT NULL DEFAULT 0,
  UnsubscribeMessageFile VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  SubjectSuffixStatus INT NOT NULL DEFAULT 0,
  SubjectSuffix VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  SubjectPrefixStatus INT NOT NULL DEFAULT 0,
  SubjectPrefix VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Owner VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  HelpMessageFileStatus INT NOT NULL DEFAULT 0,
  HelpMessageFile VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  RemovalMessageFileStatus INT NOT NULL DEFAULT 0,
  RemovalMessageFile VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  ReplyToMode INT NOT NULL DEFAULT 0,
  MaxMessageSize INT NOT NULL DEFAULT 0,
  PostingMode INT NOT NULL DEFAULT 0,
  SubScriptionMode INT NOT NULL DEFAULT 0,
  AuthenticationMode INT NOT NULL DEFAULT 0,
  Password VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  DigestMode INT NOT NULL DEFAULT 0,
  DigestMailbox VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  DigestAnnotationMode INT NOT NULL DEFAULT 0,
  DigestAttachmentMode INT NOT NULL DEFAULT 0,
  DigestMessageSeparationMode INT NOT NULL DEFAULT 0,
  DigestSchedulingStatus INT NOT NULL DEFAULT 0,
  DigestSchedulingMode INT NOT NULL DEFAULT 0,
  DigestSchedulingInterval INT NOT NULL DEFAULT 0,
  FromAddressMode INT NOT NULL DEFAULT 0,
  CONSTRAINT fk_list_postoffice FOREIGN KEY (AccountName) REFERENCES dbo.POSTOFFICE (Account)
);
CREATE UNIQUE INDEX ux_list_accountname_listname ON dbo.LIST (AccountName, ListName);
END;
GO

IF OBJECT_ID(N'dbo.LIST_MEMBER', N'U') IS NULL
BEGIN
CREATE TABLE dbo.LIST_MEMBER (
  ID INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
  Address VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Postoffice VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Mailbox VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  CONSTRAINT fk_list_member_postoffice FOREIGN KEY (Postoffice) REFERENCES dbo.POSTOFFICE (Account)
);
CREATE UNIQUE INDEX ux_list_member_postoffice_mailbox_address ON dbo.LIST_MEMBER (Postoffice, Mailbox, Address);
END;
GO

IF OBJECT_ID(N'dbo.DOMAIN', N'U') IS NULL
BEGIN
CREATE TABLE dbo.DOMAIN (
  ID INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
  DomainName VARCHAR(511) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Status INT NOT NULL DEFAULT 0,
  RedirectionStatus INT NOT NULL DEFAULT 0,
  RedirectionHosts VARCHAR(2047) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Account VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  RetainMode INT NOT NULL DEFAULT 0,
  PollForMessages INT NOT NULL DEFAULT 0,
  UpStreamHost VARCHAR(511) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  PollInterval INT NOT NULL DEFAULT 0,
  AliasMode INT NOT NULL DEFAULT 0,
  AliasValue VARCHAR(511) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  CONSTRAINT fk_domain_postoffice FOREIGN KEY (Account) REFERENCES dbo.POSTOFFICE (Account)
);
CREATE UNIQUE INDEX ux_domain_domainname ON dbo.DOMAIN (DomainName);
CREATE INDEX ix_domain_account ON dbo.DOMAIN (Account);
END;
GO

IF OBJECT_ID(N'dbo.SMTP_ACCESS', N'U') IS NULL
BEGIN
CREATE TABLE dbo.SMTP_ACCESS (
  ID INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
  Mode INT NOT NULL DEFAULT 0,
  AddressMask VARCHAR(511) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Status INT NOT NULL DEFAULT 0,
  Account VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  AccessRight VARCHAR(63) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  CONSTRAINT fk_smtp_access_postoffice FOREIGN KEY (Account) REFERENCES dbo.POSTOFFICE (Account)
);
CREATE INDEX ix_smtp_access_mode_addressmask ON dbo.SMTP_ACCESS (Mode, AddressMask);
CREATE INDEX ix_smtp_access_account ON dbo.SMTP_ACCESS (Account);
END;
GO

IF OBJECT_ID(N'dbo.SMTP_BLACKLIST', N'U') IS NULL
BEGIN
CREATE TABLE dbo.SMTP_BLACKLIST (
  ID INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
  TargetDomainName VARCHAR(511) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  BannedDomainName VARCHAR(511) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Status INT NOT NULL DEFAULT 0,
  Account VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  CONSTRAINT fk_smtp_blacklist_postoffice FOREIGN KEY (Account) REFERENCES dbo.POSTOFFICE (Account)
);
CREATE INDEX ix_smtp_blacklist_targetdomainname ON dbo.SMTP_BLACKLIST (TargetDomainName);
CREATE INDEX ix_smtp_blacklist_account ON dbo.SMTP_BLACKLIST (Account);
END;
GO

IF OBJECT_ID(N'dbo.AUTH', N'U') IS NULL
BEGIN
CREATE TABLE dbo.AUTH (
  ID INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
  UserName VARCHAR(63) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Status INT NOT NULL DEFAULT 0,
  Password VARCHAR(63) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Account VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Rights VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Description VARCHAR(1023) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX ux_auth_username ON dbo.AUTH (UserName);
CREATE INDEX ix_auth_account ON dbo.AUTH (Account);
END;
GO

IF OBJECT_ID(N'dbo.POPC', N'U') IS NULL
BEGIN
CREATE TABLE dbo.POPC (
  ID INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
  LocalPostoffice VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  LocalMailbox VARCHAR(63) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  APOP INT NOT NULL DEFAULT 0,
  Port INT NOT NULL DEFAULT 0,
  Status INT NOT NULL DEFAULT 0,
  MailServer VARCHAR(511) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  UserName VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  Password VARCHAR(63) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT '',
  DownloadNewOnly INT NOT NULL DEFAULT 0,
  CheckEvery INT NOT NULL DEFAULT 0,
  LastUsed INT NOT NULL DEFAULT 0,
  LeaveOnServer INT NOT NULL DEFAULT 0,
  DownloadedMessagesFile VARCHAR(63) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT ''
);
CREATE INDEX ix_popc_localpostoffice_localmailbox ON dbo.POPC (LocalPostoffice, LocalMailbox);
END;
GO

IF OBJECT_ID(N'dbo.OPTIONS', N'U') IS NULL
BEGIN
CREATE TABLE dbo.OPTIONS (
  ID INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
  Scope INT NOT NULL DEFAULT 0,
  Query VARCHAR(255) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT ''
);
CREATE INDEX ix_options_scope_query ON dbo.OPTIONS (Scope, Query);
END;
GO

IF OBJECT_ID(N'dbo.ADDRESS_MAP', N'U') IS NULL
BEGIN
CREATE TABLE dbo.ADDRESS_MAP (
  ID INT IDENTITY(1,1) NOT NULL PRIMARY KEY,
  Account VARCHAR(127) COLLATE SQL_Latin1_General_CP1_CI_AS NOT NULL DEFAULT ''
);
CREATE INDEX ix_address_map_account ON dbo.ADDRESS_MAP (Account);
END;
GO
