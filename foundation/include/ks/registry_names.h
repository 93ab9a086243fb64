// Registry keys and value names that more than one module reads, each with its
// default where it has one (kVarX the value's name, kDefX what a reader uses
// when the value is missing). A name read by one module only is declared beside
// that module's reader in the same kVarX/kDefX form.
#pragma once
#include "ks/module.h"

namespace ks {

// Keys below the product root.
inline constexpr char kProvidersKey[] = KS_PRODUCT_ROOT "\\Providers";
inline constexpr char kStoreProviderKey[] = KS_PRODUCT_ROOT "\\Providers\\Store";
inline constexpr char kMailConnectorKey[] = KS_PRODUCT_ROOT "\\CONNECTORS\\SF";

// Under the product root: the folder of the table files (no default: a reader
// that finds none has no tables) and the folder of the installed libraries.
inline constexpr char kVarConfigurationDirectory[] = "Configuration Directory";
inline constexpr char kVarApplicationDirectory[] = "Application Directory";

// The configuration families whose key both the front-end (which provider to
// load) and the family's database providers (their settings) read: as a
// subkey of the product root and in full.
#define KS_DIRECTORY_FAMILY_SUBKEY "\\Providers\\Directory"
#define KS_POSTOFFICE_FAMILY_SUBKEY "\\Connectors\\SF\\Providers\\Configuration"
#define KS_SMTP_FAMILY_SUBKEY "\\Connectors\\SMTP\\Providers\\Configuration"
inline constexpr char kDirectoryFamilySubkey[] = KS_DIRECTORY_FAMILY_SUBKEY;
inline constexpr char kPostofficeFamilySubkey[] = KS_POSTOFFICE_FAMILY_SUBKEY;
inline constexpr char kSmtpFamilySubkey[] = KS_SMTP_FAMILY_SUBKEY;
inline constexpr char kDirectoryFamilyKey[] = KS_PRODUCT_ROOT KS_DIRECTORY_FAMILY_SUBKEY;
inline constexpr char kPostofficeFamilyKey[] = KS_PRODUCT_ROOT KS_POSTOFFICE_FAMILY_SUBKEY;
inline constexpr char kSmtpFamilyKey[] = KS_PRODUCT_ROOT KS_SMTP_FAMILY_SUBKEY;

// Under a provider family's key: the chosen provider; under that provider's
// own subkey: the library that implements it.
inline constexpr char kVarCurrentProvider[] = "Current Provider";
inline constexpr char kVarProviderDll[] = "Provider DLL";

// Under kMailConnectorKey: the root of the postoffice folders.
inline constexpr char kVarMailRootDirectory[] = "Mail Root Directory";

// Under kStoreProviderKey: the dialect of the records' XML, "3", "4" or "6" by
// its first character; anything else (or nothing) is the default.
inline constexpr char kVarXmlVersion[] = "XML Version";
inline constexpr int kDefXmlVersion = 3;

}  // namespace ks
