#include "log/dump.h"

#include <cstdio>

#include "base/output.h"
#include "log/log_stream.h"
#include "log/session_format.h"

namespace audit::log {

namespace {

constexpr std::size_t dump_line_size = 8096;

// A session record: the kind byte, then every field as a 64-bit hex number.
// The text of a line ends at its newline or at its first NUL.
void dump_record(std::FILE* out, const unsigned char* line) {
  std::fprintf(out, "<%02x>", line[0]);
  const unsigned char* position = line + 1;
  for (;;) {
    if (*position == '\n' || *position == '\0') {
      std::fputs("\n", out);
      return;
    }
    Base128 field = decode_base128(position, 64);
    std::fprintf(out, "\t%llx", static_cast<unsigned long long>(field.value));
    const unsigned char terminator = *field.terminator;
    if (terminator == '\t') {
      position = field.terminator + 1;
      continue;
    }
    if (terminator != '\n') {
      // An END_ALL whose time runs into other bytes has lost its newline:
      // the next line of the file follows it, so show that line.
      if (line[0] == static_cast<unsigned char>(RecordKind::END_ALL)) {
        std::fprintf(out, "--ADD MISSING NL[%s]",
                     reinterpret_cast<const char*>(field.terminator));
      } else {
        std::fprintf(out, "--BAD LINE TERM: %x", terminator);
      }
    }
    std::fputs("\n", out);
    return;
  }
}

}  // namespace

void dump_log(const char* path) {
  LogStream stream = path[0] == '-' && path[1] == '\0' ? LogStream::open_standard_input()
                                                       : LogStream::open_plain(path);
  if (!stream.ok()) return;
  std::FILE* out = base::out();
  char line[dump_line_size];
  for (std::size_t length; (length = stream.read_line(line, sizeof line)) != 0;) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(line);
    if (bytes[0] < 0x80) {
      std::fwrite(line, 1, length, out);
    } else {
      dump_record(out, bytes);
    }
  }
}

}  // namespace audit::log
