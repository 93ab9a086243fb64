// Catalogue entries of the filter, filter-action, criteria and task records.
#include "kscat/catalogue.h"
#include "ks/records_filter.h"

// Nine fields of FilterRecord. The columns are named in the order 1, 3, 4, 2, 5, 6 rather than by
// number, followed by Postoffice, Mailbox and FilterPosition.
KSCAT_RECORD(FilterRecord, KSCAT_FIELD(FilterRecord, Column1), KSCAT_FIELD(FilterRecord, Column3),
             KSCAT_FIELD(FilterRecord, Column4), KSCAT_FIELD(FilterRecord, Column2),
             KSCAT_FIELD(FilterRecord, Column5), KSCAT_FIELD(FilterRecord, Column6),
             KSCAT_FIELD(FilterRecord, Postoffice), KSCAT_FIELD(FilterRecord, Mailbox),
             KSCAT_FIELD(FilterRecord, FilterPosition));

// Names the same columns in the same order as FilterRecord, then Postoffice and Mailbox, but has
// no FilterPosition.
KSCAT_RECORD(FilterActionRecord, KSCAT_FIELD(FilterActionRecord, Column1),
             KSCAT_FIELD(FilterActionRecord, Column3), KSCAT_FIELD(FilterActionRecord, Column4),
             KSCAT_FIELD(FilterActionRecord, Column2), KSCAT_FIELD(FilterActionRecord, Column5),
             KSCAT_FIELD(FilterActionRecord, Column6), KSCAT_FIELD(FilterActionRecord, Postoffice),
             KSCAT_FIELD(FilterActionRecord, Mailbox));

// CriteriaID comes first, then Column2, Column3 and Column1 ahead of Columns 4 to 6, then
// Postoffice and Mailbox.
KSCAT_RECORD(CriteriaRecord, KSCAT_FIELD(CriteriaRecord, CriteriaID),
             KSCAT_FIELD(CriteriaRecord, Column2), KSCAT_FIELD(CriteriaRecord, Column3),
             KSCAT_FIELD(CriteriaRecord, Column1), KSCAT_FIELD(CriteriaRecord, Column4),
             KSCAT_FIELD(CriteriaRecord, Column5), KSCAT_FIELD(CriteriaRecord, Column6),
             KSCAT_FIELD(CriteriaRecord, Postoffice), KSCAT_FIELD(CriteriaRecord, Mailbox));

// TaskRecord names no Column6. After TaskID come Column2, Column3, Column1, Column4 and Column5,
// then Postoffice and Mailbox.
KSCAT_RECORD(TaskRecord, KSCAT_FIELD(TaskRecord, TaskID), KSCAT_FIELD(TaskRecord, Column2),
             KSCAT_FIELD(TaskRecord, Column3), KSCAT_FIELD(TaskRecord, Column1),
             KSCAT_FIELD(TaskRecord, Column4), KSCAT_FIELD(TaskRecord, Column5),
             KSCAT_FIELD(TaskRecord, Postoffice), KSCAT_FIELD(TaskRecord, Mailbox));
