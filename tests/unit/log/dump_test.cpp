/*
 * Runs dump_log over small log files and compares the captured output byte for byte. Text lines
 * must come out unchanged, while a line that opens with a byte of 0x80 or more is shown as that
 * byte in angle brackets and its fields in hex, with a note where it ends wrongly. Most input goes
 * through a file under the test's root; the standard input test puts such a file on descriptor 0
 * instead.
 */
#include "log/dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/appliance_tree.h"
#include "support/capture_out.h"

namespace audit::log {

namespace {

class DumpFiles : public test::ApplianceTree {
 protected:
  std::string dump_of(const std::string& bytes) {
    write_file("day", bytes);
    test::CaptureOut out;
    dump_log((root() + "/day").c_str());
    return out.text();
  }
};

// Built from the list's range and not from a C string, so a 0x00 in the list stays in the text as
// a byte.
std::string bytes(std::initializer_list<unsigned char> list) { return {list.begin(), list.end()}; }

}  // namespace

TEST_F(DumpFiles, ShowsEveryLineKind) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Longer than the 8095 bytes of one piece, so the dump must join two pieces with nothing added
  // between them.
  const std::string long_text(9000, 'a');
  // A field is a run of bytes with the top bit set, seven bits each, lowest first: 0xac 0x82 is
  // 0x2c + (2 << 7) = 0x12c. Nine 0xff bytes fill 63 bits and a last 0x81 the 64th.
  const Case cases[] = {
      {"text lines as they are", "#1f\tBob\n!x\n5f3a\t1\t2\t0\t0\t7\tt\n\n",
       "#1f\tBob\n!x\n5f3a\t1\t2\t0\t0\t7\tt\n\n"},
      {"text without its newline", "#1f\tBo", "#1f\tBo"},
      {"NUL inside a text line", std::string("a\0b\n", 4), std::string("a\0b\n", 4)},
      {"fields", bytes({0x83, 0x85, '\t', 0x81, '\n'}), "<83>\t5\t1\n"},
      {"empty fields show as 0", bytes({0x82, '\t', '\t', 0xac, 0x82, '\n'}), "<82>\t0\t0\t12c\n"},
      {"END_ALL run on by the next line", bytes({0x80, 0x85}) + "5f3a\n",
       "<80>\t5--ADD MISSING NL[5f3a\n]\n"},
      {"bad terminator", bytes({0x85, 0x85, 'X', '\n'}), "<85>\t5--BAD LINE TERM: 58\n"},
      {"record without newline", bytes({0x83, 0x85}), "<83>\t5--BAD LINE TERM: 0\n"},
      {"END_ALL without newline", bytes({0x80, 0x85}), "<80>\t5--ADD MISSING NL[]\n"},
      {"empty field then a bad byte", bytes({0x83, 0x85, '\t', 'X'}),
       "<83>\t5\t0--BAD LINE TERM: 58\n"},
      {"kind byte alone", bytes({0x8a, '\n'}), "<8a>\n"},
      {"kind byte at the end of the text", bytes({0x8a}), "<8a>\n"},
      {"tab before the end", bytes({0x81, 0x85, '\t', '\n'}), "<81>\t5\n"},
      {"NUL ends a record", bytes({0x84, 0x81, 0x00, 'Y', '\n'}), "<84>\t1--BAD LINE TERM: 0\n"},
      {"every field shown as 64 bits",
       bytes({0x81, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81, '\n'}),
       "<81>\tffffffffffffffff\n"},
      {"bytes past 64 bits add nothing and are consumed",
       bytes({0x81, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xff, 0xff,
              0xff, '\t', 0x82, '\n'}),
       "<81>\t1\t2\n"},
      {"long text line in pieces", long_text + "\n", long_text + "\n"},
      {"a long line's second piece is judged by itself",
       std::string(8095, 'a') + bytes({0x83, 0x85, '\n'}),
       std::string(8095, 'a') + "<83>\t5\n"},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_of(c.in), c.out);
  }
}

TEST_F(DumpFiles, MissingFilePrintsNothing) {
  test::CaptureOut out;
  dump_log((root() + "/no-such-day").c_str());
  EXPECT_EQ(out.text(), "");
}

TEST_F(DumpFiles, DashReadsStandardInput) {
  write_file("input", "#2\tAnn\n" + bytes({0x85, 0x85, '\t', 0x81, '\t', 0x82, '\n'}));
  // dup2 closes what descriptor 0 held, so a copy is kept to put back.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  int input = open((root() + "/input").c_str(), O_RDONLY);
  ASSERT_GE(input, 0);
  ASSERT_EQ(dup2(input, 0), 0);
  // Descriptor 0 keeps the file open, so this one is no longer needed.
  close(input);
  std::string text;
  {
    test::CaptureOut out;
    dump_log("-");
    text = out.text();
  }
  // Put back before the check, so that tests run later in this process find standard input as it
  // was.
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(text, "#2\tAnn\n<85>\t5\t1\t2\n");
}

}  // namespace audit::log
