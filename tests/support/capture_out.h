// tests/support/capture_out.h: points the report output at memory for the
// life of the object.
#pragma once

#include <cstdio>
#include <string>

namespace audit::test {

class CaptureOut {
 public:
  CaptureOut();
  ~CaptureOut();
  CaptureOut(const CaptureOut&) = delete;
  CaptureOut& operator=(const CaptureOut&) = delete;
  // Everything written so far.
  std::string text();

 private:
  std::FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace audit::test
