#include "events/html.h"

#include <gtest/gtest.h>

#include <string>

#include "app/run_settings.h"
#include "support/capture_out.h"

namespace audit::events {

using test::CaptureOut;

TEST(Html, EscapesMarkupAndPassesDecimalReferences) {
  struct Case {
    const char* text;
    const char* written;
  };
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
    app::reset_run_settings();
    app::run_settings.mobile = c.mobile ? 1 : 0;
    CaptureOut out;
    c.write();
    EXPECT_EQ(out.text(), c.written);
  }
  app::reset_run_settings();
}

TEST(Html, ExplicitFormIgnoresTheMobileSetting) {
  app::reset_run_settings();
  app::run_settings.mobile = 1;
  CaptureOut out;
  write_id_cell("a", nullptr, 5, false);
  write_cell("b", false);
  app::run_settings.mobile = 0;
  write_id_cell("c", "!", 5, true);
  write_cell("d", true);
  EXPECT_EQ(out.text(), "<td x=\"00000005\">a</td><td>b</td> - c! - d");
  app::reset_run_settings();
}

}  // namespace audit::events
