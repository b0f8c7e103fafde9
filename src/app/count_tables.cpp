#include "app/count_tables.h"

namespace audit::app {
void print_domain_sms_table() {}
void print_number_sms_table() {}
void print_summary_table() {}
void print_sms_country_tsv() {}  // TODO: stub
}  // namespace audit::app
