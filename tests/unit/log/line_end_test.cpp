// Lines are handed to the reader in place, inside the stream's block, where
// the next line follows the newline instead of a NUL. Nothing the reader
// takes from a line may depend on that: every value must be the one it gets
// from the same line copied alone with a NUL behind it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/run_settings.h"
#include "app/run_setup.h"
#include "events/catalogue.h"
#include "log/day_reader.h"
#include "log/day_reader_detail.h"
#include "log/field_scan.h"
#include "log/live_log.h"
#include "log/system_log.h"
#include "support/appliance_tree.h"
#include "tables/key_table.h"
#include "tables/name_table.h"

namespace audit::log {

namespace {

using base::run_settings;

std::vector<int> codes_seen;

void keep_code(EventRecord& record) { codes_seen.push_back(record.code); }
void keep_codes(EventRecord* records, std::size_t count, std::int32_t&) {
  for (std::size_t i = 0; i < count; ++i) keep_code(records[i]);
}
void ignore_open(const char*, int, int) {}
void ignore_report(int, const char*) {}

class LineEnd : public test::ApplianceTree {
 protected:
  void SetUp() override {
    ApplianceTree::SetUp();
    FieldSeparator = '\t';
    codes_seen.clear();
    for (int code : {0, 5, 65}) {
      texts_[code].enabled = 1;
      events::event_catalogue.slots[code] = &texts_[code];
    }
    // A code of the catalogue that is not asked for.
    events::event_catalogue.slots[7] = &texts_[7];
    run_settings.highest_code = 100;
    app::install_report(run_settings);
    system_log_sink = {ignore_open, ignore_report};
  }

  events::EventText texts_[100]{};
};

}  // namespace

TEST_F(LineEnd, CodeFieldOfBlanksReadsZeroWhateverLineFollows) {
  enum class Mode { plain, gzip, follow };
  struct Case {
    const char* blank;
    Mode mode;
  };
  const Case cases[] = {{" ", Mode::plain},   {"\r", Mode::plain},   {"\f", Mode::plain},
                        {" ", Mode::gzip},    {"\r", Mode::gzip},    {"\f", Mode::gzip},
                        {" ", Mode::follow},  {"\r", Mode::follow},  {"\f", Mode::follow},
                        {" \r\f\v", Mode::plain}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode ") + std::to_string(static_cast<int>(c.mode)) + " blank " +
                 std::to_string(static_cast<unsigned char>(c.blank[0])));
    codes_seen.clear();
    const std::string lines = std::string("6592aa58\t2a\t4000001\t0\t0\t") + c.blank +
                              "\n65e1a000\t2a\t4000001\t0\t0\t5\thello\n";
    const std::string day = "#2a\talice\n" + lines;
    if (c.mode == Mode::follow) {
      // The daemon starts at the end of the file: the lines arrive later.
      write_day(2024, 1, 1, "#2a\talice\n");
      set_current(2024, 1, 1);
      static std::string pending;
      static int idles;
      pending = lines;
      idles = 0;
      FollowClock clock;
      clock.idle = [] {
        if (idles++ > 0) return false;
        std::ofstream("db/audit/2024/01/01", std::ios::binary | std::ios::app) << pending;
        return true;
      };
      clock.pause = [] {};
      EXPECT_EQ(follow_live_log(1, EventSink{[](void*, EventRecord& r) { keep_code(r); }, nullptr},
                                clock),
                0);
      EXPECT_EQ(codes_seen, (std::vector<int>{0, 5}));
      continue;
    }
    event_collector.emit = keep_codes;
    const bool compressed = c.mode == Mode::gzip;
    write_day(2024, 1, 1, day, compressed);
    WalkProgress progress;
    EXPECT_EQ(read_day_file(2024, 1, 1, compressed ? 1 : 0, 1, progress), 0);
    // Newest first; the blank code is code 0, never the next line's 65.
    EXPECT_EQ(codes_seen, (std::vector<int>{5, 0}));
  }
}

namespace {

// What the reader made of one line: the events it kept, the session records
// it applied and the names it stored, written out as text.
std::vector<std::string> applied_records;

void keep_session(const SessionFields& f) {
  char text[512];
  std::snprintf(text, sizeof text,
                "%d %u %u %u %u %u %u %u %u %u %u %llu %u %u %d%d%d%d %d %d",
                static_cast<int>(f.kind), f.time, f.user_id, f.user_domain_id, f.filter_domain,
                f.agent_id, f.agent_domain_id, f.appliance_id, f.appliance_domain_id,
                f.session_id, f.start_time, static_cast<unsigned long long>(f.bytes),
                f.session_type, f.idle_seconds, static_cast<int>(f.start_time_state),
                static_cast<int>(f.bytes_state), static_cast<int>(f.session_type_state),
                static_cast<int>(f.idle_seconds_state), f.live_marker, f.reading_extra);
  applied_records.push_back(text);
}
void keep_closed(std::uint32_t id) { applied_records.push_back("closed " + std::to_string(id)); }

std::string id_of(const tables::NameEntry* e) { return e != nullptr ? std::to_string(e->id) : "-"; }

// Every field reader at field position `position` of `line`, as text: the
// readers' results, values and where they leave the cursor.
std::string readers_at(char* line, std::size_t length, int position) {
  std::string seen;
  // Each reader gets its own copy of the line's state: a reader cuts fields.
  const std::string saved(line, length + LogStream::block_padding);
  const auto restore = [&] { std::memcpy(line, saved.data(), saved.size()); };
  const auto skip = [&](char*& cursor) {
    std::string_view field;
    for (int i = 0; i < position; ++i) (void)next_field(field, cursor);
  };
  // Each reader from the field's start; it writes the result it reads, and
  // where it leaves the cursor is added behind.
  const auto at_field = [&](const char* name, const auto& read) {
    char* cursor = line;
    skip(cursor);
    seen += std::string(name) + " " + read(cursor) + " " + std::to_string(cursor - line) + "\n";
    restore();
  };
  at_field("hex3", [&](char*& cursor) {
    std::uint32_t value = 7;
    const bool ok = read_hex_field(value, cursor, line + length + 1);
    return std::to_string(ok) + " " + std::to_string(value);
  });
  at_field("hex2", [](char*& cursor) {
    std::uint32_t value = 7;
    const bool ok = read_hex_field(value, cursor);
    return std::to_string(ok) + " " + std::to_string(value);
  });
  at_field("dec", [](char*& cursor) {
    std::int32_t value = 7;
    const bool ok = read_decimal_field(value, cursor);
    return std::to_string(ok) + " " + std::to_string(value);
  });
  at_field("next", [](char*& cursor) {
    std::string_view field;
    const int n = next_field(field, cursor);
    return std::to_string(n) + " [" + std::string(field) + "]";
  });
  // The look at a field that cuts nothing tells what the decimal reader at
  // that field reads.
  std::int32_t peeked = 7;
  const bool told = peek_decimal_field(peeked, line, line + length + 1, position);
  seen += "peek " + std::to_string(told) + " " + std::to_string(peeked) + "\n";
  char* cursor = line;
  skip(cursor);
  std::int32_t value = 7;
  EXPECT_EQ(read_decimal_field(value, cursor), told);
  EXPECT_EQ(value, peeked);
  restore();
  return seen;
}

// The line through the whole line handler, then what it left behind.
std::string handled(char* line, std::size_t length, bool activity, bool extra, bool code_first) {
  applied_records.clear();
  reader_setup.code_first = code_first;
  reader_setup.session_records = activity;
  reading_extra = extra;
  tables::reset_names();
  detail::ReaderContext context;
  context.generation = 1;
  detail::handle_line(context, line, length);
  reading_extra = false;
  std::string seen;
  detail::EventList& kept = event_collector.list;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const EventRecord r = kept.at(i);
    seen += "event " + std::to_string(r.code) + " " + std::to_string(r.time) + " " +
            id_of(r.domain) + " " + id_of(r.user) + " " + id_of(r.object) + " " + id_of(r.peer) +
            " [" + r.text + "]\n";
  }
  kept.release();
  for (const std::string& s : applied_records) seen += "session " + s + "\n";
  for (const tables::NameEntry* e : tables::name_table.chains) {
    for (; e != nullptr; e = e->next) seen += "name " + id_of(e) + " [" + e->text() + "]\n";
  }
  return seen;
}

}  // namespace

TEST_F(LineEnd, EveryValueReadInPlaceIsTheValueOfTheLineAlone) {
  reader_setup.apply_session_record = keep_session;
  reader_setup.close_open_session = keep_closed;
  std::mt19937 random(20261221);
  const auto pick = [&](const std::string& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  const auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  // Field bytes that readers treat apart: digits, hex letters, white space
  // of every kind, signs, the "G" of the code-9 rule and other bytes.
  const std::string text_bytes = "0123456789abcdefABCDEF \r\f\v+-xG";
  const std::string hex_bytes = "0123456789abcdefABCDEF";
  const char* const codes[] = {"0", "5", "65", "7", " ", "\r", "\f", " \r", "+5", " 5", "5x", "-0", " 7"};
  const std::string session_bytes = "\x80\x81\x85\xac\xff\t0 \r19a";
  // What begins the line behind: digits and hex letters, the worst case for
  // a reader that runs on.
  const std::string follower_bytes = "0123456789abcdefABCDEF";
  int lines_compared = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string line;
    const int kind = below(3);  // event line, session record, name line
    const int fields = below(9);
    if (kind == 1) {
      line += static_cast<char>(0x80 + below(8));
      for (int f = 0; f < fields + 4; ++f) {
        const int n = below(4);
        for (int i = 0; i < n; ++i) line += pick(session_bytes);
      }
    } else {
      if (kind == 2) line += "#";
      for (int f = 0; f < fields; ++f) {
        if (f > 0) line += "\t";
        // Mostly well-formed ids and codes, so that many lines get as far as
        // the reader's later checks.
        const bool wild = below(4) == 0;
        if (f == 5 && !wild) {
          line += codes[below(static_cast<int>(std::size(codes)))];
          continue;
        }
        const std::string& bytes = f < 5 && !wild ? hex_bytes : text_bytes;
        const int n = below(5);
        for (int i = 0; i < n; ++i) line += pick(bytes);
      }
    }
    line += "\n";
    std::string follower;
    while (follower.size() < 2 * LogStream::block_padding) follower += pick(follower_bytes);
    follower += "\t";

    // In place: the next line right behind the newline.
    std::string in_place = line + follower;
    // Alone: a NUL behind the newline (and room for the readers' look-ahead).
    std::string alone = line + std::string(LogStream::block_padding + 1, '\0');
    SCOPED_TRACE(::testing::PrintToString(line));
    for (int position = 0; position <= 8; ++position) {
      SCOPED_TRACE(position);
      EXPECT_EQ(readers_at(in_place.data(), line.size(), position),
                readers_at(alone.data(), line.size(), position));
    }
    const bool activity = kind == 1;
    const bool extra = below(2) == 1;
    // With the code looked at first or not, since a code not asked for ends
    // the line's checks either way.
    const bool code_first = below(2) == 1;
    const std::string from_place = handled(in_place.data(), line.size(), activity, extra, code_first);
    const std::string from_alone = handled(alone.data(), line.size(), activity, extra, !code_first);
    EXPECT_EQ(from_place, from_alone);
    ++lines_compared;
  }
  RecordProperty("lines_compared", lines_compared);
}

}  // namespace audit::log
