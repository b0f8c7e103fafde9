// tools/gzip_writer.h: writes gzip files with the in-process deflater, for
// the sample-appliance generator and the tests (the tool itself only reads).
#pragma once

#include <string>
#include <string_view>

namespace audit::tools {

// One gzip member of `data`; false when the file cannot be written.
[[nodiscard]] bool write_gzip_file(const std::string& path, std::string_view data);

// The gzip member of `data` as bytes.
[[nodiscard]] std::string gzip_bytes(std::string_view data);

}  // namespace audit::tools
