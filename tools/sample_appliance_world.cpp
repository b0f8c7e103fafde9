/*
 * Builds the invented population of a sample appliance from fixed word tables and one seeded
 * generator, writes it as lines of id and name, and later renames single entries. build_world
 * fills its lists in a fixed order from one Rng, so a draw added, dropped or moved changes what is
 * drawn after it. Renames change the world in place, so a name block written afterwards carries
 * the new names. rename_something works back from ids to table positions and entry numbers, so the
 * id bases in build_world and its arithmetic must change together.
 */
#include "sample_appliance_world.h"

#include <array>
#include <string_view>

namespace audit::tools {

namespace {

// Letters outside ASCII are spelled as UTF-8 bytes. A hex escape takes in every hex digit after
// it, which works here because r and s are not hex digits; before a letter from a to f the literal
// would need splitting.
constexpr std::array<std::string_view, 24> first_names = {
    "anna", "bo", "carl", "dorte", "erik", "frida", "gustav", "hanne",
    "ib", "jonas", "karen", "lars", "mette", "niels", "ole", "pia",
    "rasmus", "s\xc3\xb8ren", "tove", "ulla", "vagn", "wilma", "yrsa", "\xc3\x85sa"};
constexpr std::array<std::string_view, 16> last_names = {
    "berg", "holm", "lind", "dahl", "krogh", "lund", "moeller", "nygaard",
    "olsen", "petersen", "quist", "ravn", "skov", "thomsen", "vester", "winther"};

// Domain names are written with their full path from the root.
constexpr std::array<std::string_view, 12> domain_names = {
    "ROOT", "ROOT.Sales", "ROOT.Sales.EU", "ROOT.Sales.US",
    "ROOT.Support", "ROOT.Engineering", "ROOT.Engineering.Lab", "ROOT.Finance",
    "ROOT.Nordic.DK", "ROOT.Nordic.SE", "ROOT.Caribbean", "ROOT.Channel Islands"};

constexpr std::array<std::string_view, 7> groups = {"SALES", "HQ", "LAB", "SUPPORT",
                                                    "FINANCE", "DK-CPH", "SE-STO"};
constexpr std::array<std::string_view, 10> labels = {
    "Front desk", "Reception", "Anna's laptop", "Meeting room 2", "Build server",
    "Warehouse", "Kiosk", "CEO", "Night shift", "Spare"};
constexpr std::array<std::string_view, 6> notes = {"sales", "support", "on call",
                                                   "DK", "SE", "night"};

// Draws group and label first, even for forms that leave them out, so each device uses two draws
// whatever its number. Every form contains n, which keeps the built names distinct.
std::string device_name(std::uint32_t n, Rng& rng) {
  const std::string group(groups[rng.below(groups.size())]);
  const std::string label(labels[rng.below(labels.size())]);
  const std::string number = std::to_string(n);
  // The logger writes the names as the agents report them: group, backslash,
  // host and a label, in all the variants the field shows.
  switch (n % 8) {
    case 0: return group + "\\PC" + number + " (" + label + ")";
    case 1: return group + "\\PC" + number;
    case 2: return "PC" + number + " (local)";
    case 3: return group + "\\PC" + number + " ()";
    case 4: return group + "\\RIG-" + number + " (" + label + " (old))";
    case 5: return "(Kiosk " + number + ")";
    case 6: return group + "\\SRV-" + number + " (" + label + ") ";
    default: return group + "\\LAPTOP-" + number + " (" + label + ")";
  }
}

std::string user_name(std::uint32_t n) {
  std::string name(first_names[n % first_names.size()]);
  name += '.';
  // Adding n / 24 shifts the last name each time the first names start over: 0 gives anna.berg, 24
  // gives (168 + 1) % 16 = 9, anna.petersen. Without it the step would be 168 % 16 = 8, leaving
  // two last names for each first name.
  name += last_names[(n * 7 + n / first_names.size()) % last_names.size()];
  // The 24 * 16 = 384 pairs are used up here, so the number keeps later names apart.
  if (n >= first_names.size() * last_names.size()) name += std::to_string(n);
  if (n % 13 == 5) name += ' ';  // typed with a trailing blank
  return name;
}

std::string contact_name(std::uint32_t n) {
  std::string first(first_names[(n * 5) % first_names.size()]);
  std::string last(last_names[(n * 3) % last_names.size()]);
  // The one name starting with a two-byte letter is already a capital; its first byte falls
  // outside a to z and stays, which keeps the UTF-8 whole.
  first[0] = static_cast<char>(first[0] >= 'a' && first[0] <= 'z' ? first[0] - 32 : first[0]);
  // No test here, so every entry in last_names must start with a lower-case ASCII letter.
  last[0] = static_cast<char>(last[0] - 32);
  std::string name = first + " " + last;
  const std::string note(notes[n % notes.size()]);
  switch (n % 5) {
    case 0: return name + " (" + note + ")";
    case 1: return name + " (" + note + ") (DK)";
    case 2: return name;
    case 3: return name + " (" + note;  // the note was never closed
    default: return name + " (" + note + ") ";
  }
}

void add_digits(std::string& s, Rng& rng, int n) {
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + rng.below(10)));
}

// The root becomes "#4000001", a tab and "ROOT". Nothing is escaped, so a tab or line break in a
// name would go straight into the output.
void write_names(const std::vector<Named>& list, DayFile& out, Line& line) {
  for (const Named& n : list) {
    line.clear();
    line.put('#').hex(n.id).put('\t').put(n.name).put('\n');
    out.write(line.view());
  }
}

}  // namespace

std::string random_phone(Rng& rng) {
  std::string s;
  // Three chances in twelve go to the compact +45 form, one to each of cases 3 to 9, and two to
  // the default.
  switch (rng.below(12)) {
    case 0: case 1: case 2:
      s = "+45";
      add_digits(s, rng, 8);
      break;
    case 3:
      s = "+45 ";
      add_digits(s, rng, 2);
      s += ' ';
      add_digits(s, rng, 2);
      s += ' ';
      add_digits(s, rng, 2);
      s += ' ';
      add_digits(s, rng, 2);
      break;
    case 4:
      s = "+4670";
      add_digits(s, rng, 7);
      break;
    case 5:
      s = "+1 242 ";
      add_digits(s, rng, 7);
      break;
    case 6:
      s = "+44 1481 ";
      add_digits(s, rng, 6);
      break;
    case 7:
      s = "+447700";
      add_digits(s, rng, 6);
      break;
    case 8:
      s = "+4915";
      add_digits(s, rng, 9);
      break;
    case 9:
      s = rng.chance(50) ? "+39 06 698" : "+7 495 ";
      add_digits(s, rng, 7);
      break;
    default:  // national numbers, written without the country prefix
      s = std::to_string(rng.between(2, 9));
      add_digits(s, rng, 7);
      break;
  }
  return s;
}

World build_world(std::uint64_t seed, int users, int devices) {
  Rng rng(derive_seed(seed, 0x57081D));
  World w;
  for (std::size_t i = 0; i < domain_names.size(); ++i) {
    w.domains.push_back({root_domain + static_cast<std::uint32_t>(i), root_domain,
                         std::string(domain_names[i]), {}});
  }
  // Picks index 1 to 11, so no user, device or contact is placed directly in the root.
  auto any_domain = [&]() { return w.domains[1 + rng.below(w.domains.size() - 1)].id; };
  for (int i = 0; i < users; ++i) {
    w.users.push_back({0x100u + static_cast<std::uint32_t>(i), any_domain(),
                       user_name(static_cast<std::uint32_t>(i)), {}});
  }
  for (int i = 0; i < devices; ++i) {
    const auto n = static_cast<std::uint32_t>(i) + 1;
    // A braced list is evaluated left to right, so the domain is drawn before the name's group and
    // label.
    w.devices.push_back({0x8000000u + n, any_domain(), device_name(n, rng), {}});
  }
  const std::array<std::string_view, 4> gateways = {
      "DC\\GW-CPH (Copenhagen gateway)", "DC\\GW-STO (Stockholm gateway)",
      "DC\\GW-NAS (Nassau)", "DC\\GW-LAB"};
  for (std::size_t i = 0; i < gateways.size(); ++i) {
    // Gateways 1 to 3 take domains 9 to 11, the last three in the table; inserting or reordering
    // domain names moves them.
    const std::uint32_t domain = i == 0 ? root_domain : w.domains[8 + i].id;
    // Device ids reach 0x8100000 at 1,048,576 devices; more than that would run into these ids.
    w.appliances.push_back({0x8100001u + static_cast<std::uint32_t>(i), domain,
                            std::string(gateways[i]), {}});
  }
  const int contacts = users / 2 + 6;
  for (int i = 0; i < contacts; ++i) {
    const auto n = static_cast<std::uint32_t>(i);
    w.contacts.push_back({0xC000001u + n, any_domain(), contact_name(n), random_phone(rng)});
  }
  return w;
}

void write_name_block(const World& world, DayFile& out) {
  Line line;
  write_names(world.domains, out, line);
  write_names(world.users, out, line);
  write_names(world.appliances, out, line);
  write_names(world.devices, out, line);
  write_names(world.contacts, out, line);
}

// Needs at least one user and one device, since either list may be picked. The reference points
// into the world's own vector and lasts only until that vector grows.
Named& rename_something(World& world, Rng& rng, std::string& old_name) {
  Named* n = nullptr;
  std::string name;
  switch (rng.below(4)) {
    case 0:
      n = &world.users[rng.below(world.users.size())];
      name = std::string(first_names[rng.below(first_names.size())]) + "." +
             std::string(last_names[rng.below(last_names.size())]) +
             std::to_string(n->id & 0xFF);
      break;
    case 1:
      n = &world.devices[rng.below(world.devices.size())];
      name = std::string(groups[rng.below(groups.size())]) + "\\PC" +
             std::to_string(n->id & 0xFFFF) + " (" +
             std::string(labels[rng.below(labels.size())]) + ")";
      break;
    case 2:
      // Skips the root. The new name starts from the table, not the current name, so repeated
      // renames replace the number instead of piling up.
      n = &world.domains[1 + rng.below(world.domains.size() - 1)];
      name = std::string(domain_names[n->id - root_domain]) + " " +
             std::to_string(rng.between(2, 9));
      break;
    default:
      n = &world.contacts[rng.below(world.contacts.size())];
      // Contact ids start at 0xC000001, so the low bits are the build number plus one: the first
      // contact, Anna Berg (sales), becomes Frida Dahl (support) (DK) (moved).
      name = contact_name(n->id & 0xFFFF) + " (moved)";
      break;
  }
  // Must come before the assignment below, which overwrites the old name.
  old_name = n->name;
  n->name = name;
  return *n;
}

}  // namespace audit::tools
