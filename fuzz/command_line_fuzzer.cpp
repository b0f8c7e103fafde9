// fuzz/command_line_fuzzer.cpp: the input is an argument vector, its words
// separated by NUL bytes, run in a small generated appliance tree.
//
// Three kinds of vector are passed over, since they do what they should but
// not what a fuzzer can afford: REMOTE as the first request word (the
// forwarder never returns), an -S path with a '/' (the extra file is deleted
// once opened, and the path could name any file), and a -d path that is
// absolute or climbs out of the tree (/dev/zero never ends).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr std::size_t max_words = 64;

bool affordable(const std::vector<std::string>& words) {
  std::size_t next = 0;
  // The program's own option walk: only the second letter counts, and -d,
  // -l and -q take the next word whatever it is.
  while (next < words.size() && !words[next].empty() && words[next][0] == '-') {
    const std::string& option = words[next++];
    const char letter = option.size() > 1 ? option[1] : '\0';
    if (letter == 'S' && option.find('/') != std::string::npos) return false;
    if (letter == 'd' || letter == 'l' || letter == 'q') {
      if (next >= words.size()) return true;
      const std::string& value = words[next++];
      if (letter == 'd' && (value.empty() ? false : value[0] == '/')) return false;
      if (letter == 'd' && value.find("..") != std::string::npos) return false;
    }
  }
  return next >= words.size() || words[next] != "REMOTE";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  audit::fuzz::enter_scratch_tree();
  audit::fuzz::write_sample_log(3, 40, 6, 9);
  audit::fuzz::silence_io();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0) {
      words.back().push_back(static_cast<char>(data[i]));
    } else {
      if (words.size() == max_words) return 0;
      words.emplace_back();
    }
  }
  if (size == 0) words.clear();
  if (!affordable(words)) return 0;
  audit::fuzz::reset_state();
  const int status = audit::fuzz::run(words);
  if (status != 0 && status != 1 && status != 5 && status != 8) {
    audit::fuzz::broken_promise("exit status outside 0, 1, 5, 8", status);
  }
  return 0;
}
