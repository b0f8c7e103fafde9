/*
 * Checks the session table: how START, RUNNING, UPDATE, END, END_IDLE and END_ALL records open,
 * change and close sessions, and how closed sessions are added to rows per user and per agent.
 * Sessions and rows share one record type and one set of hash chains in the global session_table;
 * a row is told apart by aggregate_id in its user or agent field. Small builders make the records,
 * apply_session_record feeds them in, and helpers walk the chains to inspect the result. The later
 * tests run long sequences twice, with the indexes or the optimized sweep and with plain chain
 * walks, and require equal tables.
 */
#include "sessions/session_table.h"

#include <gtest/gtest.h>

#include <tuple>
#include <random>
#include <vector>

#include "base/run_settings.h"
#include "support/appliance_tree.h"

namespace audit::sessions {

namespace {

using log::FieldState;
using log::RecordKind;
using log::SessionFields;

constexpr std::uint32_t t0 = 1417773600;  // 2014-12-05 10:00:00
constexpr std::uint32_t alice = 0x0c000011;
constexpr std::uint32_t bob = 0x0c000012;
constexpr std::uint32_t sales = 0x04000005;
constexpr std::uint32_t pc7 = 0x08000021;
constexpr std::uint32_t pc8 = 0x08000022;
constexpr std::uint32_t gateway = 0x08000031;
constexpr std::uint32_t hq = 0x04000002;

// The four ids describe alice on pc7 by default. Domain and filter domain are both sales, so with
// activity_filter at 0x4000005 the session is inside the filter unless a test changes
// filter_domain.
SessionFields start(std::uint32_t time, std::uint32_t session_id, std::uint32_t user = alice,
                    std::uint32_t agent = pc7) {
  SessionFields f;
  f.kind = RecordKind::START;
  f.time = time;
  f.user_id = user;
  f.user_domain_id = sales;
  f.filter_domain = sales;
  f.agent_id = agent;
  f.agent_domain_id = sales;
  f.appliance_id = gateway;
  f.appliance_domain_id = hq;
  f.session_id = session_id;
  f.session_type = 2;
  f.session_type_state = FieldState::present;
  return f;
}

// A session that was already under way when it was logged: it has the fields of a START plus its
// own start time and byte count. The record's time becomes the last known end.
SessionFields running(std::uint32_t time, std::uint32_t session_id, std::uint32_t began,
                      std::uint64_t bytes) {
  SessionFields f = start(time, session_id);
  f.kind = RecordKind::RUNNING;
  f.start_time = began;
  f.start_time_state = FieldState::present;
  f.bytes = bytes;
  f.bytes_state = FieldState::present;
  return f;
}

// These records name no user or agent; the session id alone has to lead to the open session. The
// state is passed separately because an empty and a missing byte field have different effects.
SessionFields with_bytes(RecordKind kind, std::uint32_t time, std::uint32_t session_id,
                         FieldState state, std::uint64_t bytes = 0) {
  SessionFields f;
  f.kind = kind;
  f.time = time;
  f.session_id = session_id;
  f.bytes = bytes;
  f.bytes_state = state;
  return f;
}

SessionFields update(std::uint32_t time, std::uint32_t session_id, std::uint64_t bytes) {
  return with_bytes(RecordKind::UPDATE, time, session_id, FieldState::present, bytes);
}

SessionFields end(std::uint32_t time, std::uint32_t session_id, std::uint64_t bytes) {
  return with_bytes(RecordKind::END, time, session_id, FieldState::present, bytes);
}

// Carries no session id, since it closes whatever is open.
SessionFields end_all(std::uint32_t time) {
  SessionFields f;
  f.kind = RecordKind::END_ALL;
  f.time = time;
  return f;
}

// Returns sessions and aggregate rows alike, by rising chain number and from head to tail within a
// chain. New records go in at the head, so the newest of a chain comes first. Several tests
// compare this order itself.
std::vector<SessionRecord*> all_records() {
  std::vector<SessionRecord*> records;
  for (SessionRecord* head : session_table.chains)
    for (SessionRecord* r = head; r != nullptr; r = r->link) records.push_back(r);
  return records;
}

// A user's row has the real user id and aggregate_id as its agent. Searching all chains keeps the
// check independent of the table's own lookup; the result is null when no row was made.
SessionRecord* user_row(std::uint32_t user_id) {
  for (SessionRecord* r : all_records())
    if (r->agent_id == aggregate_id && r->user_id == user_id) return r;
  return nullptr;
}

// The mirror image of user_row: here the user field holds aggregate_id and the agent is real.
SessionRecord* agent_row(std::uint32_t agent_id) {
  for (SessionRecord* r : all_records())
    if (r->user_id == aggregate_id && r->agent_id == agent_id) return r;
  return nullptr;
}

// Free records hang on the same link field as the chains, so a record can be in a chain or on this
// list, not in both.
std::size_t free_list_length() {
  std::size_t n = 0;
  for (SessionRecord* r = session_table.free_list; r != nullptr; r = r->link) ++n;
  return n;
}

class SessionTableTest : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_global_state(); }
  void TearDown() override { test::reset_global_state(); }
};

}  // namespace

TEST_F(SessionTableTest, StartUpdateEndGivesOneClosedSessionAndItsAggregates) {
  base::run_settings.report_flags = 0x06;
  apply_session_record(start(t0, 7));
  apply_session_record(update(t0 + 60, 7, 400));
  apply_session_record(end(t0 + 90, 7, 600));

  SessionRecord* s = find_session(7);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->flags, flag_closed);
  EXPECT_EQ(s->start_time, t0);
  EXPECT_EQ(s->end_time, t0 + 90);
  // Byte counts replace each other and are not added up: after 400 from the UPDATE and 600 from
  // the END the session has 600, not 1000.
  EXPECT_EQ(s->bytes, 600u);
  EXPECT_EQ(s->session_type, 2);

  SessionRecord* u = user_row(alice);
  ASSERT_NE(u, nullptr);
  // In an aggregate row end_time counts sessions and start_time sums their seconds. One session
  // from t0 to t0 + 90 gives 1 and 90.
  EXPECT_EQ(u->end_time, 1u);
  EXPECT_EQ(u->start_time, 90u);
  EXPECT_EQ(u->bytes, 600u);
  EXPECT_EQ(u->user_domain_id, sales);
  // A user's sessions may run on several agents and appliances, so the user row leaves those
  // fields at 0. The agent row below does keep an appliance.
  EXPECT_EQ(u->agent_domain_id, 0u);
  EXPECT_EQ(u->appliance_id, 0u);
  EXPECT_EQ(u->session_id, 0u);
  EXPECT_EQ(u->session_type, 2);
  EXPECT_EQ(u->flags, 0);

  SessionRecord* a = agent_row(pc7);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->end_time, 1u);
  EXPECT_EQ(a->start_time, 90u);
  EXPECT_EQ(a->bytes, 600u);
  EXPECT_EQ(a->user_domain_id, 0u);
  EXPECT_EQ(a->agent_domain_id, sales);
  EXPECT_EQ(a->appliance_id, gateway);
  EXPECT_EQ(a->appliance_domain_id, hq);
  // The closed session stays in the table beside its user row and its agent row.
  EXPECT_EQ(record_count(), 3u);
}

TEST_F(SessionTableTest, AggregatesAreMadeOnlyForTheRequestedSections) {
  const std::uint32_t flag_cases[] = {0x00, 0x01, 0x02, 0x04};
  for (const std::uint32_t flags : flag_cases) {
    SCOPED_TRACE(flags);
    test::reset_global_state();
    base::run_settings.report_flags = flags;
    // The flags are set before the session closes because that is when the rows are made. The
    // session itself is kept whatever the flags say.
    apply_session_record(start(t0, 7));
    apply_session_record(end(t0 + 90, 7, 600));
    EXPECT_EQ(user_row(alice) != nullptr, (flags & 0x02) != 0);
    EXPECT_EQ(agent_row(pc7) != nullptr, (flags & 0x04) != 0);
    ASSERT_NE(find_session(7), nullptr);
    EXPECT_EQ(find_session(7)->flags, flag_closed);
  }
}

TEST_F(SessionTableTest, SecondStartClosesTheFirstAtItsLastKnownEnd) {
  base::run_settings.report_flags = 0x02;
  apply_session_record(start(t0, 7, alice));
  apply_session_record(update(t0 + 60, 7, 400));
  // Id 7 is still open at this point. The first session is closed at its last UPDATE, t0 + 60, and
  // not at the time of the new START, so alice gets 60 seconds and 400 bytes.
  apply_session_record(start(t0 + 100, 7, bob));
  apply_session_record(update(t0 + 150, 7, 50));
  apply_session_record(end(t0 + 200, 7, 70));

  SessionRecord* a = user_row(alice);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->end_time, 1u);
  EXPECT_EQ(a->start_time, 60u);
  EXPECT_EQ(a->bytes, 400u);
  SessionRecord* b = user_row(bob);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->end_time, 1u);
  EXPECT_EQ(b->start_time, 100u);
  EXPECT_EQ(b->bytes, 70u);
  // Both sessions stay in the table; the newer one is found first.
  EXPECT_EQ(find_session(7)->user_id, bob);
  // Two sessions with the same id and one user row each for alice and bob.
  EXPECT_EQ(record_count(), 4u);
}

// The idle time is taken off the record's time, and the result may not fall before the start: 100
// - 30 leaves 70, while 100 - 300 stops at t0. Idle times larger than the clock value itself need
// the check before the subtraction, because t0 + 100 - (t0 + 1000) wraps to 4294966396, which
// would pass as a late end.
TEST_F(SessionTableTest, EndIdleTakesTheIdleTimeOffButNeverEndsBeforeTheStart) {
  struct Case {
    const char* name;
    FieldState idle_state;
    std::uint32_t idle;
    std::uint32_t end_time;
  };
  const Case cases[] = {
      {"idle 30", FieldState::present, 30, t0 + 70},
      {"idle 300", FieldState::present, 300, t0},
      {"idle past the epoch", FieldState::present, t0 + 1000, t0},
      {"idle 0", FieldState::present, 0, t0 + 100},
      {"idle empty", FieldState::empty, 0, t0 + 100},
      {"idle missing", FieldState::missing, 0, t0 + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_global_state();
    base::run_settings.report_flags = 0x02;
    apply_session_record(start(t0, 7));
    SessionFields idle = with_bytes(RecordKind::END_IDLE, t0 + 100, 7, FieldState::present, 5);
    idle.idle_seconds = c.idle;
    idle.idle_seconds_state = c.idle_state;
    apply_session_record(idle);
    ASSERT_NE(find_session(7), nullptr);
    EXPECT_EQ(find_session(7)->end_time, c.end_time);
    EXPECT_EQ(find_session(7)->flags, flag_closed);
    // The row must receive the shortened duration, so the end is corrected before the session is
    // added to it.
    EXPECT_EQ(user_row(alice)->start_time, c.end_time - t0);
  }
}

// A present field replaces the count, an empty one sets it to 0, and a missing one leaves the 400
// from the earlier UPDATE. The value 5000000000 does not fit 32 bits and checks that the count is
// kept in 64.
TEST_F(SessionTableTest, ByteFieldOfUpdateAndEnd) {
  struct Case {
    const char* name;
    RecordKind kind;
    FieldState state;
    std::uint64_t value;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"update present", RecordKind::UPDATE, FieldState::present, 900, 900},
      {"update empty", RecordKind::UPDATE, FieldState::empty, 0, 0},
      {"update missing", RecordKind::UPDATE, FieldState::missing, 0, 400},
      {"end present", RecordKind::END, FieldState::present, 5000000000ULL, 5000000000ULL},
      {"end empty", RecordKind::END, FieldState::empty, 0, 0},
      {"end missing", RecordKind::END, FieldState::missing, 0, 400},
      {"end idle missing", RecordKind::END_IDLE, FieldState::missing, 0, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_global_state();
    apply_session_record(start(t0, 7));
    apply_session_record(update(t0 + 10, 7, 400));
    apply_session_record(with_bytes(c.kind, t0 + 20, 7, c.state, c.value));
    ASSERT_NE(find_session(7), nullptr);
    EXPECT_EQ(find_session(7)->bytes, c.bytes);
    // The end time moves with the record even when its byte field is missing.
    EXPECT_EQ(find_session(7)->end_time, t0 + 20);
  }
}

TEST_F(SessionTableTest, RecordsForUnknownOrClosedSessionsAreIgnored) {
  base::run_settings.report_flags = 0x02;
  apply_session_record(update(t0, 9, 100));
  apply_session_record(end(t0, 9, 100));
  // Neither an UPDATE nor an END creates a session; this takes a START or a RUNNING.
  EXPECT_EQ(record_count(), 0u);

  apply_session_record(start(t0, 7));
  apply_session_record(end(t0 + 90, 7, 600));
  apply_session_record(update(t0 + 120, 7, 700));
  apply_session_record(end(t0 + 150, 7, 800));
  // The late records still find session 7, but it is closed, so its end, its bytes and alice's row
  // keep what the first END gave them.
  EXPECT_EQ(find_session(7)->end_time, t0 + 90);
  EXPECT_EQ(find_session(7)->bytes, 600u);
  EXPECT_EQ(user_row(alice)->end_time, 1u);
  EXPECT_EQ(user_row(alice)->start_time, 90u);
}

TEST_F(SessionTableTest, EndAfterEndAllIsIgnored) {
  base::run_settings.report_flags = 0x02;
  apply_session_record(start(t0, 7));
  apply_session_record(end_all(t0 + 50));
  apply_session_record(end(t0 + 90, 7, 600));

  // END_ALL also clears the session ids, so the END at t0 + 90 has nothing left to find and its
  // 600 bytes are not counted.
  EXPECT_EQ(find_session(7), nullptr);
  SessionRecord* u = user_row(alice);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->end_time, 1u);
  EXPECT_EQ(u->start_time, 0u);  // closed at its start: no UPDATE came
  EXPECT_EQ(u->bytes, 0u);
}

TEST_F(SessionTableTest, SweepClosesOpenSessionsAtTheirLastUpdateAndClearsEveryId) {
  base::run_settings.report_flags = 0x06;
  apply_session_record(start(t0, 7));
  apply_session_record(update(t0 + 40, 7, 100));
  // 0x4007 & 0x3fff is 7, so a sweep has to deal with two open sessions in one chain.
  apply_session_record(start(t0 + 10, 0x4007, alice, pc8));  // same chain as 7
  apply_session_record(start(t0 + 20, 8, bob));
  apply_session_record(end(t0 + 50, 8, 30));
  sweep_sessions();

  for (SessionRecord* r : all_records()) {
    if (r->user_id == aggregate_id || r->agent_id == aggregate_id) {
      EXPECT_EQ(r->flags & flag_closed, 0) << "aggregate rows are never closed";
      continue;
    }
    // Ids are cleared for the session that had ended by itself as well as for those the sweep
    // closed.
    EXPECT_EQ(r->session_id, 0u);
    EXPECT_EQ(r->flags & flag_closed, flag_closed);
  }
  EXPECT_EQ(user_row(alice)->end_time, 2u);
  EXPECT_EQ(user_row(alice)->start_time, 40u);  // 40 + 0
  EXPECT_EQ(user_row(bob)->end_time, 1u);       // folded once, by its END
  EXPECT_EQ(user_row(bob)->start_time, 30u);
  // Sessions 7 and 8 both ran on pc7, for different users; 0x4007 ran on pc8.
  EXPECT_EQ(agent_row(pc7)->end_time, 2u);
  EXPECT_EQ(agent_row(pc8)->end_time, 1u);

  // A second sweep finds nothing to fold.
  sweep_sessions();
  // Adding a session twice would raise these counts, so a repeated sweep must leave them as they
  // are.
  EXPECT_EQ(user_row(alice)->end_time, 2u);
  EXPECT_EQ(user_row(bob)->end_time, 1u);
}

TEST_F(SessionTableTest, SessionTypeOfStartAndRunning) {
  struct Case {
    const char* name;
    FieldState state;
    std::uint32_t value;
    std::uint8_t stored;
  };
  // Types above 7 are stored as 7. A missing field means 1 and an empty one 0, so the two have to
  // be kept apart by the state, not by the value.
  const Case cases[] = {
      {"present 3", FieldState::present, 3, 3},      {"present 7", FieldState::present, 7, 7},
      {"present 9", FieldState::present, 9, 7},      {"huge", FieldState::present, 0xffffffff, 7},
      {"missing", FieldState::missing, 0, 1},        {"empty", FieldState::empty, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_global_state();
    SessionFields s = start(t0, 7);
    s.session_type = c.value;
    s.session_type_state = c.state;
    apply_session_record(s);
    // RUNNING reads the type by the same rules as START, so each case is sent through both.
    SessionFields r = running(t0, 8, t0 - 100, 10);
    r.session_type = c.value;
    r.session_type_state = c.state;
    apply_session_record(r);
    EXPECT_EQ(find_session(7)->session_type, c.stored);
    EXPECT_EQ(find_session(8)->session_type, c.stored);
  }
}

TEST_F(SessionTableTest, RunningBringsItsOwnStartAndBytes) {
  base::run_settings.report_flags = 0x02;
  apply_session_record(running(t0, 7, t0 - 500, 1000));
  SessionRecord* s = find_session(7);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->start_time, t0 - 500);
  // Until something newer arrives, the session is known to have lasted up to the RUNNING record
  // itself.
  EXPECT_EQ(s->end_time, t0);
  EXPECT_EQ(s->bytes, 1000u);
  apply_session_record(with_bytes(RecordKind::END, t0 + 10, 7, FieldState::missing));
  // From t0 - 500 to t0 + 10 is 510 seconds. The END has no byte field, so the 1000 bytes of the
  // RUNNING record stand.
  EXPECT_EQ(user_row(alice)->start_time, 510u);
  EXPECT_EQ(user_row(alice)->bytes, 1000u);
}

TEST_F(SessionTableTest, OutsideFilterMarksTheSessionAndTheRowsItIsFoldedInto) {
  struct Case {
    std::uint32_t activity_filter;
    std::uint32_t filter_domain;
    bool outside;
  };
  // A session is outside when a filter is set and its filter domain differs from it. With
  // activity_filter 0 there is no filter and nothing is marked.
  const Case cases[] = {
      {0x4000005, 0x4000006, true},
      {0x4000005, 0x4000005, false},
      {0, 0x4000006, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter_domain);
    SCOPED_TRACE(c.activity_filter);
    test::reset_global_state();
    base::run_settings.report_flags = 0x06;
    base::run_settings.activity_filter = c.activity_filter;
    SessionFields s = start(t0, 7);
    s.filter_domain = c.filter_domain;
    apply_session_record(s);
    apply_session_record(end(t0 + 90, 7, 600));
    const std::uint8_t mark = c.outside ? flag_outside_filter : 0;
    EXPECT_EQ(find_session(7)->flags, flag_closed | mark);
    EXPECT_EQ(user_row(alice)->flags, mark);
    EXPECT_EQ(agent_row(pc7)->flags, mark);
  }
}

TEST_F(SessionTableTest, OneOutsideSessionMarksTheWholeAggregate) {
  base::run_settings.report_flags = 0x02;
  base::run_settings.activity_filter = 0x4000005;
  apply_session_record(start(t0, 7));  // filter domain 0x4000005: inside
  apply_session_record(end(t0 + 10, 7, 1));
  EXPECT_EQ(user_row(alice)->flags, 0);
  SessionFields s = start(t0 + 20, 8);
  s.filter_domain = 0x4000006;
  apply_session_record(s);
  apply_session_record(end(t0 + 30, 8, 1));
  // The mark stays once one session has brought it in; the inside session before it does not
  // cancel it.
  EXPECT_EQ(user_row(alice)->flags, flag_outside_filter);
}

TEST_F(SessionTableTest, LiveFollowsTheLastUpdate) {
  struct Step {
    bool extra;
    bool marker;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool live;
  };
  // A session is live when its latest UPDATE came from the extra file without the marker. Each
  // UPDATE sets or clears the flag anew, so in the two-step cases the second step decides.
  const Case cases[] = {
      {"extra file", {{true, false}}, true},
      {"extra file with marker", {{true, true}}, false},
      {"day file", {{false, false}}, false},
      {"marker outside the extra file", {{false, true}}, false},
      {"day file after extra", {{true, false}, {false, false}}, false},
      {"marker after live", {{true, false}, {true, true}}, false},
      {"live after marker", {{true, true}, {true, false}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_global_state();
    apply_session_record(start(t0, 7));
    std::uint32_t time = t0;
    for (const Step& step : c.steps) {
      // The clock moves on by 10 seconds per step, and the end time checked below must follow it
      // whether or not the session ends up live.
      SessionFields u = update(time += 10, 7, 100);
      u.reading_extra = step.extra;
      u.live_marker = step.marker;
      apply_session_record(u);
    }
    EXPECT_EQ((find_session(7)->flags & flag_live) != 0, c.live);
    EXPECT_EQ(find_session(7)->end_time, time);
  }
}

TEST_F(SessionTableTest, CloseOpenSessionClosesOnlyAnOpenOne) {
  base::run_settings.report_flags = 0x02;
  // An id that is not in the table is allowed and must not create a record.
  close_open_session(7);  // nothing there
  EXPECT_EQ(record_count(), 0u);
  apply_session_record(start(t0, 7));
  apply_session_record(update(t0 + 30, 7, 9));
  close_open_session(7);
  EXPECT_EQ(find_session(7)->flags, flag_closed);
  // The second call meets a closed session. If it were added again, the count below would be 2.
  close_open_session(7);
  EXPECT_EQ(user_row(alice)->end_time, 1u);
  EXPECT_EQ(user_row(alice)->start_time, 30u);
}

TEST_F(SessionTableTest, RecycleReturnsClosedSessionsToTheFreeList) {
  base::run_settings.report_flags = 0x06;
  // Day one: three sessions end, one stays open.
  apply_session_record(start(t0, 1));
  apply_session_record(start(t0, 2, bob));
  apply_session_record(start(t0, 3, alice, pc8));
  apply_session_record(start(t0, 4, bob, pc8));
  apply_session_record(end(t0 + 10, 1, 1));
  apply_session_record(end(t0 + 20, 2, 2));
  apply_session_record(end(t0 + 30, 3, 3));
  recycle_sessions();
  // One open session, user rows of alice and bob, agent rows of pc7 and pc8.
  EXPECT_EQ(record_count(), 5u);
  EXPECT_EQ(free_list_length(), 3u);
  EXPECT_EQ(find_session(1), nullptr);
  ASSERT_NE(find_session(4), nullptr);

  // Day two reuses the freed records before it allocates.
  SessionRecord* reused = session_table.free_list;
  // Takes the record at the head of the free list. It still held a finished session, so flags and
  // bytes must be cleared before it is used again.
  apply_session_record(start(t0 + 100, 5));
  EXPECT_EQ(find_session(5), reused);
  EXPECT_EQ(find_session(5)->flags, 0);
  EXPECT_EQ(find_session(5)->bytes, 0u);
  EXPECT_EQ(free_list_length(), 2u);
  apply_session_record(end(t0 + 140, 4, 4));
  apply_session_record(end(t0 + 150, 5, 5));
  recycle_sessions();
  // Sessions 4 and 5 are now recycled too, which leaves the four aggregate rows. No day recycles
  // these, so they add up over the whole run.
  EXPECT_EQ(record_count(), 4u);
  EXPECT_EQ(free_list_length(), 4u);

  EXPECT_EQ(user_row(alice)->end_time, 3u);
  // Sessions 1, 3 and 5 were alice's; the third of them ran from t0 + 100 to t0 + 150.
  EXPECT_EQ(user_row(alice)->start_time, 10u + 30u + 50u);
  EXPECT_EQ(user_row(bob)->end_time, 2u);
  EXPECT_EQ(user_row(bob)->start_time, 20u + 140u);
  EXPECT_EQ(agent_row(pc8)->bytes, 3u + 4u);
}

TEST_F(SessionTableTest, NewSessionsWithoutIdGoToTheChainOfUserAndAgent) {
  SessionRecord* r = new_session(0x1234, 0, 0x0f00, 0, 0, 0, 0, 3);
  ASSERT_NE(r, nullptr);
  // Without a session id the chain comes from user xor agent: 0x1234 ^ 0x0f00 is 0x1d34. This is
  // how aggregate rows are placed.
  EXPECT_EQ(session_table.chains[(0x1234 ^ 0x0f00) & 0x3fff], r);
  SessionRecord* s = new_session(alice, 0, pc7, 0, 0, 0, 0x12345, 3);
  // With an id the chain is its low 14 bits, here 0x2345, and user and agent have no influence.
  EXPECT_EQ(session_table.chains[0x12345 & 0x3fff], s);
  EXPECT_EQ(record_count(), 2u);
}

TEST_F(SessionTableTest, AnEmptySessionIdNeverReachesAnAggregateRow) {
  // This user's row lands in chain 0, the chain that session id 0 is looked
  // up in; a record with an empty session id must leave the row alone.
  constexpr std::uint32_t chain_zero_user = 0x0c0000ff;
  base::run_settings.report_flags = 0x02;
  apply_session_record(start(t0, 5, chain_zero_user));
  apply_session_record(end(t0 + 90, 5, 600));
  SessionRecord* u = user_row(chain_zero_user);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(session_table.chains[0], u);

  // Aggregate rows have session id 0 themselves, so a lookup that compared ids alone would take
  // the user's row for an open session and overwrite its count and sums.
  apply_session_record(update(t0 + 500, 0, 1));
  apply_session_record(end(t0 + 600, 0, 2));
  close_open_session(0);
  EXPECT_EQ(find_session(0), nullptr);
  EXPECT_EQ(u->end_time, 1u);
  EXPECT_EQ(u->start_time, 90u);
  EXPECT_EQ(u->bytes, 600u);
  EXPECT_EQ(u->flags, 0);
}

}  // namespace audit::sessions

namespace audit::sessions {

namespace {

// find_session as a walk of the chain the id is kept in.
SessionRecord* walk_for_session(std::uint32_t session_id) {
  // Rows are skipped by their aggregate_id, since their session id is 0 and would match a search
  // for 0. The first hit is the newest session with that id.
  for (SessionRecord* r = session_table.chains[session_id & 0x3fff]; r != nullptr; r = r->link)
    if (r->session_id == session_id && r->user_id != aggregate_id && r->agent_id != aggregate_id)
      return r;
  return nullptr;
}

}  // namespace

TEST_F(SessionTableTest, IndexedLookupsAnswerAsTheChainWalk) {
  // Ids 7, 7 + 16384 and 7 + 32768 share one chain; each step is followed by
  // a look at every id, indexed and walked.
  constexpr std::uint32_t a = 7, b = 7 + 16384, c = 7 + 32768;
  // The step restart_a sends the same START as start_a; its own name shows that id 7 is already
  // open when it runs.
  enum Step { start_a, start_b, start_c, restart_a, end_a, end_b, sweep, recycle };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"three in one chain", {start_a, start_b, start_c}},
      {"restart keeps the newest", {start_a, start_b, restart_a, end_a}},
      {"ended then recycled", {start_a, start_b, end_a, recycle}},
      {"recycled then started again", {start_a, end_a, recycle, start_a, start_c}},
      {"swept", {start_a, start_b, sweep, start_c}},
      {"swept, recycled and reused", {start_a, start_b, sweep, recycle, start_b, start_a, end_b}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::reset_global_state();
    base::run_settings.report_flags = 0x06;
    std::uint32_t time = t0;
    for (const Step step : k.steps) {
      switch (step) {
        case start_a: case restart_a: apply_session_record(start(time, a)); break;
        case start_b: apply_session_record(start(time, b, bob)); break;
        case start_c: apply_session_record(start(time, c, alice, pc8)); break;
        case end_a: apply_session_record(end(time, a, 1)); break;
        case end_b: apply_session_record(end(time, b, 2)); break;
        // Goes through an END_ALL record, so the ids are cleared on the way a log would do it, and
        // later lookups must no longer find them.
        case sweep: apply_session_record(end_all(time)); break;
        case recycle: recycle_sessions(); break;
      }
      time += 10;
      // Id 0 is asked for too, because after a sweep the old sessions carry it and must not be
      // returned.
      for (const std::uint32_t id : {a, b, c, std::uint32_t{0}}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(find_session(id), walk_for_session(id));
      }
    }
  }
}

TEST_F(SessionTableTest, LoggedSessionLikeAUserRowIsFoldedIntoWhereTheWalkFindsIt) {
  // A logged session with agent id 255 looks like a user row; close_session
  // folds into it only when it sits in the row's chain ahead of the row.
  constexpr std::uint32_t user = 0x0c000100;
  // The user's row belongs in chain (0x0c000100 ^ 255) & 0x3fff, which is 511. The look-alike gets
  // id 16895 to share that chain, or 512 to sit in the next one.
  const std::uint32_t row_chain = (user ^ aggregate_id) & 0x3fff;
  struct Case {
    const char* name;
    std::uint32_t look_alike_id;
    bool folded_into_look_alike;
  };
  const Case cases[] = {
      {"in the row's chain", row_chain + 16384, true},
      {"in another chain", row_chain + 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::reset_global_state();
    base::run_settings.report_flags = 0x02;
    apply_session_record(start(t0, 1, user));
    // Session 1 is opened first and ends last, so the look-alike is already in place when
    // close_session searches for a row to add to.
    apply_session_record(start(t0, k.look_alike_id, user, aggregate_id));
    apply_session_record(end(t0 + 60, 1, 5));
    SessionRecord* look_alike = nullptr;
    bool row_made = false;
    for (SessionRecord* r : all_records()) {
      if (r->session_id == k.look_alike_id) look_alike = r;
      if (r->session_id == 0 && r->user_id == user && r->agent_id == aggregate_id) row_made = true;
    }
    ASSERT_NE(look_alike, nullptr);
    // Being added to shows as a count of one more in end_time. The look-alike started with
    // end_time t0, so it then reads t0 + 1, and no row of its own is made for the user.
    EXPECT_EQ(look_alike->end_time, k.folded_into_look_alike ? t0 + 1 : t0);
    EXPECT_EQ(row_made, !k.folded_into_look_alike);
    SessionRecord* first_in_chain = nullptr;
    // Looks up the first record a chain walk would take for the user's row, whichever kind it is.
    for (SessionRecord* r = session_table.chains[row_chain]; r != nullptr; r = r->link)
      if (r->user_id == user && r->agent_id == aggregate_id) {
        first_in_chain = r;
        break;
      }
    ASSERT_NE(first_in_chain, nullptr);
    EXPECT_EQ(first_in_chain == look_alike, k.folded_into_look_alike);
  }
}


TEST_F(SessionTableTest, SweepsFoldInTheOrderOfTheChainWalk) {
  // More open sessions in chains 0 to 15 than one walk in step keeps, of
  // many users and agents: the aggregate rows are made in the order the
  // sessions are closed, which the table's order then shows. Later sweeps
  // find a few chains with sessions among many without, some records
  // recycled in between, and aggregate rows between the sessions of a
  // chain. The oracle is the plain walk over every record of every chain.
  const auto open = [](std::uint32_t first_chain, std::uint32_t chains, std::uint32_t per_chain,
                       std::uint32_t round) {
    for (std::uint32_t k = 0; k < per_chain; ++k) {
      for (std::uint32_t chain = first_chain; chain < first_chain + chains; ++chain) {
        // The round is worth 1000 steps of 16384, so ids differ between rounds while the chain,
        // the low 14 bits, stays the chosen one.
        const std::uint32_t id = chain + 16384 * (k + 1 + 1000 * round);
        const std::uint32_t time = t0 + 1000 * round + k;
        // Users and agents new to each round, whose rows are made then.
        const std::uint32_t user = alice + 100 * round + (k * 7 + chain) % 97;
        apply_session_record(start(time, id, user, pc7 + 40 * round + (k + chain) % 31));
        // Leaves a mix behind: k = 0 is open with an UPDATE, k = 1 has ended, k = 2 is open with
        // nothing after its START, and k = 6 has had both an UPDATE and an END.
        if (k % 3 == 0) apply_session_record(update(time + 60, id, 10 * k + chain));
        if (k % 5 == 1) apply_session_record(end(time + 90, id, 20 * k + chain));
      }
    }
  };
  const auto plain_sweep = [] {
    for (SessionRecord* head : session_table.chains) {
      for (SessionRecord* r = head; r != nullptr; r = r->link) {
        // Id 0 marks aggregate rows and sessions swept before. Rows made during the walk go in at
        // the head of a chain with id 0, so they are either behind the walk or skipped here.
        if (r->session_id == 0) continue;
        // A session that has ended was added to its rows at that time; it only loses its id.
        if ((r->flags & flag_closed) == 0) close_session(*r);
        r->session_id = 0;
      }
    }
  };
  struct Row {
    std::uint32_t user, agent, session, end_time, start_time;
    std::uint64_t bytes;
    std::uint8_t flags;
    bool operator==(const Row&) const = default;
  };
  // Copies values instead of pointers, since records are reused and the two runs are compared
  // after both have finished.
  const auto snapshot = [] {
    std::vector<Row> rows;
    for (SessionRecord* r : all_records())
      rows.push_back({r->user_id, r->agent_id, r->session_id, r->end_time, r->start_time, r->bytes,
                      r->flags});
    return rows;
  };
  // Both sweeps go through exactly the same steps from a reset table, so a difference in a
  // snapshot comes from the sweep.
  const auto run = [&](const auto& sweep) {
    test::reset_global_state();
    base::run_settings.report_flags = 0x06;
    std::vector<std::vector<Row>> seen;
    open(0, 20, 400, 0);
    open(12000, 1, 1, 0);
    sweep();
    seen.push_back(snapshot());
    // Chain 12000: one swept record recycled, one open after it.
    open(12000, 1, 1, 1);
    open(3, 2, 50, 1);
    open(16000, 5, 20, 1);
    recycle_sessions();
    open(9000, 1, 30, 2);
    sweep();
    seen.push_back(snapshot());
    open(5, 1, 3, 3);
    // Twice in a row: the second one finds no session with an id and must change nothing.
    sweep();
    sweep();
    seen.push_back(snapshot());
    // Every chain: sessions ended while others are open make aggregate rows
    // in front of older sessions, behind newer ones.
    open(0, 16384, 2, 4);
    sweep();
    seen.push_back(snapshot());
    return seen;
  };
  const std::vector<std::vector<Row>> expected = run(plain_sweep);
  const std::vector<std::vector<Row>> swept = run(sweep_sessions);
  ASSERT_EQ(swept.size(), expected.size());
  for (std::size_t step = 0; step < swept.size(); ++step) {
    ASSERT_EQ(swept[step].size(), expected[step].size()) << step;
    for (std::size_t i = 0; i < swept[step].size(); ++i)
      ASSERT_TRUE(swept[step][i] == expected[step][i]) << step << " " << i;
  }
}

// Indexes that give up at the first put or part way leave the chains to
// answer: the table ends as the indexed one does, step for step, and every
// lookup finds the same record.
TEST_F(SessionTableTest, ChainsAnswerAsTheIndexesWhenAnIndexCannotGrow) {
  struct Row {
    std::uint32_t user, agent, session, end_time, start_time;
    std::uint64_t bytes;
    std::uint8_t flags;
    bool operator==(const Row&) const = default;
  };
  // Ids of a few chains, so that the walks have records to pass over.
  const auto id_of = [](std::uint32_t k) { return 3 + 16384 * (k / 4) + (k % 4) * 5; };
  const auto run = [&](long puts) {
    test::reset_global_state();
    base::run_settings.report_flags = 0x06;
    // The number of entries the indexes may still take before they refuse; -1 sets no limit. It
    // has to be set after the reset and before the first session.
    index_puts_left = puts;
    std::vector<std::vector<Row>> seen;
    // Addresses differ between runs, so a hit is noted by its position in chain order, and -1
    // stands for no hit.
    std::vector<long> found;  // each lookup as its record's place in the table
    const auto look = [&] {
      const std::vector<SessionRecord*> records = all_records();
      std::vector<Row> rows;
      for (const SessionRecord* r : records)
        rows.push_back({r->user_id, r->agent_id, r->session_id, r->end_time, r->start_time,
                        r->bytes, r->flags});
      seen.push_back(rows);
      for (std::uint32_t k = 0; k < 300; k += 7) {
        const SessionRecord* hit = find_session(id_of(k));
        long place = -1;
        for (std::size_t i = 0; i < records.size() && place < 0; ++i)
          if (records[i] == hit) place = static_cast<long>(i);
        found.push_back(place);
      }
    };
    for (std::uint32_t round = 0; round < 3; ++round) {
      const std::uint32_t time = t0 + 10000 * round;
      for (std::uint32_t k = 0; k < 300; ++k) {
        const std::uint32_t id = id_of(k);
        const std::uint32_t user = alice + (k * 3 + round) % 23;
        const std::uint32_t agent = pc7 + (k + round) % 11;
        // Every tenth session enters as RUNNING, which brings alice and pc7 from the builder's
        // defaults instead of the computed user and agent.
        apply_session_record(k % 10 == 9 ? running(time + k, id, time, 40 * k)
                                         : start(time + k, id, user, agent));
        if (k % 3 == 0) apply_session_record(update(time + k + 60, id, 10 * k));
        if (k % 4 == 1) apply_session_record(end(time + k + 90, id, 20 * k));
        // Depending on k the earlier session is still open and gets closed by this START, or has
        // ended already. Either way two records now share the id and the newer one must be found.
        if (k % 17 == 2) apply_session_record(start(time + k + 99, id, bob, pc8));  // again
      }
      look();
      // Recycling in the middle round makes the last round work with reused records, while END_ALL
      // closes and clears what is open in each round.
      if (round == 1) recycle_sessions();
      apply_session_record(end_all(time + 5000));
      look();
    }
    return std::make_tuple(seen, found, index_puts_left);
  };
  const auto indexed = run(-1);
  // Guards the comparison: the final table must be large enough for a wrong lookup to show.
  ASSERT_GT(std::get<0>(indexed).back().size(), 300u);
  // From no entry at all to a limit reached well into the sequence, so the change to chain walks
  // happens both on an empty and on a filled table.
  for (const long puts : {0L, 1L, 60L, 700L}) {
    SCOPED_TRACE(puts);
    const auto chained = run(puts);
    EXPECT_TRUE(std::get<0>(chained) == std::get<0>(indexed));
    EXPECT_TRUE(std::get<1>(chained) == std::get<1>(indexed));
    EXPECT_EQ(std::get<2>(chained), 0);  // a put was refused
  }
}

}  // namespace audit::sessions

namespace audit::sessions {

TEST_F(SessionTableTest, RecyclingAfterEveryDayAnswersAsTheChainWalk) {
  // Days of sessions over a few shared chains, some of them logged with a
  // user or agent id of 255 in the chain of the row they look like, each day
  // recycled: the closed records leave and the rows and lookups stay those
  // of the chain walk.
  struct Row {
    std::uint32_t user, agent, session, end_time, start_time;
    std::uint64_t bytes;
    std::uint8_t flags;
    bool operator==(const Row&) const = default;
  };
  const std::uint32_t user_row_chain = (alice ^ aggregate_id) & 0x3fff;
  const std::uint32_t agent_row_chain = (pc7 ^ aggregate_id) & 0x3fff;
  // k % 5: 0 looks like alice's row, 1 is alice's, 2 looks like pc7's row.
  const auto session_of = [&](std::uint32_t k) {
    if (k % 5 == 0) return user_row_chain + 16384 * (1 + k);
    if (k % 5 == 2) return agent_row_chain + 16384 * (1 + k);
    return 9 + 16384 * (k % 7) + (k % 3);
  };
  const auto run = [&](long puts) {
    test::reset_global_state();
    base::run_settings.report_flags = 0x06;
    index_puts_left = puts;
    // The standard fixes this generator's sequence for a given seed, so both runs get the same
    // records. That holds as long as the calls to rng stay in the same order.
    std::mt19937 rng(7);
    std::vector<Row> rows;
    std::vector<std::uint32_t> found;
    for (std::uint32_t day = 0; day < 40; ++day) {
      const std::uint32_t time = t0 + 86400 * day;
      for (std::uint32_t i = 0; i < 60; ++i) {
        const std::uint32_t k = rng() % 40;
        const std::uint32_t id = session_of(k);
        const std::uint32_t user = k % 5 == 2 ? aggregate_id : (k % 5 < 2 ? alice : bob);
        const std::uint32_t agent = k % 5 == 0 ? aggregate_id : pc7 + k % 2;
        // Half of the records are STARTs. Many of the others hit ids that are unknown or closed
        // and have to be ignored in both runs.
        switch (rng() % 4) {
          case 0: case 1: apply_session_record(start(time + i, id, user, agent)); break;
          case 2: apply_session_record(end(time + i, id, i)); break;
          default: apply_session_record(update(time + i, id, 2 * i)); break;
        }
      }
      // Every third day closes all sessions. On the days between, open ones survive the recycling
      // and can be ended or updated a day later.
      if (day % 3 == 2) apply_session_record(end_all(time + 500));
      recycle_sessions();
      for (std::uint32_t k = 0; k < 40; ++k) {
        const SessionRecord* hit = find_session(session_of(k));
        // The end time stands for the record found, which tells apart sessions that share an id; 0
        // means that nothing was found.
        found.push_back(hit != nullptr ? hit->end_time : 0);
      }
    }
    // Taken once after the last day, which has no END_ALL, so sessions still open are compared
    // along with the rows summed over 40 days.
    for (const SessionRecord* r : all_records())
      rows.push_back({r->user_id, r->agent_id, r->session_id, r->end_time, r->start_time, r->bytes,
                      r->flags});
    return std::make_pair(rows, found);
  };
  const auto indexed = run(-1);
  // With no entries allowed from the start, the second run depends on the chains for every lookup
  // and serves as the yardstick for the first.
  const auto chained = run(0);
  ASSERT_GT(indexed.first.size(), 10u);
  EXPECT_TRUE(indexed.first == chained.first);
  EXPECT_TRUE(indexed.second == chained.second);
}

}  // namespace audit::sessions
