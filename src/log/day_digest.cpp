#include "log/day_digest.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/run_settings.h"
#include "log/day_reader.h"
#include "log/day_reader_detail.h"
#include "log/day_workers.h"
#include "log/field_scan.h"
#include "log/line_handler.h"
#include "tables/open_index.h"

namespace audit::log {

namespace {

// The layout, little-endian throughout:
//   0  magic (8)             8  format version        12 header size
//   16 file size (8)         24 year, month, day, 0 (4 x 4)
//   40 .gz size (8)          48 mtime seconds (8)     56 mtime nanoseconds (8)
//   64 inode (8)             72 trailer CRC-32        76 trailer ISIZE
//   80 three sections of 24: stored size (8), raw size (8), CRC-32 of the
//      stored bytes, kind (1 to 3) with its method in the next byte (0 as
//      they are, 1 raw-deflated)
//   152 CRC-32 of bytes 0 to 151
//   156 the sections' stored bytes, sessions, events (laid out as the
//      event groups below say), domain table; nothing after. A day without
//      a domain table has that section empty.
// The sessions and the domain table are stored as they are: a year of
// either is a few megabytes, and inflating them was the largest part of the
// time of the reports that read them.
// The magic begins with a byte above 0x7f so that no text file starts with it.
constexpr unsigned char magic[8] = {0x89, 'D', 'A', 'Y', 'D', 'G', 'S', 'T'};
constexpr std::size_t checked_header = digest_header_crc_at;
// Deflate expands at most about 1032 times; a header that claims more lies.
constexpr std::uint64_t most_expansion = 1032;
constexpr std::uint64_t largest_section = std::uint64_t{1} << 32;
constexpr std::uint32_t method_stored = 0;
constexpr std::uint32_t method_deflate = 1;

// The codes a run reads (0 to highest_code, enabled): a domain table made
// for other codes counted other events. At most 2000 codes.
struct CodeSet {
  std::uint32_t bits = 0;
  unsigned char map[250] = {};
  bool operator==(const CodeSet&) const = default;
};
CodeSet run_codes;
std::atomic<std::size_t> tables_read{0};

DigestSection run_section = DigestSection::none;

void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t get32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t crc_of(const unsigned char* data, std::size_t size) {
  return crc32_gzip_refl(0, data, size);
}

// Reads exactly `size` bytes at `offset`; false on a short read or error.
bool read_at(int fd, unsigned char* buf, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, buf, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool identity_of(int fd, DayIdentity& identity) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 18) return false;
  unsigned char trailer[8];
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!read_at(fd, trailer, sizeof trailer, size - 8)) return false;
  identity.size = size;
  identity.mtime_seconds = st.st_mtim.tv_sec;
  identity.mtime_nanoseconds = st.st_mtim.tv_nsec;
  identity.inode = st.st_ino;
  identity.crc = get32(trailer);
  identity.isize = get32(trailer + 4);
  return true;
}

bool date_of(const char* gz_path, int& year, int& month, int& day) {
  char tail = 0;
  return std::sscanf(gz_path, "db/audit/%d/%d/%d.g%c", &year, &month, &day, &tail) == 4 &&
         tail == 'z';
}

// A growing malloc'd byte string; false from put once memory ran out.
struct Bytes {
  unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  bool failed = false;
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { std::free(data); }
  bool put(const void* bytes, std::size_t n) {
    if (failed) return false;
    if (n == 0) return true;
    if (size + n > capacity) {
      std::size_t grown = capacity < 65536 ? 65536 : capacity * 2;
      while (grown < size + n) grown *= 2;
      void* bigger = std::realloc(data, grown);
      if (bigger == nullptr) {
        failed = true;
        return false;
      }
      data = static_cast<unsigned char*>(bigger);
      capacity = grown;
    }
    std::memcpy(data + size, bytes, n);
    size += n;
    return true;
  }
};

// The line as the reader takes it: a first piece that does not end its line
// is followed in the file by continuation pieces the reader passes over;
// here a lone newline stands for them, which the reader passes over alike.
void keep_piece(Bytes& out, const char* piece, std::size_t length) {
  (void)out.put(piece, length);
  if (piece[length - 1] != '\n' && length >= detail::longest_piece) (void)out.put("\n", 1);
}

// The line up to the first byte of its text's first field (at `field`),
// then from `cut` to `end`: what lies between is passed over by every reader
// of a digest.
void keep_first_field(Bytes& out, const char* piece, std::size_t field, std::size_t cut,
                      std::size_t end) {
  (void)out.put(piece, cut < field + 1 ? cut : field + 1);
  if (cut < end) (void)out.put(piece + cut, end - cut);
}

// An event line with its text cut behind the tab that ends the text's first
// field: the fields, the text's first byte and its first field are what the
// SMS count reports read of it. Lines that do not end in their newline or
// hold a NUL are kept whole.
void keep_event_piece(Bytes& out, const char* piece, std::size_t length) {
  if (piece[length - 1] != '\n' || std::memchr(piece, '\0', length) != nullptr)
    return keep_piece(out, piece, length);
  // Of the first field, the number counts from its first digit or '+' on,
  // and the "G" rule reads its first byte: the bytes between go.
  const char* const last = piece + length - 1;  // the newline
  const char* field = piece;  // where the text's first field begins
  for (int tabs = 0; tabs < 6; ++tabs) {
    const void* tab = std::memchr(field, '\t', static_cast<std::size_t>(last - field));
    if (tab == nullptr) return (void)out.put(piece, length);
    field = static_cast<const char*>(tab) + 1;
  }
  const auto* tab = static_cast<const char*>(std::memchr(field, '\t', static_cast<std::size_t>(last - field)));
  const char* const field_end = tab != nullptr ? tab : last;
  const char* number = field;
  while (number < field_end && !((*number >= '0' && *number <= '9') || *number == '+')) ++number;
  const auto at = [piece](const char* p) { return static_cast<std::size_t>(p - piece); };
  if (tab == nullptr) return keep_first_field(out, piece, at(field), at(number), length);
  keep_first_field(out, piece, at(field), at(number), at(tab) + 1);
  (void)out.put("\n", 1);
}

// `stored` bytes of a section or piece, as they are or raw-deflated, into
// `into`, which has room for exactly `raw`; false when they do not give
// exactly that many.
bool unpack(const unsigned char* stored, std::uint64_t stored_size, bool deflated,
            unsigned char* into, std::uint64_t raw) {
  if (!deflated) {
    if (raw != stored_size) return false;
    if (raw > 0) std::memcpy(into, stored, static_cast<std::size_t>(raw));
    return true;
  }
  if (raw == 0) return true;
  auto* state = new (std::nothrow) inflate_state;
  if (state == nullptr) return false;
  isal_inflate_init(state);
  state->crc_flag = ISAL_DEFLATE;
  state->next_in = const_cast<unsigned char*>(stored);
  state->avail_in = static_cast<std::uint32_t>(stored_size);
  state->next_out = into;
  state->avail_out = static_cast<std::uint32_t>(raw);
  const bool done = isal_inflate_stateless(state) == ISAL_DECOMP_OK && state->total_out == raw;
  delete state;
  return done;
}

bool deflate_into(const Bytes& raw, Bytes& image, std::uint64_t& stored, std::uint32_t& crc) {
  const std::size_t bound = raw.size + raw.size / 8 + 1024;
  auto* out = static_cast<unsigned char*>(std::malloc(bound));
  // Cleared, and of the small size, which compresses these texts as well
  // as the large one and varies less: the deflater's matches can differ
  // from one run to the next over the same text, so two digests are the
  // same when their contents are (digest_contents), not their bytes.
  auto* level_buf = static_cast<unsigned char*>(std::calloc(1, ISAL_DEF_LVL1_SMALL));
  auto* stream = new (std::nothrow) isal_zstream{};
  bool done = out != nullptr && level_buf != nullptr && stream != nullptr;
  if (done) {
    isal_deflate_stateless_init(stream);
    stream->level = 1;
    stream->level_buf = level_buf;
    stream->level_buf_size = ISAL_DEF_LVL1_SMALL;
    stream->gzip_flag = IGZIP_DEFLATE;
    stream->end_of_stream = 1;
    stream->flush = NO_FLUSH;
    stream->next_in = raw.data;
    stream->avail_in = static_cast<std::uint32_t>(raw.size);
    stream->next_out = out;
    stream->avail_out = static_cast<std::uint32_t>(bound);
    done = raw.size < largest_section && isal_deflate_stateless(stream) == COMP_OK &&
           stream->avail_in == 0;
  }
  if (done) {
    stored = stream->total_out;
    crc = crc_of(out, stream->total_out);
    done = image.put(out, stream->total_out);
  }
  delete stream;
  std::free(level_buf);
  std::free(out);
  return done;
}

// The event section, laid out so that a report reads only the lines of the
// codes it asks for: a line of a code not asked for fails the reader's code
// check whatever else it holds, and inflating every line was most of the
// time of a report of a few codes. It holds, as they are:
//   groups G (4), event lines N (4)
//   G + 2 pieces of 40: offset in the section (8), stored (8), raw (8),
//   CRC-32 of the stored bytes (4), code (4), method (4: as they are, or
//   raw-deflated), 0 (4): the order of the lines (each line's group, 2
//   bytes), the name lines, then one group a code
//   CRC-32 of the bytes before it (4)
// then each piece's stored bytes. The group of code no_code holds the lines
// whose code the reader would not decide on alone (it is read always).
// Pieces under small_piece bytes are kept as they are: deflating them saves
// little.
constexpr std::int32_t no_code = -1;
constexpr std::uint32_t largest_code = 1999;  // the catalogue's last slot
constexpr std::size_t piece_size = 40;
constexpr std::size_t small_piece = 4096;
constexpr std::size_t group_slots = largest_code + 2;  // the codes, then no_code

// The code whose group an event line goes to, or false when every reader
// passes the line over (its code is outside the catalogue). The code is the
// one the reader's own look ahead gives, which is the code its full read of
// the fields gives whenever that read succeeds; a line it cannot look into
// goes to the group that is always read.
bool group_code_of(const char* piece, std::size_t length, std::int32_t& code) {
  std::int32_t peeked = 0;
  if (!peek_decimal_field(peeked, piece, piece + length + 1, 5)) {
    code = no_code;
    return true;
  }
  if (peeked < 0 || peeked > static_cast<std::int32_t>(largest_code)) return false;
  code = peeked;
  return true;
}

class EventGroups {
 public:
  EventGroups() { std::memset(slot_of_, 0, sizeof slot_of_); }
  EventGroups(const EventGroups&) = delete;
  EventGroups& operator=(const EventGroups&) = delete;
  ~EventGroups() {
    for (std::size_t i = 0; i < count_; ++i) delete groups_[i].lines;
  }

  Bytes names;
  bool failed = false;

  void add_event(const char* piece, std::size_t length) {
    std::int32_t code = 0;
    if (!group_code_of(piece, length, code)) return;
    const std::size_t slot = code == no_code ? group_slots - 1 : static_cast<std::size_t>(code);
    if (slot_of_[slot] == 0) {
      auto* lines = new (std::nothrow) Bytes;
      if (lines == nullptr) {
        failed = true;
        return;
      }
      groups_[count_] = {code, lines};
      slot_of_[slot] = static_cast<std::uint16_t>(++count_);
    }
    const std::uint16_t group = static_cast<std::uint16_t>(slot_of_[slot] - 1);
    Bytes& lines = *groups_[group].lines;
    keep_event_piece(lines, piece, length);
    // The file's last line, without its newline, ends like any other here:
    // the reader ends its text at the newline as at the end of the file.
    if (piece[length - 1] != '\n' && length < detail::longest_piece) (void)lines.put("\n", 1);
    const unsigned char entry[2] = {static_cast<unsigned char>(group), static_cast<unsigned char>(group >> 8)};
    if (!order_.put(entry, sizeof entry)) failed = true;
  }

  // The section's bytes, as above.
  bool write(Bytes& out) const {
    const std::size_t pieces = count_ + 2;
    const std::size_t directory = 8 + pieces * piece_size;
    unsigned char head[8];
    put32(head, static_cast<std::uint32_t>(count_));
    put32(head + 4, static_cast<std::uint32_t>(order_.size / 2));
    if (!out.put(head, sizeof head)) return false;
    const std::size_t table_at = out.size;
    unsigned char blank[piece_size] = {};
    for (std::size_t i = 0; i < pieces; ++i) {
      if (!out.put(blank, sizeof blank)) return false;
    }
    const unsigned char crc_room[4] = {};
    if (!out.put(crc_room, sizeof crc_room)) return false;
    for (std::size_t i = 0; i < pieces; ++i) {
      const Bytes& raw = i == 0 ? order_ : i == 1 ? names : *groups_[i - 2].lines;
      const std::size_t offset = out.size;
      std::uint64_t stored = raw.size;
      std::uint32_t crc = 0;
      const bool deflated = raw.size >= small_piece;
      if (deflated) {
        if (!deflate_into(raw, out, stored, crc)) return false;
      } else {
        if (!out.put(raw.data, raw.size)) return false;
        crc = crc_of(out.data + offset, raw.size);
      }
      unsigned char* entry = out.data + table_at + i * piece_size;
      put64(entry, offset);
      put64(entry + 8, stored);
      put64(entry + 16, raw.size);
      put32(entry + 24, crc);
      put32(entry + 28, static_cast<std::uint32_t>(i < 2 ? no_code : groups_[i - 2].code));
      put32(entry + 32, deflated ? method_deflate : method_stored);
    }
    put32(out.data + directory, crc_of(out.data, directory));
    return !failed && !order_.failed && !names.failed;
  }

 private:
  struct Group {
    std::int32_t code;
    Bytes* lines;
  };
  Group groups_[group_slots];
  std::size_t count_ = 0;
  std::uint16_t slot_of_[group_slots];  // group + 1, 0 while none
  Bytes order_;
};

// One piece of an event section as read from it.
struct EventPiece {
  std::uint64_t offset = 0, stored = 0, raw = 0;
  std::uint32_t crc = 0;
  std::int32_t code = 0;
  bool deflated = false;
};

// The piece described at `entry`; false when the description cannot be one.
bool parse_piece(const unsigned char* entry, EventPiece& p) {
  p.offset = get64(entry);
  p.stored = get64(entry + 8);
  p.raw = get64(entry + 16);
  p.crc = get32(entry + 24);
  p.code = static_cast<std::int32_t>(get32(entry + 28));
  const std::uint32_t method = get32(entry + 32);
  p.deflated = method == method_deflate;
  return (method == method_stored || method == method_deflate) && get32(entry + 36) == 0 &&
         p.raw < largest_section &&
         (p.deflated ? p.raw <= p.stored * most_expansion + 1024 : p.raw == p.stored);
}

// Reads bytes of one section of an open digest: `size` at `offset` within
// the section, false past its end or on a short read.
struct SectionBytes {
  int fd;
  std::uint64_t start;
  std::uint64_t size;
  bool read(std::uint64_t offset, std::uint64_t n, unsigned char* into) const {
    if (offset > size || n > size - offset) return false;
    return n == 0 || read_at(fd, into, static_cast<std::size_t>(n), start + offset);
  }
};

// `piece` of `section` into `into` (raw bytes of room); false when it lies
// outside the section, its checksum fails or it does not inflate to its size.
bool inflate_piece(const SectionBytes& section, const EventPiece& piece, unsigned char* into) {
  const auto holds = [&piece](const unsigned char* bytes) {
    return crc_of(bytes, static_cast<std::size_t>(piece.stored)) == piece.crc;
  };
  if (!piece.deflated) return section.read(piece.offset, piece.stored, into) && holds(into);
  auto* stored = static_cast<unsigned char*>(std::malloc(piece.stored + 1));
  const bool done = stored != nullptr && section.read(piece.offset, piece.stored, stored) &&
                    holds(stored) && unpack(stored, piece.stored, true, into, piece.raw);
  std::free(stored);
  return done;
}

// The lines a run reads of an event section: the name lines, then the
// event lines of the codes it asks for (and of no_code) in the day's order,
// in a block LogStream::open_memory takes; nullptr when the section is not
// whole. Only those pieces are read.
unsigned char* read_event_groups(const SectionBytes& section, std::size_t& length) {
  unsigned char head[8];
  if (!section.read(0, sizeof head, head)) return nullptr;
  const std::uint32_t groups = get32(head);
  const std::uint32_t lines = get32(head + 4);
  if (groups > group_slots) return nullptr;
  const std::size_t pieces = groups + 2;
  const std::size_t directory = 8 + pieces * piece_size;
  auto* table = static_cast<unsigned char*>(std::malloc(directory + 4));
  if (table == nullptr) return nullptr;
  if (!section.read(0, directory + 4, table) || get32(table + directory) != crc_of(table, directory)) {
    std::free(table);
    return nullptr;
  }
  EventPiece piece[group_slots + 2];
  const ReaderSetup& setup = reader_setup;
  const std::int32_t highest = base::run_settings.highest_code;
  bool wanted[group_slots] = {};
  std::uint64_t total = 0;
  bool sound = true;
  for (std::size_t i = 0; i < pieces && sound; ++i) {
    EventPiece& p = piece[i];
    sound = parse_piece(table + 8 + i * piece_size, p);
    if (i < 2) continue;
    const std::int32_t c = p.code;
    wanted[i - 2] = c == no_code || (c >= 0 && c <= highest && setup.code_enabled != nullptr &&
                                     setup.code_enabled(c));
    if (wanted[i - 2]) total += p.raw;
  }
  std::free(table);
  if (!sound) return nullptr;
  total += piece[1].raw;
  if (piece[0].raw != 2 * static_cast<std::uint64_t>(lines) || total >= largest_section) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(total + LogStream::block_padding));
  // One group read (a request of one code, most often) needs no order: its
  // lines follow the names as they are.
  std::size_t read_groups = 0, only = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    if (wanted[g] && piece[g + 2].raw > 0) {
      ++read_groups;
      only = g;
    }
  }
  if (read_groups <= 1) {
    bool whole = block != nullptr && inflate_piece(section, piece[1], block) &&
                 (read_groups == 0 || inflate_piece(section, piece[only + 2], block + piece[1].raw));
    if (whole && read_groups == 1 && block[total - 1] != '\n') whole = false;
    if (!whole) {
      std::free(block);
      return nullptr;
    }
    std::memset(block + total, 0, LogStream::block_padding);
    length = static_cast<std::size_t>(total);
    return block;
  }
  // Else the order, the names and the groups read, each in a block of its
  // own but for the names, which begin the block handed out.
  auto* order = static_cast<unsigned char*>(std::malloc(piece[0].raw + 1));
  unsigned char* kept[group_slots] = {};
  bool whole = order != nullptr && block != nullptr && inflate_piece(section, piece[0], order) &&
               inflate_piece(section, piece[1], block);
  for (std::size_t g = 0; g < groups && whole; ++g) {
    if (!wanted[g]) continue;
    kept[g] = static_cast<unsigned char*>(std::malloc(piece[g + 2].raw + 1));
    whole = kept[g] != nullptr && inflate_piece(section, piece[g + 2], kept[g]);
  }
  // The lines of the groups read, in the order the day had them.
  std::size_t at = static_cast<std::size_t>(piece[1].raw);
  std::uint64_t taken[group_slots] = {};
  for (std::uint32_t i = 0; i < lines && whole; ++i) {
    const std::uint32_t g = order[2 * i] | (static_cast<std::uint32_t>(order[2 * i + 1]) << 8);
    if (g >= groups) {
      whole = false;
      break;
    }
    if (!wanted[g]) continue;
    const unsigned char* from = kept[g] + taken[g];
    const std::uint64_t left = piece[g + 2].raw - taken[g];
    const void* newline = std::memchr(from, '\n', static_cast<std::size_t>(left));
    if (newline == nullptr) {
      whole = false;
      break;
    }
    const std::size_t n = static_cast<std::size_t>(static_cast<const unsigned char*>(newline) - from) + 1;
    if (n > total - at) {
      whole = false;
      break;
    }
    std::memcpy(block + at, from, n);
    at += n;
    taken[g] += n;
  }
  // Every line of a group read was placed, no more.
  for (std::size_t g = 0; g < groups && whole; ++g) {
    if (wanted[g] && taken[g] != piece[g + 2].raw) whole = false;
  }
  for (std::size_t g = 0; g < groups; ++g) std::free(kept[g]);
  std::free(order);
  if (!whole || at != total) {
    std::free(block);
    return nullptr;
  }
  std::memset(block + at, 0, LogStream::block_padding);
  length = at;
  return block;
}

std::size_t section_index(DigestSection which) {
  return static_cast<std::size_t>(which) - 1;
}

// The open digest of the day, with its header, when it is a digest of that
// day's file as it is now; -1 otherwise.
int open_valid_digest(const char* gz_path, int year, int month, int day, DigestHeader& header) {
  char path[64];
  digest_path(year, month, day, path, sizeof path);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  unsigned char head[digest_header_size];
  const bool valid = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                     static_cast<std::uint64_t>(st.st_size) >= digest_header_size &&
                     read_at(fd, head, sizeof head, 0) &&
                     parse_digest_header(head, static_cast<std::uint64_t>(st.st_size), header) &&
                     header.year == year && header.month == month && header.day == day;
  // The day file last: a digest that is whole but of another file is the
  // case the identity is there for.
  DayIdentity now;
  if (valid && day_identity(gz_path, now) && now == header.identity) return fd;
  ::close(fd);
  return -1;
}

// The header of the day's digest when it is a digest of that day's file as
// it is now, and the stored bytes of `which` section (none: of the whole
// file, at their offsets) in `bytes`; false otherwise.
bool load_valid_digest(const char* gz_path, int year, int month, int day, DigestSection which,
                       Bytes& bytes, DigestHeader& header) {
  const int fd = open_valid_digest(gz_path, year, month, day, header);
  if (fd < 0) return false;
  std::uint64_t offset = 0;
  std::uint64_t size = header.sections[digest_sections - 1].offset +
                       header.sections[digest_sections - 1].stored;
  if (which != DigestSection::none) {
    const DigestHeader::Section& section = header.sections[section_index(which)];
    offset = section.offset;
    size = section.stored;
  }
  // Room behind the bytes for the padding a block in memory is read with.
  bytes.data = static_cast<unsigned char*>(std::malloc(size + LogStream::block_padding));
  const bool read = bytes.data != nullptr && (size == 0 || read_at(fd, bytes.data, size, offset));
  bytes.size = bytes.capacity = read ? size : 0;
  ::close(fd);
  return read;
}

// A cursor over a domain table's bytes; every take fails once past its end.
struct TableCursor {
  const unsigned char* at;
  const unsigned char* end;
  bool take32(std::uint32_t& v) {
    if (end - at < 4) return false;
    v = get32(at);
    at += 4;
    return true;
  }
  bool take64(std::uint64_t& v) {
    if (end - at < 8) return false;
    v = get64(at);
    at += 8;
    return true;
  }
  bool skip(std::uint64_t n) {
    if (static_cast<std::uint64_t>(end - at) < n) return false;
    at += n;
    return true;
  }
};

// A domain table, laid out:
//   the codes it was made for: their number n (4), then n bits, code c at
//   bit c % 8 of byte c / 8
//   the other lines (8), the events that passed (8)
//   names (4), each: id (4), length (4), the bytes of the name as the line has them
//   ids (4), each id (4)
//   counts (4), each: id (4), count (4)
// With `sink` null only checks that the bytes are one whole table for the
// run's codes.
bool walk_domain_table(const unsigned char* bytes, std::size_t size, DomainTableSink* sink) {
  TableCursor c{bytes, bytes + size};
  std::uint32_t bits = 0;
  if (!c.take32(bits) || bits != run_codes.bits || !c.skip((bits + 7) / 8) ||
      std::memcmp(bytes + 4, run_codes.map, (bits + 7) / 8) != 0)
    return false;
  std::uint64_t other = 0, passing = 0;
  if (!c.take64(other) || !c.take64(passing) || other > INT64_MAX || passing > other) return false;
  if (sink != nullptr) sink->lines(static_cast<std::int64_t>(other), static_cast<std::int64_t>(passing));
  std::uint32_t n = 0;
  if (!c.take32(n)) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t id = 0, length = 0;
    const unsigned char* text = nullptr;
    // A name comes from one line.
    if (!c.take32(id) || !c.take32(length) || length >= detail::line_buffer_size) return false;
    text = c.at;
    if (!c.skip(length)) return false;
    if (sink != nullptr && !sink->name(id, reinterpret_cast<const char*>(text), length)) return false;
  }
  if (!c.take32(n)) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t id = 0;
    if (!c.take32(id)) return false;
    if (sink != nullptr && !sink->id(id)) return false;
  }
  if (!c.take32(n)) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t id = 0, count = 0;
    if (!c.take32(id) || !c.take32(count) || count == 0 || count > INT32_MAX) return false;
    if (sink != nullptr && !sink->count(id, static_cast<std::int32_t>(count))) return false;
  }
  return c.at == c.end;
}

// The day's table as the line handler's path for INDEX: the line handler
// and the run's consumer (the count per domain) take each line as the
// reader would, and what they leave is what the merge of a day needs.
class TableRecorder final : public tables::ReportSink {
 public:
  bool failed = false;
  bool passing_over_rest = false;

  [[nodiscard]] tables::ReportSink& sink() { return *this; }
  [[nodiscard]] bool following() const { return false; }
  [[nodiscard]] bool names_alone() const { return false; }
  [[nodiscard]] bool first_file() const { return false; }
  [[nodiscard]] bool extra() const { return false; }
  void name_line(std::uint32_t id, char* name, std::size_t length) {
    unsigned char word[8];
    put32(word, id);
    put32(word + 4, static_cast<std::uint32_t>(length));
    if (!names_.put(word, sizeof word) || !names_.put(name, length)) failed = true;
    ++name_count_;
  }
  [[nodiscard]] bool count_line() {
    ++other_lines_;
    return true;
  }
  [[nodiscard]] bool take_id(std::uint32_t id, tables::NameEntry*& entry) {
    entry = nullptr;
    // An id of the counters' kind may find a counter where the reader's
    // order of making entries matters: such a day has no table.
    if (tables::id_kind(id) == 63) {
      failed = true;
      return false;
    }
    // Most lines name ids the day took already: the last id seen at each
    // of a few thousand places answers them before the index.
    std::uint32_t& seen = seen_ids_[id % seen_places];
    if (seen != id) {
      seen = id;
      (void)first_use(ids_, 4, id_index_, id_count_, id);
    }
    return true;
  }
  void pattern_row() { failed = true; }
  [[nodiscard]] bool count_row() {
    ++passing_;
    return true;
  }
  void session_step(const SessionFields&, detail::SessionStep) { failed = true; }
  [[nodiscard]] const tables::EventConsumer& consumer() const { return reader_setup.events; }
  void fail() { failed = true; }

  void count_key(const std::uint32_t*, int, const char*, int, std::uint32_t) override { failed = true; }
  void count_domain(std::uint32_t id, tables::NameEntry*) override {
    const std::size_t at = first_use(counts_, 8, count_index_, count_count_, id);
    if (at == 0) return;
    // Behind its id, the count of each: bytes (at - 1) * 8 + 4 on.
    unsigned char* slot = counts_.data + (at - 1) * 8 + 4;
    const std::uint32_t count = get32(slot) + 1;
    if (count > INT32_MAX) {
      failed = true;
      return;
    }
    put32(slot, count);
  }
  void count_country(std::int32_t, const char*) override { failed = true; }
  bool keep(tables::ParsedEvent&) override {
    failed = true;
    return true;
  }

  // The table, for the run's codes.
  bool write(Bytes& out) const {
    unsigned char word[8];
    put32(word, run_codes.bits);
    (void)out.put(word, 4);
    (void)out.put(run_codes.map, (run_codes.bits + 7) / 8);
    put64(word, static_cast<std::uint64_t>(other_lines_));
    (void)out.put(word, 8);
    put64(word, static_cast<std::uint64_t>(passing_));
    (void)out.put(word, 8);
    put32(word, name_count_);
    (void)out.put(word, 4);
    (void)out.put(names_.data, names_.size);
    put32(word, id_count_);
    (void)out.put(word, 4);
    (void)out.put(ids_.data, ids_.size);
    put32(word, count_count_);
    (void)out.put(word, 4);
    (void)out.put(counts_.data, counts_.size);
    return !out.failed && !failed && !names_.failed && !ids_.failed && !counts_.failed;
  }

 private:
  struct Slot {
    std::uint32_t id = 0;
    std::size_t position = 0;  // 1 on
    [[nodiscard]] bool empty() const { return position == 0; }
    [[nodiscard]] std::size_t home() const { return static_cast<std::size_t>(tables::mix_bits(id)); }
  };
  // The place (1 on) of `id` in `list` (of ids, or of ids and counts: items
  // of `width` bytes), put there with a zero count the first time; 0 when
  // memory ran out.
  std::size_t first_use(Bytes& list, std::size_t width, tables::OpenIndex<Slot>& index,
                        std::uint32_t& count, std::uint32_t id) {
    auto [slot, fresh] = index.place(static_cast<std::size_t>(tables::mix_bits(id)),
                                     [id](const Slot& s) { return s.id == id; });
    if (slot == nullptr) {
      failed = true;
      return 0;
    }
    if (!fresh) return slot->position;
    unsigned char word[8] = {};
    put32(word, id);
    if (!list.put(word, width)) {
      failed = true;
      return 0;
    }
    *slot = {id, ++count};
    return slot->position;
  }

  Bytes names_;
  Bytes ids_;
  Bytes counts_;
  std::uint32_t name_count_ = 0;
  std::uint32_t id_count_ = 0;
  std::uint32_t count_count_ = 0;
  std::int64_t other_lines_ = 0;
  std::int64_t passing_ = 0;
  tables::OpenIndex<Slot> id_index_{4096};
  tables::OpenIndex<Slot> count_index_{256};
  // Ids of the counters' kind never get here, so all ones marks a free place.
  static constexpr std::size_t seen_places = 4096;
  std::uint32_t seen_ids_[seen_places];

 public:
  TableRecorder() { std::memset(seen_ids_, 0xff, sizeof seen_ids_); }
};

}  // namespace

DigestImage::~DigestImage() { std::free(bytes); }

void set_digest_section(DigestSection section) {
  run_section = section;
  run_codes = CodeSet{};
  if (section != DigestSection::domain_table) return;
  const ReaderSetup& setup = reader_setup;
  const std::int32_t highest = base::run_settings.highest_code;
  const std::uint32_t bits = highest < 0 ? 0 : static_cast<std::uint32_t>(highest) + 1;
  run_codes.bits = bits > 8 * sizeof run_codes.map ? 8 * sizeof run_codes.map : bits;
  for (std::uint32_t c = 0; c < run_codes.bits; ++c) {
    if (setup.code_enabled != nullptr && setup.code_enabled(static_cast<std::int32_t>(c)))
      run_codes.map[c / 8] = static_cast<unsigned char>(run_codes.map[c / 8] | (1u << (c % 8)));
  }
}
DigestSection digest_section() { return run_section; }

void digest_path(int year, int month, int day, char* path, std::size_t size) {
  std::snprintf(path, size, "db/index/%04d/%02d/%02d", year, month, day);
}

bool day_identity(const char* gz_path, DayIdentity& identity) {
  const int fd = ::open(gz_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool found = identity_of(fd, identity);
  ::close(fd);
  return found;
}

bool parse_digest_header(const unsigned char* bytes, std::uint64_t file_size, DigestHeader& header) {
  if (file_size < digest_header_size || std::memcmp(bytes, magic, sizeof magic) != 0) return false;
  if (get32(bytes + 8) != digest_format_version || get32(bytes + 12) != digest_header_size)
    return false;
  if (get32(bytes + checked_header) != crc_of(bytes, checked_header)) return false;
  if (get64(bytes + 16) != file_size) return false;
  header.year = static_cast<int>(get32(bytes + 24));
  header.month = static_cast<int>(get32(bytes + 28));
  header.day = static_cast<int>(get32(bytes + 32));
  DayIdentity& id = header.identity;
  id.size = get64(bytes + 40);
  id.mtime_seconds = static_cast<std::int64_t>(get64(bytes + 48));
  id.mtime_nanoseconds = static_cast<std::int64_t>(get64(bytes + 56));
  id.inode = get64(bytes + 64);
  id.crc = get32(bytes + 72);
  id.isize = get32(bytes + 76);
  std::uint64_t offset = digest_header_size;
  for (std::uint32_t i = 0; i < digest_sections; ++i) {
    const unsigned char* s = bytes + digest_section_at(i);
    DigestHeader::Section& section = header.sections[i];
    section.offset = offset;
    section.stored = get64(s);
    section.raw = get64(s + 8);
    section.crc = get32(s + 16);
    const std::uint32_t kind = get32(s + 20);
    if ((kind & 0xffu) != i + 1) return false;
    const std::uint32_t method = kind >> 8;
    if (method != method_stored && method != method_deflate) return false;
    section.deflated = method == method_deflate;
    if (section.stored > file_size || section.raw >= largest_section) return false;
    if (section.deflated ? section.raw > section.stored * most_expansion + 1024
                         : section.raw != section.stored)
      return false;
    offset += section.stored;
  }
  return offset == file_size;
}

unsigned char* decode_digest_section(const DigestHeader& header, DigestSection which,
                                     const unsigned char* stored, std::size_t& size) {
  if (which == DigestSection::none || static_cast<std::size_t>(which) > digest_sections) return nullptr;
  const DigestHeader::Section& section = header.sections[section_index(which)];
  if (crc_of(stored, section.stored) != section.crc) return nullptr;
  const auto raw = static_cast<std::size_t>(section.raw);
  auto* block = static_cast<unsigned char*>(std::malloc(raw + LogStream::block_padding));
  if (block == nullptr) return nullptr;
  if (!unpack(stored, section.stored, section.deflated, block, raw)) {
    std::free(block);
    return nullptr;
  }
  std::memset(block + raw, 0, LogStream::block_padding);
  size = raw;
  return block;
}

LogStream open_digest(const char* gz_path) {
  // A run that would take the domain table reads the events where it cannot.
  const DigestSection which =
      run_section == DigestSection::domain_table ? DigestSection::events : run_section;
  int year = 0, month = 0, day = 0;
  if (which == DigestSection::none || !date_of(gz_path, year, month, day)) return LogStream{};
  DigestHeader header;
  if (which == DigestSection::events) {
    const int fd = open_valid_digest(gz_path, year, month, day, header);
    if (fd < 0) return LogStream{};
    const DigestHeader::Section& events = header.sections[section_index(which)];
    std::size_t length = 0;
    unsigned char* block =
        events.deflated ? nullptr : read_event_groups({fd, events.offset, events.stored}, length);
    ::close(fd);
    if (block == nullptr) return LogStream{};
    return LogStream::open_memory(block, length);
  }
  Bytes bytes;
  if (!load_valid_digest(gz_path, year, month, day, which, bytes, header)) return LogStream{};
  const DigestHeader::Section& section = header.sections[section_index(which)];

  if (!section.deflated) {
    // Read as they lie, behind their checksum.
    if (crc_of(bytes.data, bytes.size) != section.crc) return LogStream{};
    std::memset(bytes.data + bytes.size, 0, LogStream::block_padding);
    unsigned char* block = bytes.data;
    bytes.data = nullptr;
    return LogStream::open_memory(block, static_cast<std::size_t>(section.raw));
  }
  std::size_t size = 0;
  unsigned char* block = decode_digest_section(header, which, bytes.data, size);
  if (block == nullptr) return LogStream{};
  return LogStream::open_memory(block, size);
}

bool read_domain_table(const char* gz_path, DomainTableSink& sink) {
  int year = 0, month = 0, day = 0;
  if (run_section != DigestSection::domain_table || !date_of(gz_path, year, month, day)) return false;
  Bytes bytes;
  DigestHeader header;
  if (!load_valid_digest(gz_path, year, month, day, DigestSection::domain_table, bytes, header) ||
      header.sections[section_index(DigestSection::domain_table)].raw == 0)
    return false;
  std::size_t size = 0;
  unsigned char* block = decode_digest_section(header, DigestSection::domain_table, bytes.data, size);
  if (block == nullptr) return false;
  const bool whole = walk_domain_table(block, size, nullptr);
  const bool read = whole && walk_domain_table(block, size, &sink);
  std::free(block);
  if (read) tables_read.fetch_add(1, std::memory_order_relaxed);
  return read;
}

namespace {

// A domain table into a day's own tables, as the day recorder leaves them.
class TableIntoDay final : public DomainTableSink {
 public:
  explicit TableIntoDay(RecordedDay& day) : day_(day) {}
  bool began = false;  // the table was whole and its filling began
  bool name(std::uint32_t id, const char* text, std::size_t length) override {
    RecordedName kept{id, 0, length};
    return day_.keep_bytes(text, length, kept.offset) && day_.names.push(kept);
  }
  void lines(std::int64_t other_lines, std::int64_t passing) override {
    day_.other_lines = other_lines;
    day_.passing = passing;
    began = true;
  }
  bool id(std::uint32_t id) override {
    return day_.partitions[tables::partition_of_id(id)].ids.push(id);
  }
  bool count(std::uint32_t id, std::int32_t count) override {
    return day_.partitions[tables::partition_of_id(id)].domain_counts.push({id, count});
  }

 private:
  RecordedDay& day_;
};

}  // namespace

std::size_t domain_tables_read() { return tables_read.load(std::memory_order_relaxed); }

bool record_domain_table(const char* gz_path, RecordedDay& day) {
  TableIntoDay into{day};
  if (read_domain_table(gz_path, into)) return true;
  // Memory ran out half way: the day is left to the reader.
  if (into.began) day.failed = true;
  return false;
}

bool digest_contents(const std::string& bytes, std::string& contents) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  DigestHeader header;
  if (bytes.size() < digest_header_size || !parse_digest_header(data, bytes.size(), header))
    return false;
  contents.assign(bytes, 16, 64);  // the day and the identity
  for (std::size_t i = 0; i < digest_sections; ++i) {
    const DigestHeader::Section& section = header.sections[i];
    const unsigned char* stored = data + section.offset;
    if (crc_of(stored, static_cast<std::size_t>(section.stored)) != section.crc) return false;
    if (i != section_index(DigestSection::events) || section.deflated) {
      std::size_t size = 0;
      unsigned char* block = decode_digest_section(header, static_cast<DigestSection>(i + 1), stored, size);
      if (block == nullptr) return false;
      contents.append(reinterpret_cast<const char*>(block), size);
      std::free(block);
      continue;
    }
    // The event pieces one by one, each as its lines.
    if (section.stored < 8) return false;
    const std::uint32_t groups = get32(stored);
    if (groups > group_slots || section.stored < 8 + (groups + 2) * piece_size + 4) return false;
    contents.append(reinterpret_cast<const char*>(stored), 8);
    for (std::size_t k = 0; k < groups + 2; ++k) {
      EventPiece piece;
      if (!parse_piece(stored + 8 + k * piece_size, piece) || piece.offset > section.stored ||
          piece.stored > section.stored - piece.offset)
        return false;
      const unsigned char* at = stored + piece.offset;
      std::string raw(static_cast<std::size_t>(piece.raw), '\0');
      if (crc_of(at, static_cast<std::size_t>(piece.stored)) != piece.crc ||
          !unpack(at, piece.stored, piece.deflated, reinterpret_cast<unsigned char*>(raw.data()), piece.raw))
        return false;
      unsigned char word[8];
      put32(word, static_cast<std::uint32_t>(piece.code));
      put32(word + 4, static_cast<std::uint32_t>(raw.size()));
      contents.append(reinterpret_cast<const char*>(word), sizeof word);
      contents += raw;
    }
  }
  return true;
}

bool day_digest_valid(int year, int month, int day) {
  char gz_path[64];
  std::snprintf(gz_path, sizeof gz_path, "db/audit/%04d/%02d/%02d.gz", year, month, day);
  Bytes bytes;
  DigestHeader header;
  if (!load_valid_digest(gz_path, year, month, day, DigestSection::none, bytes, header)) return false;
  // The checksums vouch for the bytes INDEX wrote; a report inflates them
  // again and still reads the file should that fail.
  for (const DigestHeader::Section& section : header.sections) {
    if (crc_of(bytes.data + section.offset, section.stored) != section.crc) return false;
  }
  const DigestHeader::Section& table = header.sections[section_index(DigestSection::domain_table)];
  if (run_section != DigestSection::domain_table || table.raw == 0) return true;
  // A table for other codes (the catalogue changed) is made again.
  std::size_t size = 0;
  unsigned char* block =
      decode_digest_section(header, DigestSection::domain_table, bytes.data + table.offset, size);
  const bool same_codes = block != nullptr && walk_domain_table(block, size, nullptr);
  std::free(block);
  return same_codes;
}

bool build_day_digest(int year, int month, int day, DigestImage& image, const char*& reason) {
  char gz_path[64];
  std::snprintf(gz_path, sizeof gz_path, "db/audit/%04d/%02d/%02d.gz", year, month, day);
  const int fd = ::open(gz_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = "cannot be opened";
    return false;
  }
  DayIdentity before;
  const bool known = identity_of(fd, before);
  if (!known) {
    ::close(fd);
    reason = "is no gzip file";
    return false;
  }
  // The lines exactly as the reader takes them: its own stream and pieces.
  LogStream stream = LogStream::inflate_gzip(gz_path);
  if (!stream.ok()) {
    ::close(fd);
    reason = "out of memory";
    return false;
  }
  Bytes sessions;
  auto* events = new (std::nothrow) EventGroups;
  const bool with_table = run_section == DigestSection::domain_table;
  auto* table = with_table ? new (std::nothrow) TableRecorder : nullptr;
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  bool passing_over_rest = false;
  char buffer[detail::line_buffer_size];
  for (;;) {
    char* line = nullptr;
    const std::size_t length = stream.next_line(buffer, detail::line_read_size, line);
    if (length == 0) break;
    crc = crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(line), length);
    total += length;
    if (!detail::takes_piece(passing_over_rest, line, length)) continue;
    const auto first = static_cast<unsigned char>(line[0]);
    if (first == '#') {
      keep_piece(sessions, line, length);
      // The file's last line without its newline is no name to the reader.
      const bool whole = line[length - 1] == '\n' || length >= detail::longest_piece;
      if (events != nullptr && whole) keep_piece(events->names, line, length);
    } else if (first == '!') {
      // Counts only for a mobile page's position, which reads no digest.
    } else if ((first & 0x80u) != 0) {
      keep_piece(sessions, line, length);
    } else {
      if (events != nullptr) events->add_event(line, length);
    }
    // Last: the line handler cuts the line's fields in place.
    if (table != nullptr && !table->failed) detail::take_line(*table, line, length);
  }
  DayIdentity after;
  const bool same = identity_of(fd, after) && after == before;
  ::close(fd);
  const auto give_up = [&](const char* why) {
    delete table;
    delete events;
    reason = why;
    return false;
  };
  if (!same || !day_identity(gz_path, after) || !(after == before))
    return give_up("changed while it was read");
  // The text read must be the one the trailer vouches for: a file cut
  // short, damaged, of several members or with bytes behind its member is
  // read by the reports themselves.
  if (crc != before.crc || static_cast<std::uint32_t>(total) != before.isize)
    return give_up("is damaged or not one whole gzip member");
  Bytes event_bytes;
  if (sessions.failed || events == nullptr || !events->write(event_bytes) ||
      (with_table && table == nullptr))
    return give_up("out of memory");
  delete events;
  // A day the table cannot be made of (memory, or ids of the counters'
  // kind) is counted from its events by the reports.
  Bytes table_bytes;
  if (table != nullptr && !table->write(table_bytes)) table_bytes.size = 0;
  delete table;
  Bytes out;
  unsigned char head[digest_header_size] = {};
  (void)out.put(head, sizeof head);
  std::uint64_t stored[digest_sections] = {};
  std::uint32_t crcs[digest_sections] = {};
  // Every section as it is: the event section's pieces are deflated inside it.
  const std::uint32_t methods[digest_sections] = {method_stored, method_stored, method_stored};
  if (!out.put(sessions.data, sessions.size) || !out.put(event_bytes.data, event_bytes.size) ||
      !out.put(table_bytes.data, table_bytes.size)) {
    reason = "out of memory";
    return false;
  }
  stored[0] = sessions.size;
  crcs[0] = crc_of(sessions.data, sessions.size);
  stored[1] = event_bytes.size;
  crcs[1] = crc_of(event_bytes.data, event_bytes.size);
  stored[2] = table_bytes.size;
  crcs[2] = crc_of(table_bytes.data, table_bytes.size);
  unsigned char* h = out.data;
  std::memcpy(h, magic, sizeof magic);
  put32(h + 8, digest_format_version);
  put32(h + 12, digest_header_size);
  put64(h + 16, out.size);
  put32(h + 24, static_cast<std::uint32_t>(year));
  put32(h + 28, static_cast<std::uint32_t>(month));
  put32(h + 32, static_cast<std::uint32_t>(day));
  put64(h + 40, before.size);
  put64(h + 48, static_cast<std::uint64_t>(before.mtime_seconds));
  put64(h + 56, static_cast<std::uint64_t>(before.mtime_nanoseconds));
  put64(h + 64, before.inode);
  put32(h + 72, before.crc);
  put32(h + 76, before.isize);
  const std::uint64_t raws[digest_sections] = {sessions.size, event_bytes.size, table_bytes.size};
  for (std::uint32_t i = 0; i < digest_sections; ++i) {
    unsigned char* s = h + digest_section_at(i);
    put64(s, stored[i]);
    put64(s + 8, raws[i]);
    put32(s + 16, crcs[i]);
    put32(s + 20, (i + 1) | (methods[i] << 8));
  }
  put32(h + checked_header, crc_of(h, checked_header));
  std::free(image.bytes);
  image.bytes = out.data;
  image.size = out.size;
  out.data = nullptr;
  return true;
}

}  // namespace audit::log
