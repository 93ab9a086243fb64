// Records of message filters, filter actions, criteria and tasks as they cross
// modules by pointer (filtertdprov and the filter front-end that loads it).
// Fixed layouts: text fields are NUL-terminated ANSI in fixed buffers, integers
// are 32-bit. Each record holds the columns of one table line (ColumnN is the
// line's column N; the field order is not the column order), the Postoffice and
// Mailbox that select the scope (both empty: the whole server), and for
// criteria and tasks the id that names their table.
#pragma once
#include <cstddef>
#include <cstdint>

struct FilterRecord {
  char Column1[128];  // the filter's id; names its task table
  char Column3[128];  // names its criteria table
  char Column4[128];
  int32_t Column2;
  char Column5[128];
  char Column6[1024];
  char Postoffice[128];
  char Mailbox[128];
  int32_t FilterPosition;  // in the record of new values of an edit: where the filter goes (from 1)
};
static_assert(sizeof(FilterRecord) == 3 * 128 + 4 + 128 + 1024 + 2 * 128 + 4);
static_assert(offsetof(FilterRecord, Column2) == 384);
static_assert(offsetof(FilterRecord, FilterPosition) == 1796);

struct FilterActionRecord {
  char Column1[128];  // the action's id, made by the provider when it adds the action
  char Column3[128];
  char Column4[128];
  int32_t Column2;
  char Column5[128];
  char Column6[128];
  char Postoffice[128];
  char Mailbox[128];
};
static_assert(sizeof(FilterActionRecord) == 3 * 128 + 4 + 4 * 128);
static_assert(offsetof(FilterActionRecord, Column5) == 388);

struct CriteriaRecord {
  char CriteriaID[128];  // names the table
  char Column2[128];
  char Column3[2048];
  int32_t Column1;
  char Column4[128];
  char Column5[128];
  int32_t Column6;
  char Postoffice[128];
  char Mailbox[128];
};
static_assert(sizeof(CriteriaRecord) == 128 + 128 + 2048 + 4 + 2 * 128 + 4 + 2 * 128);
static_assert(offsetof(CriteriaRecord, Column6) == 2564);

struct TaskRecord {
  char TaskID[128];  // names the table: the id of the filter it belongs to
  char Column2[128];
  char Column3[128];
  int32_t Column1;
  char Column4[128];
  char Column5[1024];
  char Postoffice[128];
  char Mailbox[128];
};
static_assert(sizeof(TaskRecord) == 3 * 128 + 4 + 128 + 1024 + 2 * 128);
static_assert(offsetof(TaskRecord, Column5) == 516);
