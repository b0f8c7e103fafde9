// src/sms/prefix_table.h: the destination country of a phone number by its
// international dialling prefix; used by the reader and the SMS lines.
#pragma once

namespace audit::sms {

// The pending home prefix (a leading '!' dropped; null for none); forgets the
// cached home country. The text is copied.
void set_home_prefix(const char* prefix);

// Country index 0..261 of a NUL-terminated number; 0 = no country found.
// A number without a leading '+' gets the home country, worked out from the
// pending prefix on the first such call and cached after it.
[[nodiscard]] unsigned country_of(const char* number);

}  // namespace audit::sms
