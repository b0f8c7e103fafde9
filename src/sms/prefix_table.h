// src/sms/prefix_table.h: the destination country of a phone number by its
// international dialling prefix; used by the reader and the SMS lines.
#pragma once

namespace audit::sms {

// The home country becomes that of `prefix` (a leading '!' dropped; null for
// none, and a prefix without '+' gives 0). The text is not kept.
void set_home_prefix(const char* prefix);

// Country index 0..261 of a NUL-terminated number; 0 = no country found.
// A number without a leading '+' gets the home country. Only reads: safe on
// any number of threads between calls of set_home_prefix.
[[nodiscard]] unsigned country_of(const char* number);

}  // namespace audit::sms
