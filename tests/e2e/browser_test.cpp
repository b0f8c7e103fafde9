// The HTML the tool writes, as a real browser builds it: an event list, its
// mobile form, a summary table and an activity report made from hostile
// names and texts are loaded into headless Chromium, and the DOM it dumps
// must hold exactly the rows and cells the tool meant, with every hostile
// text shown as text and no element or attribute of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/appliance_tree.h"
#include "support/test_util.h"
#include "support/log_builders.h"

namespace audit::test {

namespace {

namespace fs = std::filesystem;

// Returns the first executable match in PATH order, or an empty string when PATH is unset or holds
// none. For "/a::/b" the pairs (from, colon) are (0,2), (3,3) and (4,6); then from is 7, past the
// size of 6, and the loop ends.
std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string dirs = path;
  std::size_t from = 0;
  while (from <= dirs.size()) {
    std::size_t colon = dirs.find(':', from);
    // The last directory has no colon after it, so the end of the string stands in for one.
    if (colon == std::string::npos) colon = dirs.size();
    const std::string candidate = dirs.substr(from, colon - from) + "/" + program;
    // An empty PATH entry gives colon == from and is skipped; otherwise the candidate would be "/"
    // plus the program name, in the root directory.
    if (colon > from && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = colon + 1;
  }
  return "";
}

// Loads `page` (a local file) in headless Chromium and returns the DOM it
// dumps; empty when the browser did not answer within the timeout. The
// browser runs in a process group of its own, which is ended afterwards so
// that no helper process outlives the test.
std::string dump_dom(const std::string& chromium, const std::string& page) {
  // mkdtemp overwrites the X's in place and returns this same array, so it must be writable and
  // outlive every use of `profile`, up to the remove_all at the end.
  char profile_pattern[] = "/tmp/audit-browser-XXXXXX";
  const char* profile = mkdtemp(profile_pattern);
  if (profile == nullptr) return "";
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   std::string("--user-data-dir=") + profile};
  // The browser's sandbox refuses to run as root.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("--dump-dom");
  args.push_back("file://" + page);

  int out_pipe[2];
  if (::pipe(out_pipe) != 0) return "";
  const pid_t pid = ::fork();
  // Parent and child both call setpgid, so whichever runs first, the group exists before the
  // parent signals it by -pid. The parent must also close its write end, or the read below would
  // never see the end of the output.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out_pipe[1], 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    // execv wants a null-terminated array of char pointers. These point into the strings of
    // `args`, which stay alive in the child until the exec replaces it. If the exec fails, the
    // child exits without output and the parent reads an empty DOM.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(out_pipe[1]);
  std::string dom;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool timed_out = false;
  // Reads until end of file or the deadline. Each round waits only for the time left, so output
  // that trickles in cannot stretch the 60 seconds.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fd = {out_pipe[0], POLLIN, 0};
    // A poll that times out or is interrupted goes back to the top, where the clock decides
    // whether to stop.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    // Zero means every write end is closed, also those inherited by helper processes; an error
    // ends the loop in the same way.
    if (n <= 0) break;
    dom.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  ::kill(-pid, SIGKILL);
  // The group was killed first, so this wait does not hang on a browser that is still running. The
  // status is not looked at, because a normal run may also end by the signal.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // With an error_code remove_all reports a failure instead of throwing, so a leftover profile
  // does not fail the test.
  std::error_code ignored;
  fs::remove_all(profile, ignored);
  // A dump cut short by the deadline is dropped, so that half a page is not compared as if it were
  // whole.
  return timed_out ? "" : dom;
}

// Turns the entities of the serialised DOM back into characters in one pass. Replaced text is not
// scanned again: "&amp;lt;" becomes "&lt;" and stays so, which keeps a literal "&lt;" apart from a
// real "<".
std::string unescape(const std::string& text) {
  static const std::pair<const char*, const char*> entities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", "\xc2\xa0"}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, byte] : entities) {
      const std::size_t n = std::char_traits<char>::length(entity);
      // Near the end compare sees fewer than n characters and reports a difference, so a cut-off
      // entity is copied as it stands.
      if (text.compare(i, n, entity) == 0) {
        out += byte;
        i += n;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// What the dumped DOM holds inside one list or table: its rows with the
// text of each cell, and everything that should not be there.
struct Dom {
  // Grows in step with `widths`: widths[i] belongs to rows[i]. A cell with colspan 2 is one entry
  // here but adds 2 there.
  std::vector<std::vector<std::string>> rows;  // cell texts; <br> reads as "\n"
  std::vector<int> widths;                     // columns per row, colspan counted
  std::vector<std::string> faults;             // foreign elements and attributes
  int bold = 0;                                // <b> elements
  int italic = 0;                              // <i> elements
};

// Parses the serialised DOM between the opening `container` tag and its end.
// In serialised HTML a "<" is always a tag, so walking tags and the text
// between them is enough.
Dom read_dom(const std::string& dump, const std::string& container) {
  Dom dom;
  const std::size_t body = dump.find("<body>");
  // The opening tag is matched without attributes, just as load() writes it. Taking the first
  // opening and the last closing tag keeps a container that a text might have opened or closed in
  // between inside the parsed part, where its name counts as foreign.
  const std::size_t open = dump.find("<" + container + ">");
  const std::size_t close = dump.rfind("</" + container + ">");
  const std::size_t body_end = dump.rfind("</body>");
  if (body == std::string::npos || open == std::string::npos || close == std::string::npos ||
      body_end == std::string::npos || close < open) {
    dom.faults.push_back("no <" + container + "> in the page");
    return dom;
  }
  // Stray text or elements in a table are moved out in front of it.
  auto blank = [](const std::string& s) {
    return s.find_first_not_of(" \n\t") == std::string::npos;
  };
  // The 6 is the length of "<body>".
  if (!blank(dump.substr(body + 6, open - body - 6)))
    dom.faults.push_back("content before the container: " + dump.substr(body + 6, open - body - 6));
  // Skips "</", the name and ">": 5 + 3 = 8 characters for "</table>".
  const std::size_t after = close + container.size() + 3;
  if (!blank(dump.substr(after, body_end - after)))
    dom.faults.push_back("content after the container: " + dump.substr(after, body_end - after));

  // The elements allowed inside the container. Another name is a fault, on its opening tag and on
  // its closing tag alike.
  const std::set<std::string> elements =
      container == "ul" ? std::set<std::string>{"li", "b", "br"}
                        : std::set<std::string>{"thead", "tbody", "tr", "th", "td", "b", "i", "br"};
  const std::set<std::string> attributes = {"class", "sortas", "x", "align", "colspan", "key"};
  const std::string inner =
      dump.substr(open + container.size() + 2, close - open - container.size() - 2);
  // The cell that text goes to, null between cells. It points into `rows`, and adding a cell to a
  // row can move the strings, so it is set again after each new cell.
  std::string* cell = nullptr;
  for (std::size_t i = 0; i < inner.size();) {
    if (inner[i] != '<') {
      // Without a further "<" find gives npos, and min turns that into the end of the text.
      const std::size_t next = std::min(inner.find('<', i), inner.size());
      const std::string text = unescape(inner.substr(i, next - i));
      if (cell != nullptr) {
        *cell += text;
      } else if (!blank(text)) {
        dom.faults.push_back("text outside a cell: " + text);
      }
      i = next;
      continue;
    }
    // One tag; quoted attribute values may hold ">".
    std::size_t end = i + 1;
    // Holds the open quote character, 0 outside quotes. Only the same character closes it, so an
    // apostrophe within double quotes changes nothing.
    char quote = 0;
    while (end < inner.size() && (quote != 0 || inner[end] != '>')) {
      if (quote == 0 && (inner[end] == '"' || inner[end] == '\''))
        quote = inner[end];
      else if (inner[end] == quote)
        quote = 0;
      ++end;
    }
    const std::string tag = inner.substr(i + 1, end - i - 1);
    // Moved past the tag here, because the branches below leave by `continue`.
    i = end + 1;
    const bool closing = !tag.empty() && tag[0] == '/';
    // A closing tag's name starts after its slash: "/td" gives "td", and so does "td class=..."
    // through the stop at the space.
    const std::size_t name_end = tag.find_first_of(" \t\n/", closing ? 1 : 0);
    const std::string name =
        tag.substr(closing ? 1 : 0, name_end == std::string::npos ? std::string::npos
                                                                  : name_end - (closing ? 1 : 0));
    if (elements.count(name) == 0) {
      dom.faults.push_back("element <" + tag + ">");
      continue;
    }
    if (closing) {
      // Text after this point is outside a cell until the next one opens. Closing tags of rows and
      // of bold or italic text need no action.
      if (name == "td" || name == "th" || name == "li") cell = nullptr;
      continue;
    }
    // Attributes: name="value" pairs.
    int colspan = 1;
    // For `td colspan="2"` a moves from 2 to 3, eq is 10, the value starts at 12 and its closing
    // quote is at 13; a becomes 14, the tag's size, and the loop ends with colspan 2.
    for (std::size_t a = name.size(); a < tag.size();) {
      a = tag.find_first_not_of(" \t\n", a);
      if (a == std::string::npos) break;
      const std::size_t eq = tag.find_first_of("= \t\n", a);
      const std::string attribute =
          tag.substr(a, eq == std::string::npos ? std::string::npos : eq - a);
      std::string value;
      a = eq == std::string::npos ? tag.size() : eq;
      // An attribute without "=" keeps an empty value, and the loop goes on at the character after
      // its name.
      if (a < tag.size() && tag[a] == '=') {
        const char q = tag[a + 1];
        const std::size_t value_end = tag.find(q, a + 2);
        value = tag.substr(a + 2, value_end - a - 2);
        a = value_end == std::string::npos ? tag.size() : value_end + 1;
      }
      if (attributes.count(attribute) == 0)
        dom.faults.push_back("attribute " + attribute + " in <" + tag + ">");
      // Text that is no number gives 0, which then shows as a wrong row width in expect_clean.
      if (attribute == "colspan") colspan = std::atoi(value.c_str());
    }
    // Closing tags have already left the loop, so each element counts once.
    if (name == "b") ++dom.bold;
    if (name == "i") ++dom.italic;
    if (name == "br") {
      if (cell != nullptr) *cell += "\n";
    } else if (name == "tr") {
      dom.rows.emplace_back();
      dom.widths.push_back(0);
    } else if (name == "td" || name == "th" || name == "li") {
      // A list item is a row and its only cell at once, so lists and tables share one result
      // shape. A table row starts at "tr" and gets its cells later.
      if (name == "li") {
        dom.rows.emplace_back();
        dom.widths.push_back(0);
      }
      if (dom.rows.empty()) {
        dom.faults.push_back("cell outside a row");
        continue;
      }
      dom.rows.back().emplace_back();
      dom.widths.back() += colspan;
      cell = &dom.rows.back().back();
    }
  }
  return dom;
}

// The ids that tie the event lines to the name lines: an event carries only these numbers, and the
// names below give each one its text.
constexpr std::uint32_t scripter = 0x2a, breaker = 0x2b, peer = 0x30, ref_object = 0x105,
                        img_object = 0x106, domain = 0x4000002;

// Fields are split by semicolons: code, event name, text pattern and a flag that only code 6
// carries. In code 5 "%1" stands for the event's text and "%c" for the peer's name, as `info1`
// shows. The "user" line renames the user column.
const char* const catalogue =
    "5;Login;%1 logged in<, from %c>\n"
    "6;<img src=x onerror=alert(6)>;%*;1\n"
    "7;Raw\n"
    "user;<script>U</script>\n";

// Each name tries another way out of the text: plain tags, a closing double or single quote,
// character references. The "ROOT." in front of the domain is not part of what is shown.
const std::string names = name_line(scripter, "<script>alert(1)</script>") +
                          name_line(breaker, "\"><b>bold</b><td>extra") +
                          name_line(peer, "' onmouseover='alert(5)") +
                          name_line(ref_object, "&#60;script&#62;alert(3)&#60;/script&#62;") +
                          name_line(img_object, "<img src=x onerror=alert(4)>") +
                          name_line(domain, "ROOT.<iframe src=x></iframe>");

// Gives each event a second of its own, so that the order of the rows is fixed.
std::uint32_t at(int i) { return utc(2024, 3, 5, 10, 0, i); }

// An object of 0 leaves the Object cell empty. With code 0 there is no catalogue name: the text
// before the tab becomes the event name and the rest the information.
const std::string events =
    event_line(at(1), scripter, domain, ref_object, peer, 5, "<script>alert(7)</script>") +
    event_line(at(2), breaker, domain, img_object, 0, 6, "<b>x</b>\t</td></tr><tr><td>") +
    event_line(at(3), scripter, domain, 0, 0, 7, "&#60;img src=x onerror=alert(8)&#62; &lt;b&gt;") +
    event_line(at(4), scripter, domain, 0, 0, 0, "<svg onload=alert(9)>\t<a href=x>link</a>");

// What the reader should see for each input, compared after read_dom has undone the escapes.
const std::string shown_domain = "<iframe src=x></iframe>";
const std::string shown_scripter = "<script>alert(1)</script>";
const std::string shown_breaker = "\"><b>bold</b><td>extra";
const std::string shown_ref = "<script>alert(3)</script>";
const std::string shown_img = "<img src=x onerror=alert(4)>";
const std::string shown_event6 = "<img src=x onerror=alert(6)>";
const std::string info1 = "<script>alert(7)</script> logged in, from ' onmouseover='alert(5)";
// The tab between the two arguments is expected as a line break.
const std::string info2 = "<b>x</b>\n</td></tr><tr><td>";
// Numeric references are decoded once and shown as characters, while "&lt;" stays as typed. The
// DOM must therefore hold "&amp;lt;", which unescape turns into "&lt;" in its single pass.
const std::string info3 = "<img src=x onerror=alert(8)> &lt;b&gt;";

class Browser : public ApplianceTree {
 protected:
  void SetUp() override {
    ApplianceTree::SetUp();
    chromium_ = find_on_path("chromium");
    if (chromium_.empty()) {
      // GTEST_SKIP returns from SetUp and the test body does not run, so `chromium_` is never
      // empty when load() uses it.
      GTEST_SKIP() << "chromium is not on PATH (Debian packages chromium and chromium-driver, "
                      "installed by scripts/install-deps); the HTML is not checked in a browser";
    }
    write_catalogue("en", catalogue);
  }

  // The tool's output inside a minimal page, as the browser builds it.
  Dom load(const std::string& output, const std::string& container) {
    const std::string page = root() + "/page.html";
    // The stream is a temporary that ends with this statement, so the page is flushed and closed
    // before the browser opens it. The container tag goes in without attributes, as read_dom looks
    // for it.
    std::ofstream(page, std::ios::binary)
        << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>audit</title></head>"
           "<body><"
        << container << ">" << output << "</" << container << "></body></html>";
    const std::string dump = dump_dom(chromium_, page);
    // This does not stop the test: read_dom then reports the missing container as a fault and
    // returns no rows.
    EXPECT_NE(dump, "") << "the browser gave no DOM";
    return read_dom(dump, container);
  }

  std::string chromium_;
};

// No foreign element or attribute, and every row `columns` wide.
void expect_clean(const Dom& dom, int columns) {
  // Comparing with an empty list, rather than checking empty(), makes a failure print the faults
  // themselves.
  EXPECT_EQ(dom.faults, std::vector<std::string>{});
  for (std::size_t i = 0; i < dom.widths.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(dom.widths[i], columns);
  }
}

}  // namespace

TEST_F(Browser, EventTableShowsHostileTextsAsText) {
  set_current(2024, 3, 5);
  write_day(2024, 3, 5, names + events);
  const RunResult r = run_tool({"1", "0", "", "*"});
  ASSERT_EQ(r.status, 0);
  const Dom dom = load(r.out, "table");
  expect_clean(dom, 6);
  // The heading comes first, then the events from newest to oldest, the reverse of the order in
  // the log.
  EXPECT_EQ(dom.rows,
            (std::vector<std::vector<std::string>>{
                {"Time", "Domain", "<script>U</script>", "Event", "Object", "Information"},
                {shown_time(at(4)), shown_domain, shown_scripter, "<svg onload=alert(9)>", "",
                 "<a href=x>link</a>"},
                {shown_time(at(3)), shown_domain, shown_scripter, "Raw", "", info3},
                {shown_time(at(2)), shown_domain, shown_breaker, shown_event6, shown_img, info2},
                {shown_time(at(1)), shown_domain, shown_scripter, "Login", shown_ref, info1},
            }));
  EXPECT_EQ(dom.bold, 1);  // the emphasised event name, and nothing else
  EXPECT_EQ(dom.italic, 0);
}

TEST_F(Browser, MobileListShowsHostileTextsAsText) {
  set_current(2024, 3, 5);
  write_day(2024, 3, 5, names + events);
  // The mobile form takes two more arguments, the skip "0;0" and the back text, before the
  // domains. Its expected status is 1 although it prints the full list.
  const RunResult r = run_tool({"-M", "1", "0", "", "0;0", "back", "*"});
  ASSERT_EQ(r.status, 1);
  const Dom dom = load(r.out, "ul");
  const std::string d = " - " + shown_domain + " - ";
  expect_clean(dom, 1);
  // An empty object still keeps both its separators, hence " -  - ". The row of code 6 has no
  // space between the user name and the dash; the comparison is exact, so this spacing is part of
  // what is tested.
  EXPECT_EQ(
      dom.rows,
      (std::vector<std::vector<std::string>>{
          {shown_time(at(4)) + d + shown_scripter + " - <svg onload=alert(9)> -  - <a href=x>link</a>"},
          {shown_time(at(3)) + d + shown_scripter + " - Raw -  - " + info3},
          {shown_time(at(2)) + d + shown_breaker + "- " + shown_event6 + " - " + shown_img + " - " +
           info2},
          {shown_time(at(1)) + d + shown_scripter + " - Login - " + shown_ref + " - " + info1},
      }));
  EXPECT_EQ(dom.bold, 1);
}

TEST_F(Browser, SummaryTableShowsHostileTextsAsText) {
  set_current(2024, 3, 5);
  // The events are written twice so that each count must be 2. The event with code 0 has no row in
  // the expected summary.
  write_day(2024, 3, 5, names + events + events);
  const RunResult r = run_tool({"1", "0", "sum;", "*"});
  ASSERT_EQ(r.status, 0);
  const Dom dom = load(r.out, "table");
  expect_clean(dom, 5);
  // Fatal, because front() and begin() + 1 below need at least one row.
  ASSERT_FALSE(dom.rows.empty());
  EXPECT_EQ(dom.rows.front(),
            (std::vector<std::string>{"Domain", "<script>U</script>", "Event", "Object", "Count"}));
  // The rows come in the key table's order; compare them as a set.
  std::vector<std::vector<std::string>> rows(dom.rows.begin() + 1, dom.rows.end());
  std::sort(rows.begin(), rows.end());
  std::vector<std::vector<std::string>> expected = {
      {shown_domain, shown_scripter, "Login", shown_ref, "2"},
      {shown_domain, shown_breaker, shown_event6, shown_img, "2"},
      {shown_domain, shown_scripter, "Raw", "", "2"},
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(dom.bold, 0);
}

TEST_F(Browser, ActivityTableShowsHostileNamesAsText) {
  constexpr std::uint32_t user = 0x0c000011, agent = 0x08000021, appliance = 0x08000031,
                          user_domain = 0x4000005, appliance_domain = 0x4000002;
  set_current(2014, 12, 5);
  const std::uint32_t t = utc(2014, 12, 5, 8, 0);
  // A session whose agent is its appliance, of type 0 (written as a byte:
  // a last field without bytes would be missing, which means type 1).
  std::string connect_all =
      session_record(0x83, {t + 100, user, user_domain, user_domain, appliance, appliance_domain,
                            appliance, appliance_domain, 2});
  // Takes off the record's line end so that the extra field can follow, and the next line puts it
  // back.
  connect_all.pop_back();
  connect_all += "\t" + base128(0, false) + "\n";
  // The end records name their session by number, 1 or 2, so they need not follow the time order:
  // session 1 ends at t + 3725, before session 2, begun at t + 100, is even written. The second
  // end record carries no byte count.
  write_day(2014, 12, 5,
            name_line(user, "<script>alert(10)</script>") +
                name_line(agent, "<img src=x onerror=alert(11)>") +
                name_line(appliance, "&#60;b&#62;gw&#60;/b&#62;") +
                name_line(user_domain, "ROOT.\"><b>dom</b>") +
                name_line(appliance_domain, "ROOT.' onclick='x") +
                session_record(0x83, {t, user, user_domain, user_domain, agent, user_domain,
                                      appliance, appliance_domain, 1, 2}) +
                session_record(0x85, {t + 3725, 1, 1000000}) + connect_all +
                session_record(0x85, {t + 200, 2}));
  const RunResult r = run_tool({"1", "0", "act0/31", "*"});
  ASSERT_EQ(r.status, 0) << r.out;
  const Dom dom = load(r.out, "table");
  expect_clean(dom, 8);
  // The heading, two sessions and the total. The total row has only four cells, so their colspans
  // must bring it to the eight columns checked above.
  EXPECT_EQ(dom.widths.size(), 4u);
  // With two rows the range between heading and total is empty but still valid; with fewer it
  // would not be.
  ASSERT_GE(dom.rows.size(), 2u);
  EXPECT_EQ(dom.rows.front(),
            (std::vector<std::string>{"Connected", "<script>U</script>", "Domain", "Appliance",
                                      "Agent", "Duration", "Data", "Avg."}));
  // 3725 + 100 seconds make 1:03:45, though the sessions overlap. 1000000 / 1024 gives 976 KB, cut
  // down. The rate is 1000000 / 3825 = 261.4 bytes a second, taken as 262, times 8 = 2096.
  EXPECT_EQ(dom.rows.back(), (std::vector<std::string>{"Total", "1:03:45", "976 KB", "2096 bps"}));
  // The user's id is of the annotated kind, whose notes in parentheses
  // are dropped from its name.
  std::vector<std::vector<std::string>> rows(dom.rows.begin() + 1, dom.rows.end() - 1);
  std::sort(rows.begin(), rows.end());
  // The expected rows are not sorted here, so they must be listed in sorted order. 3725 seconds
  // read 1:02:05, and 1000000 / 3725 = 268.5, taken as 269, times 8 gives 2152. Both records hold
  // the same user domain, yet the second row shows the appliance's.
  EXPECT_EQ(rows,
            (std::vector<std::vector<std::string>>{
                {shown_time(t), "<script>alert</script>", "\"><b>dom</b>", "<b>gw</b>",
                 "<img src=x onerror=alert(11)> [From Device]", "1:02:05", "976 KB", "2152 bps"},
                {shown_time(t + 100), "<script>alert</script>", "' onclick='x", "<b>gw</b>",
                 "Connect All", "0:01:40", "0 ", "0"},
            }));
  EXPECT_EQ(dom.bold, 0);
  EXPECT_EQ(dom.italic, 1);  // around "Connect All"
}

}  // namespace audit::test
