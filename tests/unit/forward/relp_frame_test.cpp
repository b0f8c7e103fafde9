/*
 * Checks the RELP framing from both sides: commands are built into a caller's buffer, and answers
 * are fed to RelpParser in arbitrary pieces and taken out one frame at a time. next() returns 1
 * for a whole frame, 0 when more bytes are needed and -1 when the bytes cannot be a frame. The
 * remaining cases read the answers' contents, that is the response code and the offered commands.
 */
#include "forward/relp_frame.h"
#include "forward/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace audit::forward {

TEST(RelpFrame, BuildsCommandsWithAndWithoutData) {
  char out[64];
  // The length field counts data bytes only: "a\nb" is 3, and the newline inside it is data, not
  // the trailer.
  std::size_t n = build_relp_frame(out, sizeof out, 7, "syslog", "a\nb", 3);
  EXPECT_EQ(std::string(out, n), "7 syslog 3 a\nb\n");
  n = build_relp_frame(out, sizeof out, 12, "close", "", 0);
  EXPECT_EQ(std::string(out, n), "12 close 0\n");
  // The frame "1 syslog 5 hello\n" takes 17 bytes and the buffer is said to have 12, so the result
  // is 0 and not a shortened frame.
  EXPECT_EQ(build_relp_frame(out, 12, 1, "syslog", "hello", 5), 0u) << "does not fit";
}

// Numbers stay within nine digits and the wrap passes over 0, the number the serverclose frame
// below carries.
TEST(RelpFrame, TransactionNumbersWrapToOne) {
  EXPECT_EQ(next_txnr(1), 2u);
  EXPECT_EQ(next_txnr(999999998), 999999999u);
  EXPECT_EQ(next_txnr(999999999), 1u);
}

TEST(RelpFrame, ParsesFramesAsTheyArriveInPieces) {
  struct Case {
    std::string bytes;
    int result;  // of the first next() after all bytes
    unsigned txnr;
    std::string command, data;
  };
  // The length decides where data ends, so "6200" followed by "OK" is an unfinished frame and not
  // an error, while a wrong byte at the place of the trailer is one.
  const Case cases[] = {
      {"2 rsp 6 200 OK\n", 1, 2, "rsp", "200 OK"},
      {"0 serverclose 0\n", 1, 0, "serverclose", ""},
      {"1 rsp 93 200 OK\nrelp_version=0\nrelp_software=librelp,1.11.0,http://librelp.adiscon.com\n"
       "commands=syslog\n", 1, 1, "rsp",
       "200 OK\nrelp_version=0\nrelp_software=librelp,1.11.0,http://librelp.adiscon.com\n"
       "commands=syslog"},
      {"3 rsp 6 200 O", 0, 0, "", ""},
      {"3 rsp", 0, 0, "", ""},
      {"3", 0, 0, "", ""},
      {"3 rsp 6 200 OKX", -1, 0, "", ""},   // no trailer
      {"x rsp 6 200 OK\n", -1, 0, "", ""},  // no number
      {"3 rsp 6200 OK\n", 0, 0, "", ""},  // a longer frame still to come
      {"1234567890 rsp 0\n", -1, 0, "", ""},
      {"<110>1 2024-03-01T12:00:00Z", -1, 0, "", ""},
      {std::string("1 \0Hp 6 200 OK\n", 15), -1, 0, "", ""},  // a command is letters
      {"1 rsp1 6 200 OK\n", -1, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    RelpParser parser;
    // Byte by byte: a frame is whole only once its trailer is in.
    int result = 0;
    RelpFrame frame;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      ASSERT_TRUE(parser.feed(&c.bytes[i], 1));
      result = parser.next(frame);
      if (result != 0) {
        // An error may show early, but a frame reported before its last byte would mean that the
        // trailer was not awaited.
        EXPECT_TRUE(i + 1 == c.bytes.size() || result < 0) << "at byte " << i;
        break;
      }
    }
    EXPECT_EQ(result, c.result);
    if (result != 1) continue;
    EXPECT_EQ(frame.txnr, c.txnr);
    EXPECT_EQ(std::string(frame.command), c.command);
    EXPECT_EQ(std::string(frame.data, frame.length), c.data);
  }
}

TEST(RelpFrame, SeveralFramesInOneFeed) {
  RelpParser parser;
  // The third frame stops inside its data ("20" of "200 OK"), so the parser has to keep the rest
  // until the next feed.
  const std::string bytes = "2 rsp 6 200 OK\n3 rsp 13 500 not ready\n4 rsp 6 20";
  ASSERT_TRUE(parser.feed(bytes.data(), bytes.size()));
  RelpFrame frame;
  ASSERT_EQ(parser.next(frame), 1);
  EXPECT_EQ(frame.txnr, 2u);
  EXPECT_TRUE(relp_response_ok(frame));
  ASSERT_EQ(parser.next(frame), 1);
  EXPECT_EQ(frame.txnr, 3u);
  EXPECT_FALSE(relp_response_ok(frame));
  EXPECT_EQ(parser.next(frame), 0);
  ASSERT_TRUE(parser.feed("0 OK\n", 5));
  ASSERT_EQ(parser.next(frame), 1);
  EXPECT_EQ(frame.txnr, 4u);
  EXPECT_TRUE(relp_response_ok(frame));
}

}  // namespace audit::forward

namespace audit::forward {

TEST(RelpFrame, TheOpenAnswerMustOfferSyslog) {
  struct Case {
    const char* data;
    bool offers;
  };
  // The name must be a whole item of the comma-separated list, and "commands=" must begin its
  // line: "syslogx" fails, and so does the same text inside another value.
  const Case cases[] = {
      {"200 OK\nrelp_version=0\nrelp_software=x\ncommands=syslog", true},
      {"200 OK\ncommands=eventlog,syslog\nrelp_version=0", true},
      {"200 OK\nrelp_version=0\ncommands=", false},
      {"200 OK\nrelp_version=0", false},
      {"200 OK\ncommands=syslogx", false},
      {"200 OK\nrelp_software=commands=syslog", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(relp_offers_command(c.data, std::strlen(c.data), "syslog"), c.offers);
  }
}

}  // namespace audit::forward
