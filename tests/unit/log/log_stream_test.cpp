/*
 * Checks the log stream by reading the same bytes two ways and comparing the results piece by
 * piece or as whole text. Plain files are measured against std::fgets, gzip files against the
 * gunzip program, and gzip pieces and in-place lines against pieces already covered by those
 * references. The helpers build the inputs: a repeatable large text, and gzip members with single
 * bytes changed, fields added or ends cut off. Each test writes its file into the fixture's tree,
 * opens a fresh stream on it and drains it until a read returns 0, since a stream is used up by
 * reading.
 */
#include "log/log_stream.h"

#include <gtest/gtest.h>
#include <isa-l/crc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gzip_writer.h"
#include "support/appliance_tree.h"

namespace audit::log {

namespace {

class LogStreamFiles : public test::ApplianceTree {
 protected:
  // Writes raw bytes to a file of the tree and gives its path.
  std::string put(const std::string& name, const std::string& bytes) {
    write_file(name, bytes);
    return root() + "/" + name;
  }
};

// Every piece read_line gives with a buffer of `size`, lengths included.
std::vector<std::string> pieces_of(LogStream& stream, std::size_t size) {
  // The buffer is one byte larger than the size passed on and filled with 'x', so the check on
  // buf[n] finds a NUL only if the stream wrote it. Pieces are built from their length, which
  // keeps NUL bytes inside a line. A return of 0 ends the loop, so it has to mean the end of the
  // data.
  std::vector<std::string> pieces;
  std::vector<char> buf(size + 1, 'x');
  for (std::size_t n; (n = stream.read_line(buf.data(), size)) != 0;) {
    EXPECT_LT(n, size);
    EXPECT_EQ(buf[n], '\0');
    pieces.emplace_back(buf.data(), n);
  }
  return pieces;
}

// Piece boundaries disappear here, so this suits comparisons with a reference that has no pieces,
// such as gunzip's output.
std::string joined(LogStream& stream) {
  std::string all;
  for (const std::string& piece : pieces_of(stream, 4000)) all += piece;
  return all;
}

// What std::fgets gives for the same file: the reference for plain reading.
std::vector<std::string> fgets_pieces(const std::string& path, int size) {
  // Each piece is taken up to its first NUL, so this reference only holds for files without NUL
  // bytes; those are covered by literal expectations in PlainEdgeCases.
  std::vector<std::string> pieces;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return pieces;
  std::vector<char> buf(static_cast<std::size_t>(size));
  while (std::fgets(buf.data(), size, f) != nullptr) pieces.emplace_back(buf.data());
  std::fclose(f);
  return pieces;
}

// What gunzip -c writes for the file; its complaints go to `complaints`.
std::string gunzip_output(const std::string& path, const std::string& complaints = "/dev/null") {
  // The single quotes let paths contain spaces but not a single quote. Only standard output is
  // read from the pipe, so complaints never mix with the decoded text.
  std::string command = "gunzip -c '" + path + "' 2>'" + complaints + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  if (pipe == nullptr) return text;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  pclose(pipe);
  return text;
}

// "a\nbc" gives "a\n", and a text without any newline gives an empty string.
std::string up_to_last_newline(const std::string& text) {
  std::size_t last = text.rfind('\n');
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

// Lines of many lengths, some longer than any buffer of the stream.
std::string sample_text() {
  std::string text;
  // The fixed seed makes every call return the same text, so tests can call this separately and
  // still compare results. Unsigned arithmetic wraps, which the generator relies on.
  unsigned seed = 12345;
  for (int i = 0; i < 30000; ++i) {
    seed = seed * 1103515245u + 12345u;
    std::size_t length = (seed >> 16) % 200;
    if (i % 7919 == 0) length = 300000 + i;
    text += std::to_string(i) + "\t" + std::string(length, static_cast<char>('a' + i % 26)) + "\n";
  }
  return text;
}

// Drops a 10-byte header and an 8-byte trailer, 18 bytes together. That holds only for a member
// without optional header fields and at least 18 bytes long; a shorter one would wrap the length.
std::string deflate_of(const std::string& member) {  // the member without its wrapper
  return member.substr(10, member.size() - 18);
}

std::string with_byte(std::string bytes, std::size_t at, unsigned char value) {
  bytes[at] = static_cast<char>(value);
  return bytes;
}

// Inverting all bits changes the byte whatever it was, which writing a fixed value could not
// promise.
std::string flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0xff);
  return bytes;
}

// A member whose header carries extra, name and comment fields and a header
// checksum (`good_crc` false: a wrong one).
std::string member_with_fields(const std::string& text, bool good_crc) {
  // Flag byte 0x1e announces a header checksum (0x02), an extra field (0x04), a name (0x08) and a
  // comment (0x10), and the fields must follow in the order extra, name, comment, checksum. The
  // extra field starts with its length, 4, low byte first; the explicit count of 2 keeps the zero
  // byte of that length in the string.
  std::string plain = tools::gzip_bytes(text);
  std::string header = plain.substr(0, 10);
  header[3] = 0x1e;
  header += std::string("\x04\x00", 2) + "abcd" + "day.txt" + '\0' + "note" + '\0';
  // The header checksum is the low 16 bits of the CRC-32 over all header bytes before it, so it is
  // computed after the fields are appended. Flipping bit 0 for the wrong variant changes a bit
  // that is really stored.
  std::uint32_t crc = crc32_gzip_refl(
      0, reinterpret_cast<const unsigned char*>(header.data()), header.size());
  if (!good_crc) crc ^= 1;
  header += static_cast<char>(crc & 0xff);
  header += static_cast<char>((crc >> 8) & 0xff);
  return header + plain.substr(10);
}

}  // namespace

TEST_F(LogStreamFiles, PlainPiecesMatchFgets) {
  const std::string big = put("big", sample_text() + "last line without newline");
  const std::string small = put("small", "ab\nabc\n\nabcdefg\nxy");
  struct Case {
    const std::string& path;
    int size;
  };
  // Size 2 leaves room for one byte per piece. The first line of the big file is 300003 bytes with
  // its number, tab and newline, so size 300001 splits it into 300000 and 3, while 1 << 20 holds
  // every line whole.
  const Case cases[] = {{small, 2},   {small, 3},     {small, 4},      {big, 80},
                        {big, 4000}, {big, 8096}, {big, 300001}, {big, 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    LogStream stream = LogStream::open_plain(c.path.c_str());
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(pieces_of(stream, static_cast<std::size_t>(c.size)), fgets_pieces(c.path, c.size));
  }
}

TEST_F(LogStreamFiles, PlainEdgeCases) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t size;
    std::vector<std::string> pieces;
  };
  // One byte of the size goes to the NUL: with size 5, "abc\n" fits in one piece, but "abcd\n"
  // fills the room with "abcd" and leaves the newline as a piece of its own.
  const Case cases[] = {
      {"empty file", "", 10, {}},
      {"blank lines", "\n\n", 10, {"\n", "\n"}},
      {"exact fit", "abc\n", 5, {"abc\n"}},
      {"newline in the next piece", "abcd\n", 5, {"abcd", "\n"}},
      {"NUL bytes count", std::string("a\0b\n", 4) + "c", 10,
       {std::string("a\0b\n", 4), "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = put("day", c.bytes);
    LogStream stream = LogStream::open_plain(path.c_str());
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(pieces_of(stream, c.size), c.pieces);
    // The buffer starts non-empty so that the check below shows that reading at the end still
    // writes an empty string.
    char buf[4] = "xyz";
    EXPECT_EQ(stream.read_line(buf, sizeof buf), 0u);  // the end stays the end
    EXPECT_STREQ(buf, "");
  }
}

TEST_F(LogStreamFiles, BufferWithoutRoomTakesNothing) {
  const std::string path = put("day", "abc\n");
  LogStream stream = LogStream::open_plain(path.c_str());
  char buf[8] = "x";
  EXPECT_EQ(stream.read_line(buf, 1), 0u);
  EXPECT_STREQ(buf, "");
  // With size 0 there is no room even for the NUL, so only the return value is checked.
  EXPECT_EQ(stream.read_line(buf, 0), 0u);
  EXPECT_EQ(stream.read_line(buf, sizeof buf), 4u);  // nothing was consumed
  EXPECT_STREQ(buf, "abc\n");
}

TEST_F(LogStreamFiles, MissingPlainFileDoesNotOpen) {
  LogStream stream = LogStream::open_plain((root() + "/none").c_str());
  EXPECT_FALSE(stream.ok());
  char buf[8] = "x";
  EXPECT_EQ(stream.read_line(buf, sizeof buf), 0u);
}

TEST_F(LogStreamFiles, MovedStreamKeepsReading) {
  const std::string path = put("day", "one\ntwo\n");
  LogStream first = LogStream::open_plain(path.c_str());
  char buf[16];
  ASSERT_EQ(first.read_line(buf, sizeof buf), 4u);
  // One line is read before the move, so the new stream must take over the reading position as
  // well as the open file.
  LogStream second = std::move(first);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.read_line(buf, sizeof buf), 4u);
  EXPECT_STREQ(buf, "two\n");
}

TEST_F(LogStreamFiles, MissingGzipFileReadsEmpty) {
  LogStream stream = LogStream::open_gzip((root() + "/none.gz").c_str());
  // Unlike a missing plain file, a missing gzip file gives a stream that is ok and simply has no
  // lines.
  ASSERT_TRUE(stream.ok());
  char buf[8] = "x";
  EXPECT_EQ(stream.read_line(buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");
}

// gunzip -c is the oracle: the stream must give what it writes, except that
// a file cut short gives only the complete lines decoded before the cut.
TEST_F(LogStreamFiles, GzipMatchesGunzip) {
  const std::string text = sample_text();
  const std::string whole = tools::gzip_bytes(text);
  const std::string small = tools::gzip_bytes("second\nmember\n");
  const std::string open_end = tools::gzip_bytes("no newline at the end");
  std::string corrupt = whole;
  for (std::size_t i = whole.size() / 2; i < whole.size() / 2 + 64; ++i) corrupt[i] = '\xff';
  struct Case {
    const char* name;
    std::string bytes;
    bool cut_short;
  };
  // The trailer holds the CRC in its first four bytes and the length in its last four, so offsets
  // 8, 6 and 5 from the end hit the CRC and offset 2 the length. Damage there leaves the decoded
  // text complete, so nothing is trimmed from the expectation.
  const Case cases[] = {
      {"normal file", whole, false},
      {"unterminated last line", open_end, false},
      {"several members", whole + small + tools::gzip_bytes("") + small, false},
      {"line running across members", open_end + small, false},
      {"damaged CRC", flipped(whole, whole.size() - 8), false},
      {"damaged CRC before a second member", flipped(whole, whole.size() - 6) + small, false},
      {"damaged CRC in the second member", small + flipped(whole, whole.size() - 5), false},
      {"damaged length", flipped(whole, whole.size() - 2), false},
      {"trailing garbage", whole + "garbage\n", false},
      {"trailing zeros", whole + std::string(9, '\0'), false},
      {"trailing magic byte", whole + "\x1f", false},
      {"trailing magic only", whole + "\x1f\x8b", false},
      {"trailing magic and unknown method", whole + "\x1f\x8bjunk", false},
      {"zero-byte file", "", false},
      {"header alone", whole.substr(0, 10), false},
      {"raw deflate data", deflate_of(whole), false},
      {"plain text", "just text\nlines\n", false},
      {"unknown method", with_byte(small, 2, 7), false},
      {"encrypted flag", with_byte(small, 3, 0x20), false},
      {"reserved flag", with_byte(small, 3, 0x40), false},
      {"reserved flag in the second member", small + with_byte(small, 3, 0x80), false},
      {"old magic", with_byte(small, 1, 0x9e), false},
      {"header fields and checksum", member_with_fields(text, true), false},
      {"wrong header checksum", small + member_with_fields(text, false), false},
      {"truncated mid-stream", whole.substr(0, whole.size() / 2), true},
      {"truncated in the trailer", whole.substr(0, whole.size() - 3), true},
      {"truncated unterminated member", open_end.substr(0, open_end.size() - 2), true},
      {"truncated second member", small + whole.substr(0, whole.size() / 3), true},
      {"corrupt deflate data", corrupt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = put("day.gz", c.bytes);
    std::string expected = gunzip_output(path);
    // Only the expected text is trimmed; the stream must have dropped the partial line itself. For
    // the truncated member without a newline this leaves nothing at all.
    if (c.cut_short) expected = up_to_last_newline(expected);
    LogStream stream = LogStream::open_gzip(path.c_str());
    ASSERT_TRUE(stream.ok());
    const std::string got = joined(stream);
    // Sizes are compared first and the contents only as a truth value, so a failure does not print
    // megabytes of text.
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
}

bool ends_a_line(const std::string& text) { return text.empty() || text.back() == '\n'; }

// Damage at many places of the deflate data. Both decoders produce the same
// bytes up to a fault; gunzip writes only whole 32 KiB windows of them when
// it meets a format violation, and it takes some distances that reach before
// the start as zeros where the stream reports a fault.
TEST_F(LogStreamFiles, DamagedDeflateDataAgreesWithGunzip) {
  const std::string whole = tools::gzip_bytes(sample_text());
  unsigned seed = 99;
  for (int round = 0; round < 60; ++round) {
    std::string damaged = whole;
    seed = seed * 1103515245u + 12345u;
    // The damage starts after the 10-byte header and at most 21 bytes before the end. With up to 6
    // bytes changed it stops short of the 8-byte trailer, so a CRC or length complaint comes from
    // the decoded data.
    std::size_t at = 10 + (seed >> 8) % (whole.size() - 30);
    for (std::size_t i = at; i < at + 1 + round % 6; ++i) damaged[i] = static_cast<char>(seed >> (i % 24));
    SCOPED_TRACE(at);
    const std::string path = put("day.gz", damaged);
    const std::string complaints = root() + "/complaints";
    const std::string oracle = gunzip_output(path, complaints);
    // The complaints file is overwritten in each round and is complete only once gunzip_output has
    // closed the pipe, so it is read after that call.
    const std::string said = read_file("complaints");
    LogStream stream = LogStream::open_gzip(path.c_str());
    const std::string got = joined(stream);
    if (said.find("crc error") != std::string::npos ||
        said.find("length error") != std::string::npos) {
      // Here gunzip has written everything it decoded. The stream may match it or have stopped
      // earlier at a fault, but then only after a complete line.
      EXPECT_TRUE(got == oracle || (oracle.starts_with(got) && ends_a_line(got)));
    } else if (said.find("format violated") != std::string::npos) {
      // The stream may hold more than gunzip wrote, so gunzip's complete lines need only be the
      // beginning of its text.
      EXPECT_TRUE(got.starts_with(up_to_last_newline(oracle)) && ends_a_line(got));
    } else {
      // This also covers rounds where the new bytes equal the old ones: the file is then intact,
      // and its text ends in a newline, so trimming changes nothing.
      EXPECT_TRUE(got == up_to_last_newline(oracle)) << said;
    }
  }
}

TEST_F(LogStreamFiles, GzipPiecesMatchPlainPieces) {
  const std::string text = sample_text();
  const std::string plain = put("day", text);
  const std::string gz = put("day.gz", tools::gzip_bytes(text));
  // 17 splits most lines, 4000 only the very long ones, and 400000 none.
  for (std::size_t size : {std::size_t{17}, std::size_t{4000}, std::size_t{400000}}) {
    SCOPED_TRACE(size);
    LogStream a = LogStream::open_plain(plain.c_str());
    LogStream b = LogStream::open_gzip(gz.c_str());
    EXPECT_EQ(pieces_of(b, size), pieces_of(a, size));
  }
}

}  // namespace audit::log

namespace audit::log {

// next_line hands out lines in place where it can; the pieces must be those
// of read_line at every size, across block ends and long lines, and a line
// left in place ends in its newline.
TEST_F(LogStreamFiles, NextLineGivesReadLinePieces) {
  const std::string text = sample_text() + "no newline at the end";
  const std::string plain = put("day", text);
  const std::string gz = put("day.gz", tools::gzip_bytes(text));
  for (const std::string& path : {plain, gz}) {
    for (std::size_t size : {std::size_t{2}, std::size_t{17}, std::size_t{64}, std::size_t{65},
                             std::size_t{3999}, std::size_t{70000}}) {
      SCOPED_TRACE(path + " " + std::to_string(size));
      const bool compressed = path == gz;
      LogStream a = compressed ? LogStream::open_gzip(path.c_str()) : LogStream::open_plain(path.c_str());
      LogStream b = compressed ? LogStream::open_gzip(path.c_str()) : LogStream::open_plain(path.c_str());
      // Two streams on the same file are needed, because draining one for the expectation uses it
      // up.
      const std::vector<std::string> expected = pieces_of(a, size);
      std::vector<std::string> got;
      std::vector<char> buf(size + 1);
      bool in_place_ok = true;
      for (;;) {
        char* line = nullptr;
        const std::size_t n = b.next_line(buf.data(), size, line);
        if (n == 0) break;
        // A line outside buf lies in the stream's own memory and must end in its newline, so the
        // unterminated last line has to arrive through buf. The result is gathered in a flag to
        // report once instead of for every line.
        if (line != buf.data() && line[n - 1] != '\n') in_place_ok = false;
        got.emplace_back(line, n);
      }
      EXPECT_TRUE(in_place_ok);
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected);
    }
  }
}

}  // namespace audit::log
