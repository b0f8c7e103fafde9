#include "support/capture_out.h"

#include <cstdlib>

#include "app/command_line.h"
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

InProcessRun run_in_this_process(std::vector<std::string> words) {
  words.insert(words.begin(), "auditreport");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  InProcessRun run;
  CaptureOut out;
  run.status = static_cast<int>(app::run_program(static_cast<int>(words.size()), argv.data()));
  events::flush_out();
  run.out = out.text();
  return run;
}

}  // namespace audit::test
