// Follow mode with a scripted clock: each idle second runs the next step of
// the script (appending lines, moving the link), so the minute check and the
// pacing are exercised without waiting for them.
#include "log/live_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/run_settings.h"
#include "app/run_setup.h"
#include "events/catalogue.h"
#include "log/day_reader.h"
#include "log/field_scan.h"
#include "log/system_log.h"
#include "support/appliance_tree.h"
#include "support/log_builders.h"
#include "tables/name_table.h"

namespace audit::log {

namespace {

using test::event_line;
using test::name_line;

// Ids stand in log lines as bare hex: the lines spelled out by hand below carry 10 for alice and
// 4000002 for sales, so a new value here must be matched there.
constexpr std::uint32_t alice = 0x10;
constexpr std::uint32_t bob = 0x11;
constexpr std::uint32_t sales = 0x4000002;
// The one catalogue slot SetUp fills, and also its highest code. Hand-written lines repeat it as
// the 5 before the text.
constexpr int test_code = 5;

// What happened, in order: "event <user name>|<text as handed on>", "pause", "idle",
// "log <system-log text>".
std::vector<std::string> timeline;
// Index k is run by idle call k. The size sets how long a run lasts, and an empty entry is a
// second in which nothing happens.
std::vector<std::function<void()>> script;
// Runs on across calls of follow mode, so a test that follows twice has to set it back to 0 in
// between.
std::size_t idle_calls = 0;

// Returning false is what ends follow mode. The call that ends it is recorded too, so a run of n
// steps leaves n + 1 "idle" entries.
bool scripted_idle() {
  // Recorded before the step runs, so whatever step k causes has k + 1 idles in front of it: a
  // link set at second 2 shows up after 3.
  timeline.push_back("idle");
  const std::size_t step = idle_calls++;
  if (step >= script.size()) return false;
  if (script[step]) script[step]();
  return true;
}
void recorded_pause() { timeline.push_back("pause"); }
// The name is looked up while the event is being handed on, so the timeline shows what was known
// at that moment; a user whose name line has not been read yet gives "event |text".
void capture_event(void*, EventRecord& record) {
  timeline.push_back("event " + std::string(tables::name_of(record.user->id)) + "|" +
                     record.text);
}
void capture_open(const char*, int, int) {}
// Reports go into the same list as the events, which lets a test check their order against each
// other.
void capture_report(int, const char* text) { timeline.push_back(std::string("log ") + text); }

// The idle seconds counted from the start of the timeline up to `entry`.
int idles_before(const std::string& entry) {
  int idles = 0;
  for (const std::string& e : timeline) {
    // The first match counts; a later entry with the same text is not seen.
    if (e == entry) return idles;
    if (e == "idle") ++idles;
  }
  // 0 is a real answer (the entry came before any idle second), so an entry that is absent needs a
  // value no test expects.
  return -1;
}

// "pause" entries stay in, so a paced test comparing this list must keep its bursts under five
// events.
std::vector<std::string> without_idles() {
  std::vector<std::string> kept;
  for (const std::string& e : timeline)
    if (e != "idle") kept.push_back(e);
  return kept;
}

// The timeline, script and idle count are file-level variables because the clock callbacks are
// plain functions without a context argument. SetUp therefore resets them for each test. A test
// first registers steps with at() and then calls follow(), which runs them.
class LiveLog : public test::ApplianceTree {
 protected:
  void SetUp() override {
    test::ApplianceTree::SetUp();
    timeline.clear();
    script.clear();
    idle_calls = 0;
    entry_ = events::EventText{};
    entry_.enabled = 1;
    events::event_catalogue.slots[test_code] = &entry_;
    base::run_settings.highest_code = test_code;
    // Must agree with the tabs in the lines the tests write out by hand.
    FieldSeparator = '\t';
    app::install_reader();
    system_log_sink = {capture_open, capture_report};
  }
  void TearDown() override {
    test::ApplianceTree::TearDown();
  }

  // Runs `steps` idle seconds of follow mode, then ends it.
  void follow(std::size_t steps) {
    // Pads with empty steps, but also drops those at or past `steps`: a step registered for second
    // 5 needs follow(6) or more.
    script.resize(steps);
    FollowClock clock;
    clock.idle = scripted_idle;
    clock.pause = recorded_pause;
    EXPECT_EQ(follow_live_log(1, EventSink{capture_event, nullptr}, clock), 0);
  }
  // Runs `step` at the given idle second (0 is the first).
  void at(std::size_t second, std::function<void()> step) {
    // Only grows the script, so steps may be registered in any order; a second one for the same
    // second replaces the first. Steps that capture by reference need their variables alive until
    // follow mode returns.
    if (script.size() <= second) script.resize(second + 1);
    script[second] = std::move(step);
  }
  void append(const std::string& day, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the step returns and reading goes on.
    std::ofstream(root() + "/db/audit/" + day, std::ios::binary | std::ios::app) << text;
  }
  static std::string event(std::uint32_t user, const std::string& text, std::uint32_t time = 1) {
    return event_line(time, user, sales, 0, 0, test_code, text);
  }

  // The catalogue is given a pointer to this, so it has to be a member that outlasts SetUp.
  events::EventText entry_;
};

}  // namespace

TEST_F(LiveLog, StartsAtTheEndWithTheNamesAlreadyWritten) {
  write_day(2024, 3, 1, name_line(alice, "Alice") + event(alice, "old one") + event(bob, "old two"));
  set_current(2024, 3, 1);
  // Bob's name arrives after the start, ahead of his event; Alice's comes from the part that was
  // skipped, whose events are not forwarded.
  at(0, [&] { append("2024/03/01", event(alice, "new") + name_line(bob, "Bob") + event(bob, "x")); });
  follow(3);
  EXPECT_EQ(without_idles(), (std::vector<std::string>{
                                 "log Reading log 2024/03/01", "event Alice|new\n", "event Bob|x\n"}));
}

TEST_F(LiveLog, LineBegunBeforeStartIsNotForwarded) {
  write_day(2024, 3, 1, name_line(alice, "Alice") + "1\t10\t4000002\t0\t0\t5\tha");
  set_current(2024, 3, 1);
  // "ha" was there before the start and "lf" completes it now. The whole line is dropped, not just
  // its first half.
  at(0, [&] { append("2024/03/01", "lf\n" + event(alice, "after")); });
  follow(2);
  EXPECT_EQ(without_idles(),
            (std::vector<std::string>{"log Reading log 2024/03/01", "event Alice|after\n"}));
}

TEST_F(LiveLog, WaitsForTheLinkThenReadsFromTheBeginning) {
  // The file alone changes nothing; reading waits for the link, set one second later. As the day
  // turned up after the start, its existing event is forwarded.
  at(1, [&] { write_day(2024, 3, 1, name_line(alice, "Alice") + event(alice, "first")); });
  at(2, [&] { set_current(2024, 3, 1); });
  follow(4);
  EXPECT_EQ(idles_before("log Reading log 2024/03/01"), 3);
  EXPECT_EQ(without_idles(),
            (std::vector<std::string>{"log Reading log 2024/03/01", "event Alice|first\n"}));
}

TEST_F(LiveLog, WaitsForTheFileTheLinkNames) {
  set_current(2024, 3, 1);
  at(1, [&] { write_day(2024, 3, 1, event(alice, "first")); });
  follow(3);
  EXPECT_EQ(idles_before("log Reading log 2024/03/01"), 2);
  EXPECT_EQ(without_idles(),
            (std::vector<std::string>{"log Reading log 2024/03/01", "event |first\n"}));
}

TEST_F(LiveLog, UnfinishedLineWaitsForItsNewline) {
  write_day(2024, 3, 1, "");
  set_current(2024, 3, 1);
  const std::string line = event(alice, "alpha\tbeta");
  // The event arrives in three pieces over three seconds, and the last piece brings a name line
  // with it. The event must come out once, whole, and still nameless, because "Al" follows it.
  at(0, [&] { append("2024/03/01", line.substr(0, 12)); });
  at(1, [&] { append("2024/03/01", line.substr(12, 8)); });
  at(2, [&] { append("2024/03/01", line.substr(20) + name_line(alice, "Al")); });
  at(3, [&] { append("2024/03/01", "#10\tAlice"); });  // a name cut short
  // The newline completes the name line, so the next event shows Alice in place of the earlier Al.
  at(4, [&] { append("2024/03/01", "\n" + event(alice, "next")); });
  follow(6);
  EXPECT_EQ(without_idles(), (std::vector<std::string>{"log Reading log 2024/03/01",
                                                       "event |alpha\tbeta\n",
                                                       "event Alice|next\n"}));
}

TEST_F(LiveLog, TextKeepsItsNewlineAndUserZeroIsNotSent) {
  write_day(2024, 3, 1, "");
  set_current(2024, 3, 1);
  at(0, [&] {
    // No name lines are written, so the names are empty. Bob's empty text still gives an event
    // holding just the newline, while user 0 leaves no entry.
    append("2024/03/01", event(alice, "alice") + event(0, "system") + event(bob, "") +
                             event(alice, "a\tb"));
  });
  follow(2);
  EXPECT_EQ(without_idles(), (std::vector<std::string>{"log Reading log 2024/03/01",
                                                       "event |alice\n", "event |\n",
                                                       "event |a\tb\n"}));
}

TEST_F(LiveLog, BurstsArePacedBeforeEveryFifthEvent) {
  write_day(2024, 3, 1, "");
  set_current(2024, 3, 1);
  at(0, [&] {
    std::string burst;
    for (int i = 1; i <= 12; ++i) burst += event(alice, std::to_string(i));
    append("2024/03/01", burst);
  });
  // Four, a second of quiet, four more: the count starts again after it.
  at(1, [&] { append("2024/03/01", event(alice, "a") + event(alice, "b") + event(alice, "c") +
                                       event(alice, "d")); });
  // Had the count run on from the first 12 events, "c" would be the 15th and get a pause; had it
  // run on from a to d, "e" would be the fifth.
  at(2, [&] { append("2024/03/01", event(alice, "e") + event(alice, "f") + event(alice, "g") +
                                       event(alice, "h")); });
  follow(4);
  std::string shape;
  for (const std::string& e : timeline) {
    if (e.rfind("event", 0) == 0) shape += "e";
    if (e == "pause") shape += "P";
    if (e == "idle") shape += "|";
  }
  // The 12 events fall into 4, 5 and 3: pauses come before the 5th and the 10th. The two closing
  // bars are second 3, when nothing was written, and the call that ends the run.
  EXPECT_EQ(shape, "|eeeePeeeeePeee|eeee|eeee||");
}

TEST_F(LiveLog, MovesToTheNewDayAtTheMinuteCheckWithFreshNames) {
  write_day(2024, 3, 1, name_line(alice, "Alice"));
  set_current(2024, 3, 1);
  // The torn line never gets its newline. It is held back until the day is closed and then handed
  // on without one.
  at(0, [&] { append("2024/03/01", event(alice, "day one") + "1\t10\t4000002\t0\t0\t5\ttorn"); });
  at(5, [&] {
    write_day(2024, 3, 2, event(alice, "day two") + name_line(alice, "Alicia") +
                              event(alice, "again"));
    set_current(2024, 3, 2);
  });
  // Day three is ready soon after the first check but has to wait for the next, 60 idle seconds
  // later: 59 + 60 = 119.
  at(70, [&] { write_day(2024, 3, 3, event(alice, "day three")); });
  at(71, [&] { set_current(2024, 3, 3); });
  follow(125);
  // The link is looked at on the 60th end of data, after 59 idle seconds.
  EXPECT_EQ(idles_before("log Close log 2024/03/01"), 59);
  EXPECT_EQ(idles_before("log Close log 2024/03/02"), 119);
  EXPECT_EQ(without_idles(),
            (std::vector<std::string>{"log Reading log 2024/03/01", "event Alice|day one\n",
                                      "event Alice|torn", "log Close log 2024/03/01",
                                      "log Reading log 2024/03/02", "event |day two\n",
                                      "event Alicia|again\n", "log Close log 2024/03/02",
                                      "log Reading log 2024/03/03", "event |day three\n"}));
}

TEST_F(LiveLog, LongLineCutAtTheEndOfADayDoesNotSwallowTheNextDaysFirstLine) {
  write_day(2024, 3, 1, "");
  set_current(2024, 3, 1);
  // Exactly one full piece and no newline: the line looks as if it went on.
  at(0, [&] { append("2024/03/01", event(alice, std::string(4100, 'x')).substr(0, 3998)); });
  at(5, [&] {
    write_day(2024, 3, 2, event(alice, "day two"));
    set_current(2024, 3, 2);
  });
  follow(62);
  std::vector<std::string> kept = without_idles();
  // Reading, the long piece, Close, Reading, "day two". If the state of being inside a long line
  // outlived the switch, the last entry would be lost as that line's remainder.
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[1].substr(0, 8), "event |x");
  EXPECT_EQ(kept.back(), "event |day two\n");
}

TEST_F(LiveLog, MissingLinkAtTheCheckIsNoSwitch) {
  write_day(2024, 3, 1, name_line(alice, "Alice"));
  write_day(2024, 3, 2, event(alice, "day two"));
  set_current(2024, 3, 1);
  at(0, [&] { append("2024/03/01", event(alice, "one")); });
  // A relative path, unlike the ones built from root(): it depends on the working directory being
  // the root of the tree.
  at(50, [&] { ::unlink("db/audit/.current"); });
  // Written while the link is gone: the open file goes on being read.
  at(62, [&] { append("2024/03/01", event(alice, "two")); });
  at(64, [&] { set_current(2024, 3, 1); });
  // Gone again at the next check, then back naming the next day.
  at(110, [&] { ::unlink("db/audit/.current"); });
  at(125, [&] { set_current(2024, 3, 2); });
  follow(130);
  // Step 125 puts the link back and the switch follows at once. Another full minute's wait would
  // outlast the 130 steps.
  EXPECT_EQ(idles_before("log Close log 2024/03/01"), 126);
  EXPECT_EQ(without_idles(),
            (std::vector<std::string>{"log Reading log 2024/03/01", "event Alice|one\n",
                                      "event Alice|two\n", "log Close log 2024/03/01",
                                      "log Reading log 2024/03/02", "event |day two\n"}));
}

}  // namespace audit::log

namespace audit::log {

namespace {

class ResumedLog : public LiveLog {
 protected:
  // Follows for `steps` idle seconds, from `from` when given; `at` gets
  // where reading stood at the end.
  void follow_options(std::size_t steps, const ReadPosition* from) {
    script.resize(steps);
    FollowClock clock;
    clock.idle = scripted_idle;
    clock.pause = recorded_pause;
    FollowOptions options;
    options.paced = false;
    // Follow mode writes through this pointer, so each run overwrites at_.
    options.at = &at_;
    if (from != nullptr) {
      options.resume = true;
      options.from = *from;
    }
    EXPECT_EQ(follow_live_log(1, EventSink{capture_event, nullptr}, clock, options), 0);
  }
  // Where a daemon started now would stand once it has read today's file.
  ReadPosition saved_now() {
    follow_options(1, nullptr);
    timeline.clear();
    // With the count left at 2, the next one-step run would end at its first idle call.
    idle_calls = 0;
    // Returned by value, so a saved position stays as it was when a later run moves at_.
    return at_;
  }

  ReadPosition at_;
};

}  // namespace

TEST_F(ResumedLog, PositionStandsBehindTheLastWholeLine) {
  const std::string text = name_line(alice, "Alice") + event(alice, "one");
  // The unfinished third line must not count: offset, line count and both hashes cover the two
  // whole lines only.
  write_day(2024, 3, 1, text + "2\t10\t40000");
  set_current(2024, 3, 1);
  const ReadPosition at = saved_now();
  EXPECT_STREQ(at.day, "2024/03/01");
  EXPECT_EQ(at.offset, text.size());
  EXPECT_EQ(at.lines, 2u);
  EXPECT_EQ(at.head_length, text.size());
  EXPECT_EQ(at.head_hash, fnv_hash(fnv_start, text.data(), text.size()));
  // The line hash takes in the newline as well.
  const std::string last = event(alice, "one");
  EXPECT_EQ(at.line_hash, fnv_hash(fnv_start, last.data(), last.size()));
}

TEST_F(ResumedLog, ResumesBehindTheSavedLineKnowingTheNamesBefore) {
  write_day(2024, 3, 1, name_line(alice, "Alice") + event(alice, "sent before"));
  set_current(2024, 3, 1);
  const ReadPosition saved = saved_now();
  append("2024/03/01", event(alice, "written while down"));
  follow_options(1, &saved);
  EXPECT_EQ(without_idles(), (std::vector<std::string>{"log Resuming at 2024/03/01 line 2",
                                                       "log Reading log 2024/03/01",
                                                       "event Alice|written while down\n"}));
}

TEST_F(ResumedLog, GoesOnThroughTheCompressedDayAndPassesOverAMissingOne) {
  const std::string day_one = name_line(alice, "Alice") + event(alice, "sent before");
  write_day(2024, 3, 1, day_one);
  set_current(2024, 3, 1);
  const ReadPosition saved = saved_now();
  std::filesystem::remove(root() + "/db/audit/2024/03/01");
  // Only the compressed copy is left, yet the saved offset still fits, since it counts bytes of
  // the plain text.
  write_day(2024, 3, 1, day_one + event(alice, "late on day one"), true);
  write_day(2024, 3, 3, name_line(bob, "Bob") + event(bob, "day three"));
  set_current(2024, 3, 3);
  follow_options(1, &saved);
  EXPECT_EQ(without_idles(),
            (std::vector<std::string>{"log Resuming at 2024/03/01 line 2",
                                      "log Reading log 2024/03/01", "event Alice|late on day one\n",
                                      "log Close log 2024/03/01",
                                      "log Day 2024/03/02 is missing; passed over",
                                      "log Reading log 2024/03/03", "event Bob|day three\n"}));
}

TEST_F(ResumedLog, AFileThatChangedIsReadFromItsStart) {
  struct Case {
    const char* what;
    std::string now;  // day one's text at the restart
  };
  // The "eno" case keeps the length and the line count, so only the content can give it away; the
  // "shorter" case ends before the saved offset.
  const std::string before = name_line(alice, "Alice") + event(alice, "one");
  const Case cases[] = {
      {"other first bytes", name_line(alice, "Alicia") + event(alice, "one")},
      {"other line before the position", name_line(alice, "Alice") + event(alice, "eno")},
      {"shorter", name_line(alice, "Alice")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_day(2024, 3, 1, before);
    set_current(2024, 3, 1);
    const ReadPosition saved = saved_now();
    write_day(2024, 3, 1, c.now);
    set_current(2024, 3, 2);
    // Day two is empty, so each event counted below comes from day one.
    write_day(2024, 3, 2, "");
    follow_options(1, &saved);
    const std::vector<std::string> got = without_idles();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "log Saved position does not match 2024/03/01; reading it from its start");
    int events_of_day_one = 0;
    for (const std::string& e : got)
      if (e.rfind("event ", 0) == 0) ++events_of_day_one;
    // An event line has the code between tabs and a name line does not, so the "shorter" case,
    // with just a name left, expects 0 events.
    EXPECT_EQ(events_of_day_one, c.now.find("\t5\t") != std::string::npos ? 1 : 0);
    // saved_now() clears these only after its own run, so the next pass has to find them reset
    // already.
    timeline.clear();
    idle_calls = 0;
  }
}

}  // namespace audit::log

namespace audit::log {

namespace {

class WatchedLog : public LiveLog {
 protected:
  // The options are a copy, but the pointers in them still lead to the caller's objects, which
  // follow mode fills in.
  void follow_watched(std::size_t steps, FollowOptions options) {
    script.resize(steps);
    FollowClock clock;
    clock.idle = scripted_idle;
    clock.pause = recorded_pause;
    options.paced = false;
    options.watch_file = true;
    EXPECT_EQ(follow_live_log(1, EventSink{capture_event, nullptr}, clock, options), 0);
  }
};

}  // namespace

// The stream forms read the live file again from its start when it is cut
// or replaced under its name, and say so: nothing written since is passed over.
TEST_F(WatchedLog, ACutOrReplacedLiveFileIsReadAgainFromItsStart) {
  struct Case {
    const char* name;
    bool replace;  // else cut
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"cut to nothing, then written again", false,
       {"log Reading log 2024/03/01", "event Alice|before\n",
        "log Log 2024/03/01 shrank; reading it from its start", "log Reading log 2024/03/01",
        "event Alice|cut\n"}},
      {"a new file renamed over it", true,
       {"log Reading log 2024/03/01", "event Alice|before\n", "log Close log 2024/03/01",
        "log Reading log 2024/03/01", "event Bob|new file\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timeline.clear();
    // SetUp runs once per test, not per case, and the old steps refer to the previous case.
    script.clear();
    idle_calls = 0;
    write_day(2024, 3, 1, name_line(alice, "Alice"));
    set_current(2024, 3, 1);
    at(0, [&] { append("2024/03/01", event(alice, "before")); });
    at(2, [&] {
      if (c.replace) {
        // Written under another name first, so the rename swaps in a finished file in one step
        // while the old one is still open for reading. This counts as a new file: the old one is
        // closed and its names are dropped.
        write_file("db/audit/2024/03/01.new", name_line(bob, "Bob") + event(bob, "new file"));
        std::filesystem::rename(root() + "/db/audit/2024/03/01.new", root() + "/db/audit/2024/03/01");
      } else {
        // Truncated in place, then written again shorter than before.
        std::filesystem::resize_file(root() + "/db/audit/2024/03/01", 0);
        // "cut" is three bytes shorter than "before", so the file now ends ahead of where reading
        // stood.
        append("2024/03/01", name_line(alice, "Alice") + event(alice, "cut"));
      }
    });
    // Six seconds are far short of the minute check, so the change has to be noticed by watching
    // the file itself.
    follow_watched(6, FollowOptions{});
    EXPECT_EQ(without_idles(), c.expected);
  }
}

// A saved position that could not be read starts at the live file's
// beginning; a request to go back reads from there again.
TEST_F(WatchedLog, StartsAtTheBeginningOrGoesBackWhenAsked) {
  write_day(2024, 3, 1, name_line(alice, "Alice") + event(alice, "one") + event(alice, "two"));
  set_current(2024, 3, 1);
  FollowOptions::Rewind rewind;
  ReadPosition at_two;
  ReadPosition before;
  FollowOptions options;
  // Without this, the events already in the file would be skipped, as in the plain start.
  options.from_start = true;
  options.rewind = &rewind;
  options.at = &at_two;
  options.before = &before;
  at(0, [&] {
    // Back to just behind "one": "two" comes again.
    rewind.requested = true;
    // Copied when the step runs, after both events were read; by then `before` stands ahead of
    // "two", with two lines behind it. The request is served once: the seconds that follow bring
    // no second replay.
    rewind.from = before;
  });
  follow_watched(3, options);
  EXPECT_EQ(without_idles(),
            (std::vector<std::string>{"log Reading log 2024/03/01", "event Alice|one\n",
                                      "event Alice|two\n", "log Reading again from 2024/03/01 line 2",
                                      "log Reading log 2024/03/01", "event Alice|two\n"}));
}

}  // namespace audit::log
