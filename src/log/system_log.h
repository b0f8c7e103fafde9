// src/log/system_log.h: the daemon's reports to the local system log, used by
// the forwarder and the live-log reader; tests replace the sink to read them.
#pragma once

namespace audit::log {

// Where reports go. The real sink is openlog(3)/syslog(3); a test sink may
// record instead. `write` gets the finished text (no "%" is interpreted).
struct SystemLogSink {
  void (*open)(const char* identity, int option, int facility) = nullptr;
  void (*write)(int level, const char* text) = nullptr;
};

// The sink in use; the real one until a test installs another.
extern SystemLogSink system_log_sink;
extern const SystemLogSink real_system_log;

// Opens the system log as the daemon: "ZUROZO", LOG_NDELAY, LOG_LOCAL7.
void open_system_log();

// Formats like printf (cut at 1023 bytes) and writes the text at LOG_INFO.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace audit::log
