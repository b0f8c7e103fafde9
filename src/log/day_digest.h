// src/log/day_digest.h: a closed day's digest, db/index/YYYY/MM/DD: the
// lines of its .gz that the reports without a row limit read, kept so that
// a report need not inflate the day again. Written by INDEX, read by the
// reports only while it still names its day file as that file is now.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/log_stream.h"

namespace audit::log {

// What a report reads of a day's digest. `sessions`: the name lines and the
// session records (an activity walk); `events`: the name lines and the event
// lines cut behind their text's first field (the SMS counts, whose consumers
// look no further into the text).
enum class DigestSection : std::uint32_t { none = 0, sessions = 1, events = 2 };

// Which section this run's days are read from; none (the start) reads every
// day from its file. Set before the walk starts, read by the day workers.
void set_digest_section(DigestSection section);
[[nodiscard]] DigestSection digest_section();

// The stream of `gz_path`'s ("db/audit/YYYY/MM/DD.gz") digest section when
// this run reads one and the digest is valid now; !ok() otherwise, and the
// caller reads the file.
[[nodiscard]] LogStream open_digest(const char* gz_path);

// The day file as it is now: what a digest names to be valid.
struct DayIdentity {
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;
  std::uint64_t inode = 0;
  std::uint32_t crc = 0;    // the gzip trailer's CRC-32
  std::uint32_t isize = 0;  // and its length of the text, modulo 2^32
  bool operator==(const DayIdentity&) const = default;
};
// False when the file cannot be opened, is no regular file or is too short
// for a gzip trailer.
[[nodiscard]] bool day_identity(const char* gz_path, DayIdentity& identity);

// A digest's fixed part, as read from its bytes.
struct DigestHeader {
  int year = 0;
  int month = 0;
  int day = 0;
  DayIdentity identity;
  struct Section {
    std::uint64_t offset = 0;  // of its stored (deflated) bytes in the file
    std::uint64_t stored = 0;
    std::uint64_t raw = 0;
    std::uint32_t crc = 0;  // of the stored bytes
  };
  Section sections[2];
};
inline constexpr std::uint32_t digest_format_version = 1;
inline constexpr std::size_t digest_header_size = 132;

// The header of a digest of `file_size` bytes from its first
// digest_header_size bytes: false unless the magic, the format version, the
// header's checksum and the sizes (the sections fill the file exactly) hold.
[[nodiscard]] bool parse_digest_header(const unsigned char* bytes, std::uint64_t file_size,
                                       DigestHeader& header);
// The section's lines from its stored bytes, in a block LogStream::open_memory
// takes (with its padding); nullptr when its checksum or its inflating fails.
[[nodiscard]] unsigned char* decode_digest_section(const DigestHeader& header, DigestSection section,
                                                   const unsigned char* stored, std::size_t& size);

// A digest's whole text in memory, malloc'd.
struct DigestImage {
  unsigned char* bytes = nullptr;
  std::size_t size = 0;
  DigestImage() = default;
  DigestImage(const DigestImage&) = delete;
  DigestImage& operator=(const DigestImage&) = delete;
  ~DigestImage();
};
// Builds the digest of day `year`-`month`-`day` from its .gz file; on
// failure returns false with `reason` set (a text that needs no freeing).
[[nodiscard]] bool build_day_digest(int year, int month, int day, DigestImage& image,
                                    const char*& reason);
// True when db/index/YYYY/MM/DD is a valid digest of that day's .gz now:
// its header, its identity and both sections' checksums hold.
[[nodiscard]] bool day_digest_valid(int year, int month, int day);

// "db/index/YYYY/MM/DD" of a day, into `path` (at least 40 bytes).
void digest_path(int year, int month, int day, char* path, std::size_t size);

}  // namespace audit::log
