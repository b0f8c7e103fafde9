/*
 * Checks how a log reading position becomes one line of text and is read back, how its file is
 * named after a destination, and how PositionFile opens, loads and saves it. The text cases call
 * format_position and parse_position directly. The PositionFolder cases work on real files in a
 * test tree that is also the working directory, so relative names and root() paths meet in the
 * same folder. Loading has three outcomes that the cases keep apart: LOADED, NONE when there is no
 * file, and DAMAGED when something is there but cannot be taken.
 */
#include "forward/position_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/appliance_tree.h"
#include "support/test_util.h"

namespace audit::forward {

namespace {

log::ReadPosition sample() {
  log::ReadPosition p;
  // Eleven bytes are the ten characters of the day and the terminating NUL, which same() needs for
  // its strcmp.
  std::memcpy(p.day, "2024/03/01", 11);
  p.offset = 12345;
  p.lines = 77;
  p.head_length = 512;
  p.head_hash = 0x0123456789abcdefull;
  p.line_hash = 0xfedcba9876543210ull;
  return p;
}

bool same(const log::ReadPosition& a, const log::ReadPosition& b) {
  return std::strcmp(a.day, b.day) == 0 && a.offset == b.offset && a.lines == b.lines &&
         a.head_length == b.head_length && a.head_hash == b.head_hash &&
         a.line_hash == b.line_hash;
}

}  // namespace

TEST(PositionFile, OneLineThatReadsBack) {
  char text[256];
  // The returned length leaves out the NUL, yet the text must end in one, since parse_position
  // below is given no length.
  const std::size_t n = format_position(sample(), text, sizeof text);
  EXPECT_EQ(std::string(text, n),
            "1 2024/03/01 12345 77 512 0123456789abcdef fedcba9876543210\n");
  log::ReadPosition back;
  ASSERT_TRUE(parse_position(text, back));
  EXPECT_TRUE(same(back, sample()));
}

TEST(PositionFile, RefusesAnythingElse) {
  // Parsing also checks how the fields relate: the head may be longer neither than 512 nor than
  // the offset (200 against 100 is refused), 7 lines need an offset above 0, and only the newline
  // may follow the second hash.
  const char* const cases[] = {
      "",
      "2 2024/03/01 12345 77 512 0123456789abcdef fedcba9876543210\n",  // another version
      "1 2024-03-01 12345 77 512 0123456789abcdef fedcba9876543210\n",
      "1 2024/3/1 12345 77 512 0123456789abcdef fedcba9876543210\n",
      "1 ../../etc 12345 77 512 0123456789abcdef fedcba9876543210\n",
      "1 2024/03/01 12345 77 513 0123456789abcdef fedcba9876543210\n",  // head past 512
      "1 2024/03/01 100 7 200 0123456789abcdef fedcba9876543210\n",     // head past offset
      "1 2024/03/01 0 7 0 0123456789abcdef fedcba9876543210\n",         // lines without bytes
      "1 2024/03/01 12345 77 512 0123456789abcdef\n",
      "1 2024/03/01 12345 77 512 0123456789abcdef fedcba9876543210 extra\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Filled beforehand, so that a parser storing fields before it meets the error is caught by
    // the comparison.
    log::ReadPosition out = sample();
    EXPECT_FALSE(parse_position(text, out));
    EXPECT_TRUE(same(out, sample())) << "left unchanged";
  }
}

TEST(PositionFile, NameFollowsTheDestination) {
  struct Case {
    const char* address;
    const char* port;
    const char* name;
  };
  // Port "0" selects the scheme's default, here 6514 for tls and 2514 for relps. The brackets of
  // an IPv6 address and the part before "@" do not reach the file name.
  const Case cases[] = {{"tls:127.0.0.1", "0", "tls-127.0.0.1-6514"},
                        {"relp:[::1]", "2000", "relp-::1-2000"},
                        {"relps:collector.test@127.0.0.2", "0", "relps-127.0.0.2-2514"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Destination d;
    ASSERT_TRUE(parse_destination(c.address, c.port, d));
    char name[128];
    position_file_name(d, name, sizeof name);
    EXPECT_EQ(std::string(name), c.name);
  }
}

class PositionFolder : public test::ApplianceTree {};

TEST_F(PositionFolder, SavesPrivatelyAndReplacesWhole) {
  PositionFile file;
  char why[256];
  ASSERT_TRUE(file.open("db/forward", "tcp-127.0.0.1-514", why, sizeof why)) << why;
  log::ReadPosition out;
  EXPECT_EQ(file.load(out), PositionLoad::NONE) << "nothing saved yet";
  // A temporary left by a daemon that died while writing is replaced.
  write_file("db/forward/tcp-127.0.0.1-514.tmp", "half a li");
  ASSERT_TRUE(file.save(sample(), why, sizeof why)) << why;
  log::ReadPosition moved = sample();
  moved.offset = 20000;
  moved.lines = 80;
  ASSERT_TRUE(file.save(moved, why, sizeof why)) << why;
  ASSERT_EQ(file.load(out), PositionLoad::LOADED);
  EXPECT_TRUE(same(out, moved));
  EXPECT_FALSE(exists("db/forward/tcp-127.0.0.1-514.tmp"));
  struct stat st;
  ASSERT_EQ(::stat("db/forward/tcp-127.0.0.1-514", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat("db/forward", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file("db/forward/tcp-127.0.0.1-514"),
            "1 2024/03/01 20000 80 512 0123456789abcdef fedcba9876543210\n");
}

// What a crash or a stray write can leave is damage, told apart from no file.
TEST_F(PositionFolder, WhatCannotBeReadIsDamageNotAFirstStart) {
  const std::string whole = "1 2024/03/01 12345 77 512 0123456789abcdef fedcba9876543210\n";
  // The file must hold exactly one canonical line, so a leading zero or a second line is damage
  // too. The valid line is 60 bytes; the explicit length 63 adds a NUL, an "x" and the literal's
  // own NUL, which a reader that stops at the first NUL would miss and wrongly accept.
  const std::string cases[] = {
      "",
      "garbage\n",
      whole.substr(0, whole.size() / 2),
      whole.substr(0, whole.size() - 1),                      // no newline
      "1 2024/03/01 12345 77 512 0123456789abcdef fedcba98\n",  // a hash cut short
      "1 2024/03/01 012345 77 512 0123456789abcdef fedcba9876543210\n",
      std::string("1 2024/03/01 12345 77 512 0123456789abcdef fedcba9876543210\n\0x", 63),
      whole + "1 2024/03/01 1 1 1 0123456789abcdef fedcba9876543210\n",
  };
  char why[256];
  for (const std::string& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    PositionFile file;
    ASSERT_TRUE(file.open("db/forward", "tcp-127.0.0.1-514", why, sizeof why)) << why;
    write_file("db/forward/tcp-127.0.0.1-514", text);
    log::ReadPosition out = sample();
    EXPECT_EQ(file.load(out), PositionLoad::DAMAGED);
    EXPECT_TRUE(same(out, sample())) << "left unchanged";
  }
  write_file("db/forward/tcp-127.0.0.1-514", whole);
  PositionFile file;
  ASSERT_TRUE(file.open("db/forward", "tcp-127.0.0.1-514", why, sizeof why)) << why;
  log::ReadPosition out;
  EXPECT_EQ(file.load(out), PositionLoad::LOADED);
  EXPECT_TRUE(same(out, sample()));
}

TEST_F(PositionFolder, NeverWritesThroughALink) {
  char why[256];
  // The folder itself a link: refused.
  std::filesystem::create_directories(root() + "/elsewhere");
  std::filesystem::create_directories(root() + "/db");
  std::filesystem::create_directory_symlink(root() + "/elsewhere", root() + "/db/forward");
  PositionFile through_link;
  EXPECT_FALSE(through_link.open("db/forward", "tcp-127.0.0.1-514", why, sizeof why));
  // This removes the link itself and not the folder it points to; the open that follows then has
  // to make a real folder.
  std::filesystem::remove(root() + "/db/forward");

  // A link planted as the file or as its temporary: the target stays untouched.
  PositionFile file;
  ASSERT_TRUE(file.open("db/forward", "tcp-127.0.0.1-514", why, sizeof why)) << why;
  write_file("victim", "keep\n");
  std::filesystem::create_symlink(root() + "/victim", root() + "/db/forward/tcp-127.0.0.1-514");
  std::filesystem::create_symlink(root() + "/victim",
                                  root() + "/db/forward/tcp-127.0.0.1-514.tmp");
  log::ReadPosition out;
  EXPECT_EQ(file.load(out), PositionLoad::DAMAGED) << "a link is not read";
  // Both links have to give way as directory entries. Opening either of them in place for writing
  // would overwrite victim, which the next check would show.
  ASSERT_TRUE(file.save(sample(), why, sizeof why)) << why;
  EXPECT_EQ(read_file("victim"), "keep\n");
  EXPECT_FALSE(std::filesystem::is_symlink(root() + "/db/forward/tcp-127.0.0.1-514"));
  ASSERT_EQ(file.load(out), PositionLoad::LOADED);
  EXPECT_TRUE(same(out, sample()));
}

}  // namespace audit::forward
