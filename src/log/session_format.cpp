#include "log/session_format.h"

namespace audit::log {

Base128 decode_base128(const unsigned char* p, int width_bits) {
  std::uint64_t value = 0;
  int shift = 0;
  while ((*p & 0x80) != 0) {
    // Past the field's width a byte adds nothing; it is still consumed so
    // that the field ends where the format says it does.
    if (shift < width_bits) value |= static_cast<std::uint64_t>(*p & 0x7f) << shift;
    shift += 7;
    ++p;
  }
  if (width_bits < 64) value &= (std::uint64_t{1} << width_bits) - 1;
  return {value, p};
}

}  // namespace audit::log
