/*
 * Formats each report into a stack buffer and passes the finished text through whichever sink
 * system_log_sink holds at that moment.
 */
#include "log/system_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace audit::log {

namespace {

void open_real(const char* identity, int option, int facility) {
  // openlog may keep this pointer, so the string must outlive every later syslog call.
  openlog(identity, option, facility);
}

void write_real(int level, const char* text) { syslog(level, "%s", text); }

}  // namespace

const SystemLogSink real_system_log = {open_real, write_real};
SystemLogSink system_log_sink = real_system_log;

void open_system_log() { system_log_sink.open("ZUROZO", LOG_NDELAY, LOG_LOCAL7); }

void report(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  system_log_sink.write(LOG_INFO, text);
}

}  // namespace audit::log
