// Catalogue entry of the test record.
#include "kscat/catalogue.h"
#include "kscat/test_record.h"

KSCAT_RECORD(KsTestRecord, KSCAT_FIELD(KsTestRecord, Name), KSCAT_FIELD(KsTestRecord, Count),
             KSCAT_FIELD(KsTestRecord, Note), KSCAT_FIELD(KsTestRecord, Flags));
