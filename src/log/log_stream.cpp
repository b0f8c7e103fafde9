#include "log/log_stream.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "log/prefetch.h"

namespace audit::log {

namespace {

// Lines are cut out of one large block at a time: the day files run to tens
// of megabytes, and one read(2) or inflate call per block plus memchr keeps
// pace with wc -l. A plain block that stays in the cache copies fastest
// (measured: 64 KiB beats 256 KiB by a third); inflating gains from more.
constexpr std::size_t plain_block_size = 64 * 1024;
constexpr std::size_t gzip_block_size = 256 * 1024;
constexpr std::size_t input_size = 64 * 1024;

// A block with its padding; the padding is cleared so that reading it is
// defined.
unsigned char* new_block(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + LogStream::block_padding));
  if (block != nullptr) std::memset(block + size, 0, LogStream::block_padding);
  return block;
}

// Bit i set when p[i] is a newline, for i < n <= 64; reads 64 bytes.
std::uint64_t newline_bits(const unsigned char* p, std::size_t n) {
  std::uint64_t bits = 0;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const auto found = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)));
    bits |= std::uint64_t{found} << (16 * i);
  }
#else
  for (std::size_t i = 0; i < 64; ++i) bits |= std::uint64_t{p[i] == '\n'} << i;
#endif
  return n < 64 ? bits & ((std::uint64_t{1} << n) - 1) : bits;
}

// Reads into `buf` up to `size` bytes, retrying interrupted calls; 0 at the
// end of the file and on a read error, which both end the lines.
std::size_t read_some(int fd, unsigned char* buf, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(fd, buf, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

}  // namespace

// Decoded bytes wait in `block`: [begin, ready) may be handed out, and
// [ready, end) is the tail of a gzip member's output after its last newline,
// held back until the member proves sound, so that a file cut short never
// yields a torn line. Plain files keep ready == end, and so do prefetched
// files, whose block is the chunk a worker handed over.
struct LogStream::Impl {
  int fd = -1;
  unsigned char* block = nullptr;  // malloc'd
  std::size_t block_size = 0;
  std::size_t begin = 0;
  std::size_t ready = 0;
  std::size_t end = 0;
  bool finished = false;  // nothing more will come into block
  // Plain only: the bytes of the file still to be read (a range of it).
  std::uint64_t plain_left = ~std::uint64_t{0};

  // next_line's newline search: the newline bits of the 64 bytes from
  // scan_base that lie at or after begin; stale after a fill or read_line.
  bool scan_valid = false;
  std::size_t scan_base = 0;
  std::uint64_t newlines = 0;

  // Gzip only.
  unsigned char* input = nullptr;
  std::size_t in_begin = 0;
  std::size_t in_end = 0;
  bool input_done = false;
  bool in_member = false;   // inflating a member whose header was accepted
  inflate_state* inflater = nullptr;

  // Prefetched only.
  PrefetchedFile* prefetched = nullptr;
  std::string path;           // to inflate the rest here when the worker fails
  std::size_t delivered = 0;  // bytes of the chunks taken so far

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // A stream over `fd`, or nullptr (and `fd` closed) when memory runs out.
  static Impl* create(int fd, bool gzip);

  // Takes `descriptor` (-1: a gzip file that reads empty) and allocates the
  // buffers of its kind; false when memory runs out.
  bool set_up(int descriptor, bool gzip) {
    fd = descriptor;
    block_size = gzip ? gzip_block_size : plain_block_size;
    block = new_block(block_size);
    if (block == nullptr) return false;
    if (!gzip) return true;
    if (fd < 0) input_done = true;
    input = new (std::nothrow) unsigned char[input_size];
    inflater = new (std::nothrow) inflate_state;
    if (input == nullptr || inflater == nullptr) return false;
    isal_inflate_init(inflater);
    return true;
  }

  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (prefetched != nullptr) {
      release_prefetched(prefetched);
      give_back_chunk(block);
    } else {
      std::free(block);
    }
    delete[] input;
    delete inflater;
  }

  // next_line reads up to `block_padding` bytes past the data in 64-byte
  // steps; they are cleared so that what it reads is always defined.
  void clear_tail() {
    const std::size_t room = block_size + LogStream::block_padding - end;
    std::memset(block + end, 0, room < LogStream::block_padding ? room : LogStream::block_padding);
  }

  // Makes [begin, ready) non-empty; false when the lines are used up.
  bool fill() {
    if (prefetched != nullptr) return fill_prefetched();
    return inflater != nullptr ? fill_gzip() : fill_plain();
  }

  bool fill_prefetched() {
    give_back_chunk(block);
    block = nullptr;
    begin = ready = end = 0;
    if (finished) return false;
    unsigned char* data = nullptr;
    std::size_t size = 0;
    switch (next_chunk(prefetched, data, size)) {
      case ChunkResult::data:
        block = data;
        ready = end = size;
        delivered += size;
        return true;
      case ChunkResult::end:
        finished = true;
        return false;
      case ChunkResult::failed:
        break;
    }
    return resume_inflating();
  }

  // The worker ran out of memory: inflate the file here from its start and
  // pass over what the chunks already gave. A second failure ends the text.
  bool resume_inflating() {
    release_prefetched(prefetched);
    prefetched = nullptr;
    if (!set_up(::open(path.c_str(), O_RDONLY | O_CLOEXEC), true)) {
      // Without its buffers the stream ends here.
      delete inflater;
      inflater = nullptr;
      finished = true;
      return false;
    }
    std::size_t skip = delivered;
    while (skip > 0) {
      if (!fill_gzip()) return false;
      const std::size_t passed = ready - begin < skip ? ready - begin : skip;
      begin += passed;
      skip -= passed;
    }
    return ready > begin || fill_gzip();
  }

  bool fill_plain() {
    begin = ready = end = 0;
    if (finished) return false;
    const std::size_t wanted = plain_left < block_size ? static_cast<std::size_t>(plain_left) : block_size;
    end = ready = wanted > 0 ? read_some(fd, block, wanted) : 0;
    plain_left -= end;
    clear_tail();
    if (end == 0) finished = true;
    return end > 0;
  }

  // Reads more compressed input behind what is left; false at its end.
  bool refill_input() {
    if (input_done) return false;
    if (in_begin > 0) {
      std::memmove(input, input + in_begin, in_end - in_begin);
      in_end -= in_begin;
      in_begin = 0;
    }
    std::size_t got = read_some(fd, input + in_end, input_size - in_end);
    if (got == 0) input_done = true;
    in_end += got;
    return got > 0;
  }

  // Checks the fixed start of the next member as gunzip does and starts
  // inflating it; false when the data ends here (end of file, trailing
  // garbage or zeros, an unknown method, encrypted or reserved flags).
  bool start_member() {
    while (in_end - in_begin < 4 && refill_input()) {
    }
    if (in_end - in_begin < 4) return false;
    unsigned char* header = input + in_begin;
    // 1f 9e is the magic of early gzip versions, which gunzip still reads.
    if (header[0] != 0x1f || (header[1] != 0x8b && header[1] != 0x9e)) return false;
    if (header[2] != 8 || (header[3] & 0xe0) != 0) return false;
    header[1] = 0x8b;
    isal_inflate_reset(inflater);
    inflater->crc_flag = ISAL_GZIP;
    in_member = true;
    return true;
  }

  // The stream ends: a sound end hands out everything decoded, a cut drops
  // what follows the last newline of the member being inflated.
  void finish(bool sound) {
    finished = true;
    if (sound) ready = end;
  }

  bool fill_gzip() {
    // The held-back tail moves to the front; it is shorter than the block,
    // since a block without a newline is handed out whole.
    std::size_t tail = end - ready;
    if (ready > 0) std::memmove(block, block + ready, tail);
    begin = ready = 0;
    end = tail;
    while (ready == 0 && !finished) {
      if (!in_member && !start_member()) {
        finish(true);
        break;
      }
      if (in_begin == in_end && !refill_input()) {
        finish(false);  // the file ends inside a member
        break;
      }
      inflater->next_in = input + in_begin;
      inflater->avail_in = static_cast<std::uint32_t>(in_end - in_begin);
      inflater->next_out = block + end;
      inflater->avail_out = static_cast<std::uint32_t>(block_size - end);
      int result = isal_inflate(inflater);
      in_begin = in_end - inflater->avail_in;
      std::size_t start = end;
      end = block_size - inflater->avail_out;
      const void* newline = memrchr(block + start, '\n', end - start);
      if (newline != nullptr) {
        ready = static_cast<const unsigned char*>(newline) - block + 1;
      } else if (end == block_size) {
        ready = end;  // a line longer than the block cannot be held back
      }
      if (result == ISAL_INCORRECT_CHECKSUM) {
        // gunzip writes a member's text before it checks the trailer, then
        // stops; a wrong header checksum comes before any text.
        finish(true);
      } else if (result < 0) {
        finish(false);  // damaged deflate data or wrapper: a cut
      } else if (inflater->block_state == ISAL_BLOCK_FINISH) {
        in_member = false;
        ready = end;
      }
    }
    if (finished && ready == 0) end = 0;
    clear_tail();
    return ready > begin;
  }
};

LogStream::LogStream() = default;

LogStream::Impl* LogStream::Impl::create(int fd, bool gzip) {
  auto* impl = new (std::nothrow) Impl;
  if (impl == nullptr) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  if (!impl->set_up(fd, gzip)) {
    delete impl;  // closes fd
    return nullptr;
  }
  return impl;
}

LogStream LogStream::open_plain(const char* path) {
  LogStream stream;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return stream;
  stream.impl_.reset(Impl::create(fd, false));
  return stream;
}

LogStream LogStream::open_plain_range(const char* path, std::uint64_t begin, std::uint64_t end) {
  LogStream stream;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return stream;
  if (::lseek(fd, static_cast<off_t>(begin), SEEK_SET) < 0) {
    ::close(fd);
    return stream;
  }
  stream.impl_.reset(Impl::create(fd, false));
  if (stream.impl_) stream.impl_->plain_left = end > begin ? end - begin : 0;
  return stream;
}

LogStream LogStream::open_gzip(const char* path) {
  if (PrefetchedFile* file = claim_prefetched(path)) {
    LogStream stream;
    auto* impl = new (std::nothrow) Impl;
    if (impl == nullptr) {
      release_prefetched(file);
      return inflate_gzip(path);
    }
    impl->prefetched = file;
    impl->path = path;
    stream.impl_.reset(impl);
    return stream;
  }
  return inflate_gzip(path);
}

LogStream LogStream::inflate_gzip(const char* path) {
  LogStream stream;
  // A file that cannot be opened decodes to nothing, as it does for gunzip.
  stream.impl_.reset(Impl::create(::open(path, O_RDONLY | O_CLOEXEC), true));
  return stream;
}

LogStream LogStream::open_memory(unsigned char* block, std::size_t size) {
  LogStream stream;
  auto* impl = new (std::nothrow) Impl;
  if (impl == nullptr) {
    std::free(block);
    return stream;
  }
  // A plain stream whose one block is already read: fill() finds it finished.
  impl->block = block;
  impl->block_size = size;
  impl->ready = impl->end = size;
  impl->finished = true;
  impl->clear_tail();
  stream.impl_.reset(impl);
  return stream;
}

LogStream LogStream::open_standard_input() {
  LogStream stream;
  // A duplicate, so that closing the stream leaves descriptor 0 alone.
  int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return stream;
  stream.impl_.reset(Impl::create(fd, false));
  return stream;
}

LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&&) noexcept = default;
LogStream::~LogStream() = default;

bool LogStream::ok() const { return impl_ != nullptr; }

std::size_t LogStream::read_line(char* buf, std::size_t size) {
  if (size == 0) return 0;
  buf[0] = '\0';
  if (!impl_ || size == 1) return 0;
  Impl& in = *impl_;
  in.scan_valid = false;
  std::size_t room = size - 1;
  std::size_t length = 0;
  while (room > 0) {
    if (in.begin == in.ready && !in.fill()) break;
    std::size_t avail = in.ready - in.begin;
    std::size_t take = avail < room ? avail : room;
    const unsigned char* start = in.block + in.begin;
    const void* newline = std::memchr(start, '\n', take);
    bool line_done = newline != nullptr;
    if (line_done) take = static_cast<const unsigned char*>(newline) - start + 1;
    std::memcpy(buf + length, start, take);
    length += take;
    room -= take;
    in.begin += take;
    if (line_done) break;
  }
  buf[length] = '\0';
  return length;
}

std::size_t LogStream::next_line(char* buf, std::size_t size, char*& line) {
  // Newlines are found 64 bytes at a time: day lines are short, and one
  // memchr per line costs more than the line's parsing.
  if (impl_ && size > 1 && impl_->begin < impl_->ready) {
    Impl& in = *impl_;
    const std::size_t room = size - 1;
    if (!in.scan_valid) {
      in.scan_base = in.begin;
      in.newlines = newline_bits(in.block + in.begin, in.ready - in.begin);
      in.scan_valid = true;
    }
    for (;;) {
      if (in.newlines != 0) {
        const std::size_t at = in.scan_base + static_cast<std::size_t>(std::countr_zero(in.newlines));
        const std::size_t length = at - in.begin + 1;
        if (length > room) break;
        in.newlines &= in.newlines - 1;
        line = reinterpret_cast<char*>(in.block + in.begin);
        in.begin = at + 1;
        return length;
      }
      in.scan_base += 64;
      if (in.scan_base >= in.ready || in.scan_base - in.begin >= room) break;
      in.newlines = newline_bits(in.block + in.scan_base, in.ready - in.scan_base);
    }
    in.scan_valid = false;  // the rest of the block, or a long line: copied in pieces
  }
  line = buf;
  return read_line(buf, size);
}

std::size_t LogStream::read_block(const unsigned char*& data) {
  if (!impl_) return 0;
  Impl& in = *impl_;
  if (in.begin == in.ready && !in.fill()) return 0;
  data = in.block + in.begin;
  const std::size_t size = in.ready - in.begin;
  in.begin = in.ready;
  return size;
}

}  // namespace audit::log
