// src/sms/prefix_table.h: the destination country of a phone number by its
// international dialling prefix; used by the reader and the SMS lines.
#pragma once

namespace audit::sms {

// The pending home prefix (a leading '!' dropped); forgets the cached home country.
void set_home_prefix(const char* prefix);

// Country index 0..261 of a NUL-terminated number; 0 = no country found.
[[nodiscard]] unsigned country_of(const char* number);

}  // namespace audit::sms
