// A storage provider that answers at once: PostofficeGet returns 1 without
// reading or writing the record, so a call forwarded to it costs the
// front-end's own work and nothing else.
#include "ks/records_postoffice.h"

extern "C" __attribute__((visibility("default"))) int PostofficeGet(PostofficeRecord* /*record*/) {
  return 1;
}
