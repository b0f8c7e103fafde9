// tools/sample_appliance_world.h: who and what the sample appliance knows:
// domains, users, devices, appliances and SMS contacts with their ids and
// names as the audit logger writes them (untidied), and their renames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sample_appliance_output.h"
#include "sample_appliance_rng.h"

namespace audit::tools {

inline constexpr std::uint32_t root_domain = 0x4000001;

// Predefined ids of the appliance's own actors.
namespace actor {
inline constexpr std::uint32_t system = 0;
inline constexpr std::uint32_t local = 1;  // the event text names the local user
inline constexpr std::uint32_t licence = 2;
inline constexpr std::uint32_t admin = 8;
inline constexpr std::uint32_t qzadmin = 9;
inline constexpr std::uint32_t script = 10;  // the text starts with 0x01 and the user
inline constexpr std::uint32_t sms = 11;
inline constexpr std::uint32_t usb = 12;
inline constexpr std::uint32_t alert = 13;
inline constexpr std::uint32_t alert_rule = 20;
inline constexpr std::uint32_t report = 21;
inline constexpr std::uint32_t relay = 22;
}  // namespace actor

struct Named {
  std::uint32_t id = 0;
  std::uint32_t domain = root_domain;  // the domain it belongs to
  std::string name;                    // as written in name lines
  std::string phone;                   // contacts only
};

struct World {
  std::vector<Named> domains;  // kind 1; the root first
  std::vector<Named> users;    // kind 0, above the predefined ids
  std::vector<Named> devices;  // kind 2: the agents behind the appliances
  std::vector<Named> appliances;  // kind 2 as well
  std::vector<Named> contacts;    // kind 3: annotated names with phone numbers
};

World build_world(std::uint64_t seed, int users, int devices);

// A phone number as an SMS event carries it: several countries, some
// written with blanks, some without the "+" (home country numbers).
std::string random_phone(Rng& rng);

// Name lines for everything the world knows, in a stable order.
void write_name_block(const World& world, DayFile& out);

// Renames one thing (user, device, domain or contact) and gives its id and
// its new name; `old_name` receives the name it had.
Named& rename_something(World& world, Rng& rng, std::string& old_name);

}  // namespace audit::tools
