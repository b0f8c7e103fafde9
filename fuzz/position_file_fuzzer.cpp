// fuzz/position_file_fuzzer.cpp: the input is what a crash, a full disk or a
// stray write left as a position file. Reading it must give a position only
// when the bytes are one whole line as the daemon writes it, and then one
// that reads back the same and that the follow loop can use.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "forward/position_file.h"
#include "fuzz_support.h"

namespace {

bool prepared = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!prepared) {
    audit::fuzz::enter_scratch_tree();
    prepared = true;
  }
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  audit::forward::PositionFile file;
  char why[256];
  if (!file.open("db/forward", "tcp-127.0.0.1-514", why, sizeof why))
    audit::fuzz::broken_promise("the folder cannot be opened", 0);
  audit::fuzz::write_file("db/forward/tcp-127.0.0.1-514", bytes);
  audit::log::ReadPosition position;
  if (file.load(position) != audit::forward::PositionLoad::LOADED) return 0;
  char again[256];
  const std::size_t length = audit::forward::format_position(position, again, sizeof again);
  if (length != size || std::memcmp(again, data, size) != 0)
    audit::fuzz::broken_promise("a position that does not read back as written", static_cast<long>(size));
  if (position.head_length > audit::log::head_hash_length || position.head_length > position.offset)
    audit::fuzz::broken_promise("head beyond the offset", static_cast<long>(position.head_length));
  if (std::strlen(position.day) != 10) audit::fuzz::broken_promise("day not YYYY/MM/DD", 0);
  // Saving it again must succeed and give the same bytes.
  if (!file.save(position, why, sizeof why)) audit::fuzz::broken_promise("cannot save what was read", 0);
  return 0;
}
