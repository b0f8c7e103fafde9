// src/app/count_tables.h: the summary and SMS count tables printed after the
// period scan.
#pragma once

namespace audit::app {

void print_domain_sms_table();
void print_number_sms_table();
void print_summary_table();
void print_sms_country_tsv();

}  // namespace audit::app
