// A record used only by the tests of kshost and its grammar: one field of each
// kind, in the fixed-layout style of the system's records.
#pragma once
#include <cstdint>

struct KsTestRecord {
  char Name[32];
  int32_t Count;
  char Note[64];
  int32_t Flags;
};
static_assert(sizeof(KsTestRecord) == 104, "KsTestRecord layout");
