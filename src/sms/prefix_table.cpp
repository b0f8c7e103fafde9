#include "sms/prefix_table.h"

namespace audit::sms {
void set_home_prefix(const char*) {}
unsigned country_of(const char*) { return 0; }  // TODO: stub
}  // namespace audit::sms
