/*
 * Writes the whole sample tree: two catalogues, a log file for each day and the link to the
 * current one. TreeWriter::run goes from the oldest day to the newest, because open sessions,
 * session ids and renamed entries pass from one day to the next through its members. write_day
 * gathers session records, renames and marks in a list, sorts it by time and merges it with events
 * drawn in rising time order. Every random choice of a day comes from one generator, so an added,
 * dropped or moved draw changes what follows it.
 */
#include "sample_appliance_log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "log/session_format.h"

#include "sample_appliance_catalogue.h"
#include "sample_appliance_output.h"
#include "sample_appliance_rng.h"
#include "sample_appliance_world.h"

namespace audit::tools {

namespace fs = std::filesystem;

// Gives the days since 1970-01-01. The year is taken to start in March, which puts the leap day
// last and makes the month lengths a simple formula. 1970-01-01 becomes year 1969, era 4, day
// 135080 of the era: 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(int year, int month, int day) {
  const int y = year - (month <= 2 ? 1 : 0);
  // Division truncates towards zero, so negative years are shifted first to round down.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  // (153 * mp + 2) / 5 is the number of days before a month counted from March: 31 for April,
  // where mp is 1, and 306 for January, where it is 10.
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The calendar repeats after 400 years, which are 146097 days.
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// The inverse of days_from_civil. read_date uses the pair to find dates that do not exist.
void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<int>(days - era * 146097);
  // Takes the leap days out before dividing by 365. The last term is for the final day of an era:
  // for 146096 the sum is 145999, giving year 399, where 146000 would give 400.
  const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  // mp 10 and 11 are January and February, which belong to the next calendar year; the line below
  // adds that year.
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(yoe + era * 400) + (month <= 2 ? 1 : 0);
}

namespace {

constexpr std::uint32_t seconds_a_day = 86400;

using audit::log::RecordKind;

// One remote session, planned whole when it starts; each day file shows the
// part of it that falls into that day.
struct Session {
  std::uint32_t id = 0;
  std::uint32_t user = 0;
  std::uint32_t user_domain = 0;
  std::uint32_t filter_domain = 0;
  std::uint32_t agent = 0;
  std::uint32_t agent_domain = 0;
  std::uint32_t appliance = 0;
  std::uint32_t appliance_domain = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;   // time of its END or END_IDLE record
  std::uint32_t idle = 0;  // non-zero: ended by the idle timeout (END_IDLE)
  std::uint32_t rate = 0;  // bytes a second while active
  std::uint32_t interval = 600;
  std::uint8_t type = 1;
  bool type_missing = false;  // older loggers leave the type off: it reads as 1
  bool ended_by_all = false;  // cut off by an END_ALL, no END record of its own

  // Needs idle to be no longer than the session, or the unsigned difference wraps. Code that moves
  // end must keep this true.
  std::uint32_t active_end() const { return end - idle; }
  // Bytes sent up to t. The count stops when the idle time begins: with start 1000, end 2900, idle
  // 900 and rate 10 it stays at 10000 from 2000 on.
  std::uint64_t bytes_at(std::uint32_t t) const {
    const std::uint32_t until = std::min(t, active_end());
    // The first test keeps a time before the start from wrapping round. The product needs 64 bits,
    // since days of transfer at two million bytes a second exceed 32.
    return until <= start ? 0 : static_cast<std::uint64_t>(until - start) * rate;
  }
};

// A line other than an ordinary event, put into the day at its time.
struct Timed {
  std::uint32_t time;
  std::string line;
};

// Which kind of event a line is, and how often the appliance writes it, per
// ten thousand events.
enum class Recipe : std::uint8_t {
  login, logout, web_login, web_logout, login_failed, local_config, local_setting,
  password, setting, role, user_created, notice, notice_gc, licence_check,
  device_added, device_removed, inventory, disk, quota, failover, remote_start,
  remote_end, sms_sent, sms_failed, sms_alert, alert_raised, alert_cleared,
  report, relay, domain_changed, usb, licence_installed, script, schedule,
  upload, download, file_deleted, update, message,
};

struct Weighted {
  Recipe recipe;
  std::uint32_t weight;
};

// The share of a recipe is its weight over the sum of all, 10360 here, so weights can be changed
// without keeping a fixed total. The order counts too: it decides which recipe a drawn number
// falls on.
constexpr std::array<Weighted, 39> recipe_weights = {{
    {Recipe::login, 900},         {Recipe::logout, 850},       {Recipe::web_login, 600},
    {Recipe::web_logout, 400},    {Recipe::login_failed, 250}, {Recipe::local_config, 100},
    {Recipe::local_setting, 100}, {Recipe::password, 100},     {Recipe::setting, 200},
    {Recipe::role, 80},           {Recipe::user_created, 50},  {Recipe::notice, 150},
    {Recipe::notice_gc, 80},      {Recipe::licence_check, 40}, {Recipe::device_added, 80},
    {Recipe::device_removed, 60}, {Recipe::inventory, 100},    {Recipe::disk, 150},
    {Recipe::quota, 40},          {Recipe::failover, 20},      {Recipe::remote_start, 800},
    {Recipe::remote_end, 800},    {Recipe::sms_sent, 1100},    {Recipe::sms_failed, 200},
    {Recipe::sms_alert, 400},     {Recipe::alert_raised, 400}, {Recipe::alert_cleared, 350},
    {Recipe::report, 100},        {Recipe::relay, 100},        {Recipe::domain_changed, 80},
    {Recipe::usb, 100},           {Recipe::licence_installed, 20}, {Recipe::script, 200},
    {Recipe::schedule, 80},       {Recipe::upload, 450},       {Recipe::download, 450},
    {Recipe::file_deleted, 100},  {Recipe::update, 80},        {Recipe::message, 200},
}};

constexpr std::uint32_t total_weight() {
  std::uint32_t sum = 0;
  for (const Weighted& w : recipe_weights) sum += w.weight;
  return sum;
}

template <std::size_t N>
std::string_view pick(Rng& rng, const std::array<std::string_view, N>& list) {
  return list[rng.below(N)];
}

// Tabs separate parameters, so one entry fills three: the setting, its old value and its new
// value.
constexpr std::array<std::string_view, 5> setting_changes = {
    "smtp.port\t25\t587", "session.timeout\t900\t1800", "sms.gateway\tmodem\thttp",
    "password.length\t8\t12", "ui.language\ten\tda"};
constexpr std::array<std::string_view, 5> alert_names = {
    "CPU above 90%", "Disk almost full", "Agent offline", "Service <watchdog> restarted",
    "Temperature high"};
// Some names hold multibyte UTF-8, a backslash path or an ampersand, so bytes and characters do
// not match one to one.
constexpr std::array<std::string_view, 6> file_names = {
    "report-2024.xlsx", "setup.exe", "C:\\Temp\\log.txt", "photo \xc3\xa6\xc3\xb8\xc3\xa5.jpg",
    "drivers.zip", "notes & todo.txt"};
constexpr std::array<std::string_view, 5> sms_texts = {
    "Server GW-CPH is down", "Your code is 4711", "Backup failed on SRV-3",
    "Meeting moved to 14:00", "Tak for i dag \xc3\xb8"};
constexpr std::array<std::string_view, 3> sms_failures = {"no network", "invalid number",
                                                          "gateway timeout"};
constexpr std::array<std::string_view, 3> usb_sticks = {"Kingston DataTraveler 3.0",
                                                        "SanDisk Ultra", "YubiKey 5"};
// The number of parameters differs between entries, which suits the template %* of this code.
constexpr std::array<std::string_view, 3> notices = {
    "Service restarted\tversion 4.2.1", "Database compacted\t1204 pages\t2 s",
    "Certificate renewed\tvalid 365 days"};
constexpr std::array<std::string_view, 2> gc_notices = {"GC finished\t12 ms",
                                                        "Garbage collected\t512 objects"};
// The first field is the event's name and the rest its information, which is empty for the entry
// that ends in a tab.
constexpr std::array<std::string_view, 4> messages = {
    "Backup\tNightly backup completed", "Update check\tNo updates available", "Cleanup\t",
    "Mail relay\tQueue flushed\t3 messages"};
constexpr std::array<std::string_view, 2> reports = {"Weekly activity\tops@example.com",
                                                     "SMS usage\tfinance@example.com"};
constexpr std::array<std::string_view, 3> domain_settings = {"Password policy", "Allowed networks",
                                                             "SMS quota"};
// The escape \x01 ends because s is not a hex digit. A name starting with a to f would be
// swallowed by it and would need a split literal.
constexpr std::array<std::string_view, 2> scripts = {"\x01svc-backup\tnightly.sh\t0",
                                                     "\x01svc-sync\tsync-ad.ps1\t1"};
// The last entry is empty, so some lines have an empty first parameter.
constexpr std::array<std::string_view, 3> local_users = {"root", "admin", ""};
constexpr std::array<std::string_view, 3> password_notes = {
    "changed by user", "reset by administrator", "expired and renewed"};
constexpr std::array<std::string_view, 3> failed_logins = {"admin", "guest", "test"};

// Holds what outlives a single day. Options and totals are references to the caller's objects,
// which must live as long as the writer.
class TreeWriter {
 public:
  TreeWriter(const GeneratorOptions& o, GeneratorTotals& totals)
      : o_(o), totals_(totals), world_(build_world(o.seed, o.users, o.devices)) {}

  bool run();

 private:
  bool write_catalogues();
  bool write_day(int index, std::int64_t day_number, bool current);
  bool set_current_link(int year, int month, int day);

  Session plan_session(Rng& rng, std::uint32_t start);
  void session_records(const Session& s, std::uint32_t day_start, Rng& rng,
                       std::vector<Timed>& side);
  void write_event(Line& line, std::uint32_t time, Rng& rng);

  // The list must not be empty, as the index is drawn below its size. The reference points into
  // the world's own list.
  const Named& any(Rng& rng, const std::vector<Named>& list) {
    return list[rng.below(static_cast<std::uint32_t>(list.size()))];
  }
  // Starts a fresh line with its six leading fields, the ids and time in hex but the code in
  // decimal. It ends in a tab, so the caller puts the text straight behind it; the newline is left
  // to the caller too.
  void begin_event(Line& line, std::uint32_t time, std::uint32_t user, std::uint32_t domain,
                   std::uint32_t object, std::uint32_t peer, int code) {
    line.clear();
    line.hex(time).put('\t').hex(user).put('\t').hex(domain).put('\t').hex(object).put('\t');
    line.hex(peer).put('\t').decimal(static_cast<std::uint64_t>(code)).put('\t');
  }
  void put_ip(Line& line, Rng& rng) {
    line.put("10.").decimal(rng.below(8)).put('.').decimal(rng.below(256)).put('.');
    line.decimal(rng.between(1, 254));
  }
  // A named user most of the time, else one of the built-in administrators.
  const Named& acting_user(Rng& rng) {
    // Static because the method returns a reference, which must stay valid after the call.
    static const Named admin{actor::admin, root_domain, {}, {}};
    static const Named qzadmin{actor::qzadmin, root_domain, {}, {}};
    const std::uint32_t r = rng.below(100);
    // Gives 85 in a hundred to named users, 10 to admin and 5 to qzadmin. Choosing a named user
    // costs a second draw.
    if (r < 85) return any(rng, world_.users);
    return r < 95 ? admin : qzadmin;
  }

  const GeneratorOptions& o_;
  GeneratorTotals& totals_;
  World world_;
  // Sessions that reach past the end of the day last written; the next write_day takes them over.
  std::vector<Session> carried_;
  // Runs on over all days, so no two sessions of a tree share an id.
  std::uint32_t next_session_id_ = 0x1000;
  // Set by write_day before any event is made, as the licence recipe reads it.
  std::uint32_t day_start_ = 0;
};

bool write_text_file(const fs::path& path, const std::string& text) {
  std::error_code ec;
  // The error is not looked at here, because a missing directory makes the fopen below fail with a
  // message.
  fs::create_directories(path.parent_path(), ec);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "sample_appliance: cannot write %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Closing comes first so that it happens after a short write as well, and its result tells of
  // data that could not be flushed.
  return std::fclose(f) == 0 && ok;
}

// The customised copy and the default get the same code count. If the first cannot be written, the
// second is not tried.
bool TreeWriter::write_catalogues() {
  const fs::path root(o_.root);
  return write_text_file(root / "files/template/en/audit-texts.txt",
                         catalogue_text(true, o_.codes)) &&
         write_text_file(root / "default/template/en/audit-texts.txt",
                         catalogue_text(false, o_.codes));
}

// Draws everything about a session in one go, so later days need no further draws to know its end.
// Ids follow the order of planning, not the start times. The caller may still move the end.
Session TreeWriter::plan_session(Rng& rng, std::uint32_t start) {
  Session s;
  s.id = next_session_id_++;
  if (rng.chance(92)) {
    const Named& u = any(rng, world_.users);
    s.user = u.id;
    s.user_domain = u.domain;
  } else {
    s.user = actor::admin;
    s.user_domain = root_domain;
  }
  const Named& app = any(rng, world_.appliances);
  s.appliance = app.id;
  s.appliance_domain = app.domain;
  if (rng.chance(12)) {
    // A session with the appliance itself.
    s.agent = app.id;
    s.agent_domain = app.domain;
    // Sessions with the appliance itself are of type 0, 5 or 6.
    s.type = rng.chance(65) ? 0 : static_cast<std::uint8_t>(rng.between(5, 6));
  } else {
    const Named& dev = any(rng, world_.devices);
    s.agent = dev.id;
    s.agent_domain = dev.domain;
    // Repeats act as weights over twenty slots: type 1 has half of them, types 2, 3 and 4 a tenth
    // each, and 5, 6, 7 and 0 one slot each.
    constexpr std::array<std::uint8_t, 20> types = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                    2, 2, 3, 3, 4, 4, 5, 6, 7, 0};
    s.type = types[rng.below(types.size())];
  }
  s.filter_domain = s.agent_domain;
  // Only type 1 may be left off, since a missing type reads as 1; dropping another would change
  // its meaning. The draw itself is made for type 1 alone.
  s.type_missing = s.type == 1 && rng.chance(25);
  const std::uint32_t r = rng.below(100);
  std::uint32_t active;
  if (r < 60) {
    active = rng.between(120, 1800);
  } else if (r < 90) {
    active = rng.between(1800, 10800);
  } else if (r < 99) {
    active = rng.between(10800, 43200);
  } else {
    // One session in a hundred is active for one to three days and so spans several files.
    active = rng.between(86400, 259200);
  }
  if (s.type == 2 || s.type == 3) {
    s.rate = rng.between(200000, 2000000);
  } else if (s.type == 5 || s.type == 6) {
    s.rate = rng.between(100, 2000);
  } else {
    s.rate = rng.between(2000, 400000);
  }
  s.interval = rng.between(600, 720);
  // Three in ten end by the idle timeout, most after 900 seconds and the others after 300.
  if (rng.chance(30)) s.idle = rng.chance(80) ? 900 : 300;
  s.start = start;
  // The idle time is added on top of the active time, so active_end gives start + active again.
  s.end = start + active + s.idle;
  return s;
}

void put_base128_field(Line& line, std::uint64_t value) { line.put('\t').base128(value); }

// Adds the lines a session contributes to one day: START if it began that day, the updates within
// it, and an end record if it ended there. Lines go to side unsorted; write_day puts them in
// order.
void TreeWriter::session_records(const Session& s, std::uint32_t day_start, Rng& rng,
                                 std::vector<Timed>& side) {
  const std::uint32_t day_end = day_start + seconds_a_day;
  Line line;
  // A session from an earlier day gets no second START; write_day has written a RUNNING line for
  // it instead.
  if (s.start >= day_start) {
    line.put(static_cast<char>(RecordKind::START)).base128(s.start);
    // The field order is the record's format. The RUNNING line in write_day lists the same eight
    // ids and must be changed together with it.
    for (std::uint32_t v : {s.user, s.user_domain, s.filter_domain, s.agent, s.agent_domain,
                            s.appliance, s.appliance_domain, s.id}) {
      put_base128_field(line, v);
    }
    // The type stands last, so leaving it off shifts no other field.
    if (!s.type_missing) put_base128_field(line, s.type);
    line.put('\n');
    side.push_back({s.start, line.str()});
  }
  // The number of the first update after midnight. A session begun 1500 s before the day with
  // interval 600 starts at 1500 / 600 + 1 = 3, which is 300 s into the day. A new session starts
  // at 1, so no update falls on its start.
  const std::uint32_t first = s.start >= day_start ? 1 : (day_start - s.start) / s.interval + 1;
  // Updates stop when the idle time begins. One due exactly at midnight is written on neither day;
  // the RUNNING line carries the byte count of that moment.
  const std::uint32_t stop = std::min({s.active_end(), s.end, day_end});
  // Counter and time have 64 bits so that a time near the top of the 32-bit range cannot wrap and
  // keep the loop going.
  for (std::uint64_t k = first;; ++k) {
    const std::uint64_t t = s.start + k * s.interval;
    if (t >= stop) break;
    line.clear();
    line.put(static_cast<char>(RecordKind::UPDATE)).base128(t);
    put_base128_field(line, s.id);
    // Now and then only the time is refreshed: the byte count stays.
    if (!rng.chance(5)) put_base128_field(line, s.bytes_at(static_cast<std::uint32_t>(t)));
    line.put('\n');
    side.push_back({static_cast<std::uint32_t>(t), line.str()});
  }
  // An end exactly at midnight belongs to the next day, matching the test by which write_day
  // carries sessions over. A session cut off by END_ALL gets no record here.
  if (!s.ended_by_all && s.end < day_end) {
    line.clear();
    line.put(static_cast<char>(s.idle != 0 ? RecordKind::END_IDLE : RecordKind::END));
    line.base128(s.end);
    put_base128_field(line, s.id);
    put_base128_field(line, s.bytes_at(s.end));
    // END_IDLE has one more field, the idle seconds; the byte count before it already leaves that
    // time out.
    if (s.idle != 0) put_base128_field(line, s.idle);
    line.put('\n');
    side.push_back({s.end, line.str()});
  }
}

// Writes one complete event line at time t, newline included. The recipe is drawn by weight, and
// each case then fills the ids and the tab-separated parameters that the template of its code
// expects.
void TreeWriter::write_event(Line& line, std::uint32_t t, Rng& rng) {
  std::uint32_t pick_at = rng.below(total_weight());
  Recipe recipe = Recipe::message;
  for (const Weighted& w : recipe_weights) {
    // Walks the table, taking each weight off the drawn number. A draw of 1000 passes login with
    // 900, leaving 100, which is below the 850 of logout.
    if (pick_at < w.weight) {
      recipe = w.recipe;
      break;
    }
    pick_at -= w.weight;
  }
  switch (recipe) {
    case Recipe::login:
    case Recipe::logout: {
      const Named& u = acting_user(rng);
      const std::uint32_t peer = rng.chance(80) ? any(rng, world_.appliances).id : 0;
      // The user is also the object here. That is the difference from the web recipes, which use
      // the same two codes with object 0.
      begin_event(line, t, u.id, u.domain, u.id, peer,
                  recipe == Recipe::login ? code::login : code::logout);
      put_ip(line, rng);
      break;
    }
    case Recipe::web_login:
    case Recipe::web_logout: {
      // Logins without an object: the reader reports them as web logins.
      const Named& u = acting_user(rng);
      const std::uint32_t peer = rng.chance(50) ? any(rng, world_.appliances).id : 0;
      begin_event(line, t, u.id, u.domain, 0, peer,
                  recipe == Recipe::web_login ? code::login : code::logout);
      put_ip(line, rng);
      break;
    }
    case Recipe::login_failed: {
      const std::uint32_t peer = rng.chance(70) ? any(rng, world_.devices).id : 0;
      begin_event(line, t, actor::system, any(rng, world_.domains).id, 0, peer,
                  code::login_failed);
      if (rng.chance(50)) {
        line.put(pick(rng, failed_logins));
      } else {
        line.put(any(rng, world_.users).name);
      }
      break;
    }
    case Recipe::local_config:
      begin_event(line, t, actor::local, root_domain, 0, 0, code::config_saved);
      line.put(pick(rng, local_users));
      break;
    case Recipe::local_setting:
      begin_event(line, t, actor::local, root_domain, 0, 0, code::setting_changed);
      // The local user's name comes before the setting, so its three fields move up by one place
      // compared with Recipe::setting.
      line.put(pick(rng, local_users)).put('\t').put(pick(rng, setting_changes));
      break;
    case Recipe::password: {
      const Named& u = any(rng, world_.users);
      begin_event(line, t, u.id, u.domain, u.id, 0, code::password_changed);
      line.put(pick(rng, password_notes));
      break;
    }
    case Recipe::setting: {
      const Named& u = acting_user(rng);
      begin_event(line, t, u.id, u.domain, 0, 0, code::setting_changed);
      line.put(pick(rng, setting_changes));
      break;
    }
    case Recipe::role: {
      const Named& u = any(rng, world_.users);
      // The admin is both user and peer; the peer fills the optional "by" section of the template.
      begin_event(line, t, actor::admin, u.domain, u.id, actor::admin, code::role_changed);
      line.decimal(rng.chance(95) ? rng.below(8) : 9);  // 9: a role this release lacks
      break;
    }
    case Recipe::user_created: {
      const Named& u = any(rng, world_.users);
      begin_event(line, t, actor::admin, u.domain, u.id, 0, code::user_created);
      line.put(u.name);
      break;
    }
    case Recipe::notice:
      begin_event(line, t, actor::system, root_domain, 0, 0, code::system_notice);
      line.put(pick(rng, notices));
      break;
    case Recipe::notice_gc:
      // Housekeeping chatter of the qzadmin service; the viewer hides it.
      begin_event(line, t, actor::qzadmin, root_domain, 0, 0, code::system_notice);
      line.put(pick(rng, gc_notices));
      break;
    case Recipe::licence_check:
      begin_event(line, t, actor::licence, root_domain, 0, 0, code::licence_checked);
      // Counted from the start of the day, so all such lines of one day give the same expiry time,
      // 180 days ahead.
      line.decimal(static_cast<std::uint64_t>(day_start_) + 180ULL * seconds_a_day);
      break;
    case Recipe::device_added: {
      const Named& d = any(rng, world_.devices);
      const Named& u = acting_user(rng);
      // The logger leaves the text and its tab off when there is no text.
      line.clear();
      line.hex(t).put('\t').hex(u.id).put('\t').hex(d.domain).put('\t').hex(d.id);
      // The fields are written by hand because begin_event would leave a tab behind the code.
      line.put("\t0\t").decimal(code::device_added);
      break;
    }
    case Recipe::device_removed: {
      const Named& d = any(rng, world_.devices);
      begin_event(line, t, actor::admin, d.domain, d.id, 0, code::device_removed);
      line.put(rng.chance(50) ? "removed by cleanup job" : "removed by administrator");
      break;
    }
    case Recipe::inventory: {
      const Named& d = any(rng, world_.devices);
      begin_event(line, t, actor::system, d.domain, d.id, 0, code::inventory);
      // Shifting by 0 to 3 gives 4, 8, 16 or 32 GB of memory, and below it 128 to 1024 GB of disk.
      // The nine fields fill %1 to %9 in order.
      line.decimal(rng.between(2, 16)).put('\t').decimal(4u << rng.below(4)).put(" GB\t");
      line.decimal(128u << rng.below(4)).put(" GB\tWindows\t").decimal(rng.between(10, 11));
      line.put("\t7.2.").decimal(rng.below(5)).put('\t');
      put_ip(line, rng);
      // Starting at 0x10 keeps the last part at two hex digits, from 10 to ff.
      line.put("\t00:1a:2b:3c:4d:").hex(0x10 + rng.below(0xF0)).put("\tonline");
      break;
    }
    case Recipe::disk: {
      const Named& a = any(rng, world_.appliances);
      begin_event(line, t, rng.chance(50) ? actor::alert : actor::system, a.domain, a.id, 0,
                  code::disk_usage);
      // Just the number: the percent sign comes from the template, which writes it as %%.
      line.decimal(rng.between(70, 99));
      break;
    }
    case Recipe::quota:
      // No text is added, so unlike the device_added line this one ends in a tab before the
      // newline.
      begin_event(line, t, actor::system, any(rng, world_.domains).id, 0, 0,
                  code::quota_reached);
      break;
    case Recipe::failover: {
      const Named& a = any(rng, world_.appliances);
      begin_event(line, t, actor::system, a.domain, a.id, 0, code::failover);
      break;
    }
    case Recipe::remote_start:
    case Recipe::remote_end: {
      const Named& u = any(rng, world_.users);
      const Named& d = any(rng, world_.devices);
      begin_event(line, t, u.id, u.domain, any(rng, world_.appliances).id, d.id,
                  recipe == Recipe::remote_start ? code::remote_started : code::remote_ended);
      // Only the end tells a duration in seconds; the start line has an empty text.
      if (recipe == Recipe::remote_end) line.decimal(rng.between(30, 7200));
      break;
    }
    case Recipe::sms_sent:
    case Recipe::sms_failed: {
      const Named& c = any(rng, world_.contacts);
      const std::uint32_t user = rng.chance(60) ? actor::sms : any(rng, world_.users).id;
      // Some messages go to a domain's list rather than to one contact.
      const std::uint32_t object = rng.chance(80) ? c.id : c.domain;
      const std::uint32_t peer = rng.chance(30) ? any(rng, world_.appliances).id : 0;
      begin_event(line, t, user, c.domain, object, peer,
                  recipe == Recipe::sms_sent ? code::sms_sent : code::sms_failed);
      if (rng.chance(75)) {
        line.put(c.phone);
      } else {
        // A quarter of the numbers are drawn afresh and not taken from the contact.
        line.put(random_phone(rng));
      }
      line.put('\t').put(recipe == Recipe::sms_sent ? pick(rng, sms_texts)
                                                    : pick(rng, sms_failures));
      break;
    }
    case Recipe::sms_alert: {
      const Named& c = any(rng, world_.contacts);
      const Named& d = any(rng, world_.devices);
      // The message goes to the contact as object, while the device it is about is the peer.
      begin_event(line, t, actor::alert, d.domain, c.id, d.id, code::sms_alert);
      line.put(c.phone);
      break;
    }
    case Recipe::alert_raised:
    case Recipe::alert_cleared: {
      const Named& d = any(rng, world_.devices);
      begin_event(line, t, rng.chance(50) ? actor::alert : actor::alert_rule, d.domain,
                  rng.chance(50) ? d.id : 0, d.id,
                  recipe == Recipe::alert_raised ? code::alert_raised : code::alert_cleared);
      line.put(pick(rng, alert_names));
      break;
    }
    case Recipe::report:
      begin_event(line, t, actor::report, root_domain, 0, 0, code::report_sent);
      line.put(pick(rng, reports));
      break;
    case Recipe::relay: {
      const Named& dom = any(rng, world_.domains);
      begin_event(line, t, actor::relay, dom.id, 0, dom.id, code::relay_linked);
      line.put(rng.chance(50) ? "relay-cph-1" : "relay-nas-2");
      break;
    }
    case Recipe::domain_changed: {
      const Named& dom = any(rng, world_.domains);
      begin_event(line, t, acting_user(rng).id, dom.id, dom.id, 0, code::domain_changed);
      line.put(pick(rng, domain_settings));
      break;
    }
    case Recipe::usb: {
      const Named& d = any(rng, world_.devices);
      begin_event(line, t, actor::usb, d.domain, d.id, d.id, code::usb_attached);
      line.put(pick(rng, usb_sticks));
      break;
    }
    case Recipe::licence_installed:
      begin_event(line, t, actor::licence, root_domain, 0, 0, code::licence_installed);
      line.put("ENT-2024-00").decimal(rng.between(10, 99)).put('\t').decimal(rng.between(5, 50) * 10);
      break;
    case Recipe::script:
      begin_event(line, t, actor::script, root_domain, 0, 0, code::script_run);
      line.put(pick(rng, scripts));
      break;
    case Recipe::schedule:
      begin_event(line, t, actor::system, any(rng, world_.domains).id, 0, 0, code::schedule);
      // The next run lies between one hour and one day after the event.
      line.decimal(static_cast<std::uint64_t>(t) + rng.between(3600, 86400));
      break;
    case Recipe::upload:
    case Recipe::download:
    case Recipe::file_deleted: {
      const Named& u = any(rng, world_.users);
      const Named& d = any(rng, world_.devices);
      // The local variable has the same name as the namespace, but a name before :: is looked up
      // among namespaces and types, so code::file_uploaded still finds the constant.
      const int code = recipe == Recipe::upload     ? code::file_uploaded
                       : recipe == Recipe::download ? code::file_downloaded
                                                    : code::file_deleted;
      // The device is object and peer at once, as the upload and download templates show the peer.
      begin_event(line, t, u.id, u.domain, d.id, d.id, code);
      line.put(pick(rng, file_names));
      break;
    }
    case Recipe::update:
      begin_event(line, t, actor::system, root_domain, 0, any(rng, world_.appliances).id,
                  code::update_installed);
      line.put(rng.chance(50) ? "4.2.1" : "4.2.2 hotfix");
      break;
    case Recipe::message:
      begin_event(line, t, rng.chance(70) ? actor::system : actor::qzadmin, root_domain, 0, 0,
                  code::message);
      line.put(pick(rng, messages));
      break;
  }
  line.put('\n');
}

// Writes one day file, in plain form, compressed or both. First come the opening line and the
// names, then the running sessions, then all timed lines merged with the events. index counts days
// from the oldest and decides about restarts and renames. It returns false after reporting a file
// that could not be opened or closed.
bool TreeWriter::write_day(int index, std::int64_t day_number, bool current) {
  int year, month, day;
  civil_from_days(day_number, year, month, day);
  day_start_ = static_cast<std::uint32_t>(day_number * seconds_a_day);
  const std::uint32_t ds = day_start_;
  const std::uint32_t de = ds + seconds_a_day;
  // The seed depends on the day number, so the draws of a day do not hang on how many the days
  // before it used. Its content still does, through carried sessions and renames.
  Rng rng(derive_seed(o_.seed, 0x1000000 + static_cast<std::uint64_t>(day_number)));

  char relative[64];
  std::snprintf(relative, sizeof relative, "db/audit/%04d/%02d/%02d", year, month, day);
  const fs::path plain_path = fs::path(o_.root) / relative;
  const fs::path gz_path = fs::path(o_.root) / (std::string(relative) + ".gz");
  std::error_code ec;
  fs::create_directories(plain_path.parent_path(), ec);

  DayFile gz;
  DayFile plain;
  std::vector<DayFile*> outs;
  // The current day exists in plain form alone. Older days are compressed and, on request, also
  // written plain, so outs holds one file or two but is never empty.
  if (current || o_.plain_all) {
    if (!plain.open(plain_path.string(), false)) {
      std::fprintf(stderr, "sample_appliance: cannot write %s: %s\n", plain_path.c_str(),
                   std::strerror(errno));
      return false;
    }
    outs.push_back(&plain);
  }
  if (!current) {
    if (!gz.open(gz_path.string(), true)) {
      std::fprintf(stderr, "sample_appliance: cannot write %s: %s\n", gz_path.c_str(),
                   std::strerror(errno));
      return false;
    }
    outs.push_back(&gz);
  }
  auto write = [&](std::string_view bytes) {
    for (DayFile* out : outs) out->write(bytes);
  };
  std::uint64_t lines = 0;

  Line line;
  line.put('!').hex(ds).put("\tlog opened\n");
  write(line.view());
  ++lines;
  // Every file begins with the names the logger knows.
  for (DayFile* out : outs) write_name_block(world_, *out);
  lines += world_.domains.size() + world_.users.size() + world_.devices.size() +
           world_.appliances.size() + world_.contacts.size();

  // Sessions of this day: those carried over from yesterday, those that
  // began before the oldest day, and the new ones.
  std::vector<Session> active = std::move(carried_);
  // A moved-from vector has no guaranteed content, so it is emptied before this day's survivors
  // are added.
  carried_.clear();
  // The oldest day has no predecessor to take sessions from, so a tenth of the daily number, and
  // at least one, is planned as begun in the two days before.
  if (index == 0 && o_.sessions > 0) {
    const long before = std::max(1L, o_.sessions / 10);
    for (long i = 0; i < before; ++i) {
      Session s = plan_session(rng, ds - rng.between(600, 2 * seconds_a_day));
      // A session that would have ended before the file begins is stretched into the day. Adding
      // the idle time keeps its active part reaching past midnight.
      if (s.end <= ds) s.end = ds + rng.between(600, 7200) + s.idle;
      active.push_back(s);
    }
  }
  for (long i = 0; i < o_.sessions; ++i) active.push_back(plan_session(rng, ds + rng.below(seconds_a_day)));

  std::vector<Timed> side;
  // Now and then the appliance restarts: every live session ends at once.
  if (index > 0 && (rng.chance(25) || index == o_.days / 2)) {
    // Keeps an hour's distance from both midnights, so the event 60 seconds later is still in this
    // file.
    const std::uint32_t at = ds + rng.between(3600, seconds_a_day - 3600);
    line.clear();
    line.put('!').hex(at).put("\trestart\n");
    side.push_back({at, line.str()});
    line.clear();
    line.put(static_cast<char>(RecordKind::END_ALL)).base128(at).put('\n');
    side.push_back({at, line.str()});
    begin_event(line, at + 60, actor::system, root_domain, 0, 0, code::message);
    line.put("Restart\tAppliance restarted\n");
    side.push_back({at + 60, line.str()});
    for (Session& s : active) {
      // A session ending exactly at the restart keeps its own END record. One starting in that
      // second is left alone, and its START sorts behind the END_ALL because the restart lines
      // were added first.
      if (s.start < at && s.end > at) {
        s.end = at;
        // active_end takes idle off the end, so it must be 0 once the end has moved.
        s.idle = 0;
        // Suppresses the END record in session_records and keeps the session from being carried
        // over.
        s.ended_by_all = true;
      }
    }
  }
  // Renames: the name line, and for devices the event that tells of it.
  if (index > 0) {
    const std::uint32_t count = 1 + rng.below(2);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t at = ds + rng.below(seconds_a_day);
      std::string old_name;
      // This changes the world at once, while the name block above still has the old name. Readers
      // of this file learn the new one from the line below, and the next day's block starts with
      // it.
      const Named& n = rename_something(world_, rng, old_name);
      line.clear();
      line.put('#').hex(n.id).put('\t').put(n.name).put('\n');
      side.push_back({at, line.str()});
      // The top six bits of an id give its kind, and 2 is a device, as in 0x8000010.
      if ((n.id >> 26) == 2) {
        begin_event(line, at, actor::admin, n.domain, n.id, 0, code::device_renamed);
        line.put(old_name).put('\t').put(n.name).put('\n');
        // Same time as the name line but added after it, so the stable sort keeps the name first.
        side.push_back({at, line.str()});
      }
    }
  }
  // Hours 1 to 23 only, since the opening line stands at midnight.
  for (std::uint32_t hour = 1; hour < 24; ++hour) {
    line.clear();
    line.put('!').hex(ds + hour * 3600).put("\tmark\n");
    side.push_back({ds + hour * 3600, line.str()});
  }

  for (const Session& s : active) {
    // These lines carry the time of midnight, the earliest of the day, so they are written at once
    // and not through the sorted list.
    if (s.start < ds) {
      // Sessions already running when the file was begun.
      line.clear();
      line.put(static_cast<char>(RecordKind::RUNNING)).base128(ds);
      // The casts give the braced list a single type. Start time and byte count follow the eight
      // ids, as this file has no START line to take them from.
      for (std::uint64_t v : {std::uint64_t{s.user}, std::uint64_t{s.user_domain},
                              std::uint64_t{s.filter_domain}, std::uint64_t{s.agent},
                              std::uint64_t{s.agent_domain}, std::uint64_t{s.appliance},
                              std::uint64_t{s.appliance_domain}, std::uint64_t{s.id},
                              std::uint64_t{s.start}, s.bytes_at(ds)}) {
        put_base128_field(line, v);
      }
      if (!s.type_missing) put_base128_field(line, s.type);
      line.put('\n');
      write(line.view());
      ++lines;
    }
    session_records(s, ds, rng, side);
    // The counterpart of the end test in session_records: an end at or after the next midnight is
    // left for the next day.
    if (s.end >= de && !s.ended_by_all) carried_.push_back(s);
  }
  // Stability matters for equal times: restart must stay before END_ALL, and a rename before the
  // event about it.
  std::stable_sort(side.begin(), side.end(),
                   [](const Timed& a, const Timed& b) { return a.time < b.time; });

  std::size_t next_side = 0;
  const auto n = static_cast<std::uint64_t>(o_.events);
  // Each event gets an equal slice of the day and a random place in it. With 2000 events a slice
  // is 43.2 s, so event 1 falls from 43 to 86 s. The draw stays below one day, so a time cannot
  // pass the next slice or the end of the day. Without events the loop, and with it the division,
  // is skipped.
  for (std::uint64_t i = 0; i < n; ++i) {
    // Spread evenly over the day and never backwards.
    const auto t = static_cast<std::uint32_t>(
        ds + (i * seconds_a_day + rng.below(seconds_a_day)) / n);
    while (next_side < side.size() && side[next_side].time <= t) write(side[next_side++].line);
    write_event(line, t, rng);
    write(line.view());
  }
  // Lines later than the last event; with no events at all, this writes the whole list.
  for (; next_side < side.size(); ++next_side) write(side[next_side].line);
  lines += n + side.size();

  for (DayFile* out : outs) {
    // A write error may show only when the last buffered bytes go out, so success is judged here.
    if (!out->close()) {
      std::fprintf(stderr, "sample_appliance: writing %s failed\n", relative);
      return false;
    }
  }
  // Both files receive the same bytes, so counting the first gives the size of the log once even
  // when two were written.
  totals_.plain_bytes += outs.front()->bytes_in();
  totals_.lines += lines;
  // The size on disk is read after closing, when everything has been flushed.
  if (current || o_.plain_all) totals_.file_bytes += fs::file_size(plain_path, ec);
  if (!current) totals_.file_bytes += fs::file_size(gz_path, ec);
  return true;
}

bool TreeWriter::set_current_link(int year, int month, int day) {
  char target[32];
  // The target is relative to the link's own directory, db/audit, so the tree can be moved or
  // mounted elsewhere.
  std::snprintf(target, sizeof target, "%04d/%02d/%02d", year, month, day);
  const fs::path link = fs::path(o_.root) / "db/audit/.current";
  std::error_code ec;
  // symlink fails if the name exists, so a link from an earlier run goes first. Removing acts on
  // the link and not on the day file behind it.
  fs::remove(link, ec);
  if (symlink(target, link.c_str()) != 0) {
    std::fprintf(stderr, "sample_appliance: cannot make %s: %s\n", link.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

// The link is made last, when the file it points to is complete; a failed day leaves the old link
// in place.
bool TreeWriter::run() {
  if (!write_catalogues()) return false;
  const std::int64_t last = days_from_civil(o_.end_year, o_.end_month, o_.end_day);
  // Oldest first: sessions and renames carry forward from day to day.
  for (int i = 0; i < o_.days; ++i) {
    // With ten days, i = 0 is the day nine before the last one, and i = 9 is the last one, marked
    // as current.
    if (!write_day(i, last - (o_.days - 1 - i), i == o_.days - 1)) return false;
  }
  return set_current_link(o_.end_year, o_.end_month, o_.end_day);
}

}  // namespace

// The totals are added to and not reset, so the caller should pass fresh ones. After a failure
// they hold the days finished until then.
bool generate_tree(const GeneratorOptions& options, GeneratorTotals& totals) {
  TreeWriter writer(options, totals);
  return writer.run();
}

}  // namespace audit::tools
