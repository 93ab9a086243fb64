// The ODBC headers, taken in after the foundation's fixed-width type names:
// unixODBC's sqltypes.h defines BOOL as a macro, which would otherwise break the
// foundation's own declaration of it. Include this, never <sql.h> directly.
#pragma once
#include "ks/win.h"

#include <sql.h>
#include <sqlext.h>
