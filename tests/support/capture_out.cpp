/*
 * Sends report output to a growing memory stream; text() flushes first, because buffer_ and size_
 * are current only after a flush.
 */
#include "support/capture_out.h"

#include <cstdlib>

#include "events/html.h"

namespace audit::test {

CaptureOut::CaptureOut() {
  stream_ = open_memstream(&buffer_, &size_);
  events::set_out(stream_);
}

CaptureOut::~CaptureOut() {
  events::set_out(nullptr);
  std::fclose(stream_);
  std::free(buffer_);
}

std::string CaptureOut::text() {
  std::fflush(stream_);
  return std::string(buffer_, size_);
}

}  // namespace audit::test
