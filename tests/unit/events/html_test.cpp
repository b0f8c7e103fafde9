/*
 * Checks byte for byte what the HTML writers print and in what order an OutputBuffer passes its
 * bytes on. The first three tests capture the output and compare it with a literal; the form,
 * table or mobile, comes from the global run settings unless the call names it, so the cell tests
 * reset those settings for later ones. The last two let a buffer write into a memory stream and
 * compare that with the bytes put.
 */
#include "events/html.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/run_settings.h"
#include "support/capture_out.h"

namespace audit::events {

using test::CaptureOut;

TEST(Html, EscapesMarkupAndPassesDecimalReferences) {
  struct Case {
    const char* text;
    const char* written;
  };
  // An ampersand passes only in front of # and a digit: in "&&#9" the first is escaped and the
  // second stays, while a hex reference or a trailing "&#" is escaped. Carriage returns,
  // apostrophes and bytes from 0x80 up go out unchanged, even where they are not valid UTF-8.
  const Case cases[] = {
      {"a&b", "a&amp;b"},
      {"&#60;", "&#60;"},
      {"&#x3c;", "&amp;#x3c;"},
      {"tail&", "tail&amp;"},
      {"tail&#", "tail&amp;#"},
      {"&#", "&amp;#"},
      {"&&#9", "&amp;&#9"},
      {"x<y>\"z\"", "x&lt;y&gt;&quot;z&quot;"},
      {"two\nlines", "two<br>lines"},
      {"cr\rstays", "cr\rstays"},
      {"it's", "it's"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"\xff\x80", "\xff\x80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CaptureOut out;
    write_escaped(c.text);
    EXPECT_EQ(out.text(), c.written);
  }
}

TEST(Html, CellsInTableAndMobileForm) {
  struct Case {
    const char* name;
    bool mobile;
    void (*write)();
    const char* written;
  };
  // The id is padded to eight hex digits, so 0x2a gives 0000002a; id 0 and the mobile form leave
  // it out. The suffix is written as given, so a caller must escape any plain text it passes
  // there.
  const Case cases[] = {
      {"cell", false, [] { write_cell("a<b"); }, "<td>a&lt;b</td>"},
      {"empty cell", false, [] { write_cell(""); }, "<td></td>"},
      {"mobile cell", true, [] { write_cell("a<b"); }, " - a&lt;b"},
      {"empty mobile cell", true, [] { write_cell(""); }, " - "},
      {"id cell", false, [] { write_id_cell("gw&1", nullptr, 0x1a2b); },
       "<td x=\"00001a2b\">gw&amp;1</td>"},
      {"id cell, top bits", false, [] { write_id_cell("x", nullptr, 0xfedcba98); },
       "<td x=\"fedcba98\">x</td>"},
      {"id 0", false, [] { write_id_cell("x", nullptr, 0); }, "<td>x</td>"},
      {"suffix unescaped", false, [] { write_id_cell("", "&bull;", 0x2a); },
       "<td x=\"0000002a\">&bull;</td>"},
      {"mobile id cell", true, [] { write_id_cell("bob", " (local)", 1); }, " - bob (local)"},
      {"header cell", false,
       [] { write_header_cell("<th sortas=\"text\">", "A&B", "</th></tr>\n"); },
       "<th sortas=\"text\">A&amp;B</th></tr>\n"},
      {"header cell, mobile alike", true, [] { write_header_cell("- <b>", "<x>", "</b>"); },
       "- <b>&lt;x&gt;</b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::reset_run_settings();
    base::run_settings.mobile = c.mobile ? 1 : 0;
    CaptureOut out;
    c.write();
    EXPECT_EQ(out.text(), c.written);
  }
  base::reset_run_settings();
}

// Each explicit argument contradicts the setting in force, false while mobile is 1 and true while
// it is 0, so a writer that still read the setting would fail.
TEST(Html, ExplicitFormIgnoresTheMobileSetting) {
  base::reset_run_settings();
  base::run_settings.mobile = 1;
  CaptureOut out;
  write_id_cell("a", nullptr, 5, false);
  write_cell("b", false);
  base::run_settings.mobile = 0;
  write_id_cell("c", "!", 5, true);
  write_cell("d", true);
  EXPECT_EQ(out.text(), "<td x=\"00000005\">a</td><td>b</td> - c! - d");
  base::reset_run_settings();
}

}  // namespace audit::events

namespace audit::events {

TEST(OutputBuffer, PiecesReachTheStreamInOrderAndWholeChunks) {
  // Each case puts pieces of the given sizes; the stream must hold exactly
  // their bytes after the flush, and no more than whole chunks before it.
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  constexpr std::size_t full = OutputBuffer::capacity;
  const Case cases[] = {
      {"nothing", {}},
      {"small pieces", {1, 5, 17}},
      {"exactly full", {full}},
      {"one past full", {full - 3, 4}},
      {"piece larger than the buffer behind waiting bytes", {10, full + 5, 2}},
      {"many chunks", {full / 2, full, full / 3, 3 * full}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* memory = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&memory, &size);
    ASSERT_NE(stream, nullptr);
    OutputBuffer* buffer = new OutputBuffer;
    buffer->set_target(stream, false);
    std::string expected;
    char next = 'a';
    for (const std::size_t n : c.sizes) {
      std::string piece(n, ' ');
      // The letters run on across the pieces with a period of 26, so a lost or swapped piece
      // normally shows. The first byte is b, because next moves on before it is stored.
      for (char& ch : piece) ch = next = next == 'z' ? 'a' : static_cast<char>(next + 1);
      buffer->put(piece);
      expected += piece;
      // A memory stream brings memory and size up to date only on a flush or close, so both are
      // read after this.
      std::fflush(stream);
      EXPECT_EQ(size + buffer->pending(), expected.size());
      EXPECT_EQ(std::string(memory, size), expected.substr(0, size));
    }
    buffer->flush();
    std::fflush(stream);
    EXPECT_EQ(buffer->pending(), 0u);
    EXPECT_EQ(std::string(memory, size), expected);
    delete buffer;
    std::fclose(stream);
    std::free(memory);
  }
}

TEST(OutputBuffer, FormattedTextsAndDirectWritesKeepTheirOrder) {
  // A formatted text that does not fit goes behind the flushed bytes; a
  // writer that takes out() writes behind everything put before.
  struct Case {
    const char* name;
    std::size_t before;  // bytes put ahead of the formatted text
    std::size_t width;   // its length
  };
  constexpr std::size_t full = OutputBuffer::capacity;
  // With 10 bytes waiting, full - 11 more leave one byte free; full - 5 and 20 exceed the capacity
  // by 15.
  const Case cases[] = {
      {"fits", 10, 20},
      {"fills the buffer", 10, full - 11},
      {"needs a flush", full - 5, 20},
      {"longer than the buffer", 3, full + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* memory = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&memory, &size);
    ASSERT_NE(stream, nullptr);
    output_buffer.set_target(stream, false);
    const std::string lead(c.before, 'x');
    output_buffer.put(lead);
    // The brackets use two of the width: for 20 the number field is 18 wide, 17 blanks and the 7.
    output_buffer.put_format("<%*d>", static_cast<int>(c.width) - 2, 7);
    std::fputs("|direct|", out());
    output_buffer.put("tail");
    output_buffer.flush();
    // The buffer is global and outlives the test, so it gives up the stream before that is closed.
    output_buffer.set_target(nullptr, false);
    std::fflush(stream);
    const std::string formatted = "<" + std::string(c.width - 3, ' ') + "7>";
    EXPECT_EQ(std::string(memory, size), lead + formatted + "|direct|tail");
    std::fclose(stream);
    std::free(memory);
  }
}

}  // namespace audit::events
