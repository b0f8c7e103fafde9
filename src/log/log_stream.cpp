#include "log/log_stream.h"

namespace audit::log {
struct LogStream::Impl {};
LogStream::LogStream() = default;
LogStream LogStream::open_plain(const char*) { return LogStream(); }
LogStream LogStream::open_gzip(const char*) { return LogStream(); }
LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&&) noexcept = default;
LogStream::~LogStream() = default;
bool LogStream::ok() const { return false; }
std::size_t LogStream::read_line(char*, std::size_t) { return 0; }  // TODO: stub
}  // namespace audit::log
