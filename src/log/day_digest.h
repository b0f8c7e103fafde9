// src/log/day_digest.h: a closed day's digest, db/index/YYYY/MM/DD: the
// lines of its .gz that the reports without a row limit read, kept so that
// a report need not inflate the day again. Written by INDEX, read by the
// reports only while it still names its day file as that file is now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "log/log_stream.h"

namespace audit::log {

struct RecordedDay;

// What a report reads of a day's digest. `sessions`: the name lines and the
// session records (an activity walk); `events`: the name lines and the event
// lines cut behind their text's first field, grouped by code so that a run
// inflates only the codes it reads (the SMS counts, whose consumers look no
// further into the text); `domain_table`: the day's counts per
// domain as the SMS count per domain over every code and no selection
// leaves them, or, where the day has none for this run's codes, `events`.
enum class DigestSection : std::uint32_t { none = 0, sessions = 1, events = 2, domain_table = 3 };
inline constexpr std::size_t digest_sections = 3;

// Which section this run's days are read from; none (the start) reads every
// day from its file. Set before the walk starts, read by the day workers;
// domain_table also takes note of the codes the run reads.
void set_digest_section(DigestSection section);
[[nodiscard]] DigestSection digest_section();

// The stream of `gz_path`'s ("db/audit/YYYY/MM/DD.gz") digest section when
// this run reads one and the digest is valid now; !ok() otherwise, and the
// caller reads the file.
[[nodiscard]] LogStream open_digest(const char* gz_path);

// What a day's domain table holds, handed over in its order: the name
// lines (raw, as the file has them), the count of the other lines and of
// the events that passed, the ids in the order the day first took their
// entries, and the counts per id in the order they began.
class DomainTableSink {
 public:
  virtual bool name(std::uint32_t id, const char* text, std::size_t length) = 0;
  virtual void lines(std::int64_t other_lines, std::int64_t passing) = 0;
  virtual bool id(std::uint32_t id) = 0;
  virtual bool count(std::uint32_t id, std::int32_t count) = 0;

 protected:
  DomainTableSink() = default;
  ~DomainTableSink() = default;
};
// Hands `sink` the day's domain table when this run reads one, the digest
// is valid now and its table was made for the codes this run reads; false
// otherwise (the sink then heard nothing, or ran out of memory: it answered
// false), and the caller reads the events.
[[nodiscard]] bool read_domain_table(const char* gz_path, DomainTableSink& sink);
// Domain tables read whole since the process began (any thread).
[[nodiscard]] std::size_t domain_tables_read();
// The day's domain table as a day read ahead (log/day_workers.h), for the
// merge to replay as if the day had been read: read_domain_table into an
// empty `day`; false as it says, with the day marked failed when memory ran
// out while it was being filled.
[[nodiscard]] bool record_domain_table(const char* gz_path, RecordedDay& day);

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
    std::uint64_t offset = 0;  // of its stored bytes in the file
    std::uint64_t stored = 0;
    std::uint64_t raw = 0;
    std::uint32_t crc = 0;  // of the stored bytes
    bool deflated = false;  // stored raw-deflated, or as they are
  };
  Section sections[digest_sections];  // sessions, events, domain table
};
inline constexpr std::uint32_t digest_format_version = 3;
inline constexpr std::size_t digest_header_size = 156;
// The header's checksum, of the bytes before it, sits here.
inline constexpr std::size_t digest_header_crc_at = digest_header_size - 4;
// Where section i's stored size (8), raw size (8), checksum (4) and its kind
// and method (4) are.
inline constexpr std::size_t digest_section_at(std::size_t i) { return 80 + 24 * i; }

// The header of a digest of `file_size` bytes from its first
// digest_header_size bytes: false unless the magic, the format version, the
// header's checksum and the sizes (the sections fill the file exactly) hold.
[[nodiscard]] bool parse_digest_header(const unsigned char* bytes, std::uint64_t file_size,
                                       DigestHeader& header);
// The section's bytes from its stored ones, in a block LogStream::open_memory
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
// The domain table is made when the run reads that section (its consumer
// the count per domain, every code, no selection) and the day lets it.
[[nodiscard]] bool build_day_digest(int year, int month, int day, DigestImage& image,
                                    const char*& reason);
// True when db/index/YYYY/MM/DD is a valid digest of that day's .gz now:
// its header, its identity and every section's checksum hold, and a run
// that reads the domain table finds the table it would make itself.
[[nodiscard]] bool day_digest_valid(int year, int month, int day);

// What the digest of `bytes` holds, whatever bytes the deflater chose for
// it: its header's day and identity, then each section (an event section
// piece by piece) as the reports read it. False when the digest is not
// whole. Two digests with the same contents serve every report alike.
[[nodiscard]] bool digest_contents(const std::string& bytes, std::string& contents);

// "db/index/YYYY/MM/DD" of a day, into `path` (at least 40 bytes).
void digest_path(int year, int month, int day, char* path, std::size_t size);

}  // namespace audit::log
