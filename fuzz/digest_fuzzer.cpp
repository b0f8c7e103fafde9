// fuzz/digest_fuzzer.cpp: the input is yesterday's digest as it lies in
// db/index, read by the reports that read digests. The day file it names is
// fixed, so its identity is written into the input first (a digest naming
// another file is only ever passed over); each input is then read once with
// its checksums as they are and once with them made right, so that the
// inflating and the lines behind the checksums are reached too.
#include <isa-l/crc.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "log/day_digest.h"

namespace {

constexpr const char* day_path = "db/audit/2024/03/02.gz";
constexpr const char* digest_file = "db/index/2024/03/02";

const std::vector<std::vector<std::string>> requests = {
    {"2", "0", "actrep0/7", "*"},
    {"3", "0", "act0/3f", "@3"},
    {"2", "0", "sum;sms", "*"},
    {"2", "0", "sum;sms", "@3"},
    {"2", "0", "sms+46;", "*"},
    {"2", "0", "smsrep/2/;", "*"},
};

audit::log::DayIdentity identity;

void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void put64(std::string& s, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
std::uint64_t get64(const std::string& s, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::uint32_t crc(const std::string& s, std::size_t at, std::size_t n) {
  return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(s.data()) + at, n);
}

void read_with_reports(const std::string& digest) {
  audit::fuzz::write_file(digest_file, digest);
  for (const std::vector<std::string>& request : requests) {
    audit::fuzz::reset_state();
    const int status = audit::fuzz::run(request);
    if (status != 0 && status != 1) audit::fuzz::broken_promise("report status outside 0, 1", status);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  audit::fuzz::enter_scratch_tree();
  audit::fuzz::write_sample_catalogue();
  // The tree make_corpus cuts this target's seeds from.
  audit::fuzz::write_sample_log(3, 120, 10, 21);
  if (!audit::log::day_identity(day_path, identity)) audit::fuzz::broken_promise("no day file", 0);
  std::filesystem::create_directories("db/index/2024/03");
  audit::fuzz::silence_io();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string digest(reinterpret_cast<const char*>(data), size);
  if (digest.size() >= audit::log::digest_header_size) {
    put32(digest, 24, 2024);
    put32(digest, 28, 3);
    put32(digest, 32, 2);
    put64(digest, 40, identity.size);
    put64(digest, 48, static_cast<std::uint64_t>(identity.mtime_seconds));
    put64(digest, 56, static_cast<std::uint64_t>(identity.mtime_nanoseconds));
    put64(digest, 64, identity.inode);
    put32(digest, 72, identity.crc);
    put32(digest, 76, identity.isize);
  }
  read_with_reports(digest);
  if (digest.size() >= audit::log::digest_header_size) {
    std::uint64_t offset = audit::log::digest_header_size;
    for (std::size_t i = 0; i < audit::log::digest_sections; ++i) {
      const std::size_t at = audit::log::digest_section_at(i);
      const std::uint64_t stored = get64(digest, at);
      if (stored > digest.size() - offset) break;
      put32(digest, at + 16, crc(digest, static_cast<std::size_t>(offset), static_cast<std::size_t>(stored)));
      offset += stored;
    }
    const std::size_t checked = audit::log::digest_header_crc_at;
    put32(digest, checked, crc(digest, 0, checked));
    read_with_reports(digest);
  }
  return 0;
}
