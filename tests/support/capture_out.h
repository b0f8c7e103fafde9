// tests/support/capture_out.h: points the report output at memory for the
// life of the object.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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

// A request run in this process: its exit status and its report output.
struct InProcessRun {
  int status = -1;
  std::string out;
};
// Runs the program on `words` (the arguments after its name) in this
// process, as main() would after its reset, its report output captured.
InProcessRun run_in_this_process(std::vector<std::string> words);

}  // namespace audit::test
