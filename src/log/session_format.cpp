#include "log/session_format.h"

namespace audit::log {
Base128 decode_base128(const unsigned char* p, int) { return {0, p}; }  // TODO: stub
}  // namespace audit::log
