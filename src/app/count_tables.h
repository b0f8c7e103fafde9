// src/app/count_tables.h: the summary and SMS count tables printed after the
// period scan.
#pragma once

#include <cstdint>

namespace audit::app {

// The HTML tables walk the key table in its own order (chain 0 to 16383,
// newest entry first), write the head before the first row of the run only
// (`rows_printed`, the walk's count, still 0) and count every row in it. A
// table without a qualifying entry writes nothing.

// SMS count per domain: every entry with a non-zero count. Empties
// domain_filter first, so the domain column stays and a later link carries
// an empty obj value.
void print_domain_sms_table(std::int32_t& rows_printed);
// SMS count per domain, user and number: the two-word counter entries.
void print_number_sms_table(std::int32_t& rows_printed);
// Event count per domain, user, event and object: the five-word counter entries.
void print_summary_table(std::int32_t& rows_printed);
// Tab-separated per-event, per-country SMS counts as report_flags selects;
// no head, no closing markup.
void print_sms_country_tsv();

}  // namespace audit::app
