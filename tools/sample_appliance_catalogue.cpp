/*
 * Builds the text of an event catalogue: a header, optional local headings, the built-in codes and
 * then as many numbered extra codes as are needed to reach a requested count. The built-in lines
 * are copied as they stand and their codes gathered in a set, which both gives the starting count
 * and keeps an extra code from repeating a built-in one. The result depends on the two arguments
 * alone.
 */
#include "sample_appliance_catalogue.h"

#include <array>
#include <cstdlib>
#include <set>

namespace audit::tools {

namespace {

// The built-in codes, one catalogue line each (without the line end). The
// templates are those the appliance's own pages rely on: parameters, all
// parameters, percent signs, peer, domain, role and time insertions, the
// optional peer and domain sections, empty and literal templates.
constexpr std::array builtin_lines = {
    "0;Message",
    "1;Logged in;Logged in<, from %c>",
    "2;Logged out;Logged out<, from %c>",
    "3;Login failed;Login failed for %1<, from %c>;1",
    "4;Password changed;",
    "5;Configuration saved;Configuration saved",
    "6;Setting changed;%1 changed from %2 to %3",
    "7;Role changed;Role set to %r<, by %c>",
    "8;User created;User %1 created{ in %d}",
    "9;System notice;%*",
    "10;Licence checked;Licence valid until %t",
    "11;Device added;Device added{ to %d}",
    "12;Device removed",
    "13;Device renamed;Renamed from %1 to %2",
    "14;Inventory;%1 CPU, %2 RAM, %3 disk, %4 %5, agent %6, %7, %8, %9",
    "15;Disk usage;Disk usage at %1%%;1",
    "16;Quota reached;Quota 100%% used",
    "17;Failover;Primary -> standby",
    "20;Remote control started;Remote control of %c started",
    "21;Remote control ended;Remote control of %c ended after %1 s",
    "30;SMS sent;SMS to %1: %2",
    "31;SMS failed;SMS to %1 failed (%2);1",
    "32;Alert SMS;Alert SMS to %1<, about %c>",
    "40;Alert raised;%1 on %c;1",
    "41;Alert cleared;%1 cleared<, device %c>",
    "42;Report sent;Report %1 sent to %2",
    "45;Relay linked;Relay %1 linked<, to %c>",
    "50;Domain settings changed;%1 changed{ in %d}",
    "51;Web login;Logged in from %1",
    "52;Web logout;Logged out",
    "53;USB device;USB device %1 attached<, on %c>",
    "60;Licence installed;Licence %1 installed, %2 seats",
    "75;Internal;reserved",
    "100;Script run;Script %1 finished with status %2",
    "101;Schedule;Next run at %t{ for %d}",
    "800;File uploaded;%1 uploaded to %c",
    "801;File downloaded;%1 downloaded from %c",
    "802;File deleted;;0",
    "1200;Update installed;Update %1 installed<, on %c>",
};

// Codes 70 to 89 do not count as stored. Code 75 from the table is still written out, but adds
// nothing to the count, and no extra code is made in this range.
bool is_hidden(int code) { return code >= 70 && code <= 89; }

}  // namespace

std::string catalogue_text(bool customised, int codes) {
  std::string text;
  text +=
      "# Event texts of the audit viewer, English.\n"
      "# key;name;template;emphasis\n"
      "#   key: an event code, or one of the column labels count, domain, event,\n"
      "#   info, mobile, object, smscnt, time, user.\n"
      "\n";
  // The two catalogues differ in these headings alone; the codes that follow are the same for
  // equal codes arguments.
  if (customised) {
    text +=
        "# Local headings.\n"
        "time;When\n"
        "object;Target\n"
        "\n";
  }
  std::set<int> used;
  for (const char* line : builtin_lines) {
    // atoi stops at the semicolon, so "15;Disk usage;..." gives 15. Each built-in line must
    // therefore begin with its code.
    const int code = std::atoi(line);
    if (!is_hidden(code)) used.insert(code);
    text += line;
    // Copies edited elsewhere carry Windows line ends and stray blanks; the
    // loader trims both.
    if (code == code::quota_reached) {
      text += "\r\n";
    } else if (code == code::config_saved) {
      text += "  \n";
    } else {
      text += '\n';
    }
    // The comment goes behind the last built-in line, so moving code 1200 up in the table would
    // put it among the built-in codes.
    if (code == code::update_installed) text += "\n# Site extensions.\n";
  }
  // The table has 39 lines and one hidden code, so counting starts at 38 and a request of 38 or
  // less adds none.
  int extra = static_cast<int>(used.size());
  // Free codes are taken from below: a request for 40 adds 18 and 19, the first two that the table
  // leaves open. Extra codes stay below 2000.
  for (int c = 1; c < 2000 && extra < codes; ++c) {
    if (is_hidden(c) || used.count(c) != 0) continue;
    text += std::to_string(c);
    // Codes from 800 to 999 get the wording of file events with an optional peer section, as the
    // built-in file codes lie there too.
    if (c >= 800 && c <= 999) {
      text += ";File event " + std::to_string(c) + ";%1 handled<, by %c>\n";
    } else {
      text += ";Custom event " + std::to_string(c) + ";Event " + std::to_string(c) + ": %1\n";
    }
    ++extra;
  }
  return text;
}

}  // namespace audit::tools
