/*
 * Compresses a byte string in memory into one gzip member with ISA-L, and writes such a member to
 * a file.
 */
#include "gzip_writer.h"

#include <isa-l/igzip_lib.h>

#include <cstdio>
#include <vector>

namespace audit::tools {

std::string gzip_bytes(std::string_view data) {
  isal_zstream stream;
  isal_deflate_init(&stream);
  // Level 1 needs this work buffer, which must stay alive until the last isal_deflate call.
  std::vector<unsigned char> level_buf(ISAL_DEF_LVL1_DEFAULT);
  stream.level = 1;
  stream.level_buf = level_buf.data();
  stream.level_buf_size = static_cast<uint32_t>(level_buf.size());
  stream.gzip_flag = IGZIP_GZIP;
  stream.end_of_stream = 1;
  stream.flush = NO_FLUSH;
  stream.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uint32_t>(data.size());
  std::string result;
  std::vector<unsigned char> chunk(1 << 16);
  // Output may exceed one 64 KiB chunk, so the loop hands over a fresh chunk each round until the
  // trailer is out.
  do {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uint32_t>(chunk.size());
    if (isal_deflate(&stream) != COMP_OK) return {};
    result.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream.avail_out);
  } while (stream.internal_state.state != ZSTATE_END);
  return result;
}

bool write_gzip_file(const std::string& path, std::string_view data) {
  const std::string bytes = gzip_bytes(data);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write; its result also
  // reports data that failed to flush.
  return std::fclose(f) == 0 && ok;
}

}  // namespace audit::tools
