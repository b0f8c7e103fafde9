#include "sms/prefix_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace audit::sms {
namespace {

struct Case {
  const char* number;
  unsigned country;
};

void expect_countries(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->number);
    EXPECT_EQ(country_of(c->number), c->country);
  }
}

class PrefixTable : public ::testing::Test {
 protected:
  void SetUp() override { set_home_prefix("+45"); }
  void TearDown() override { set_home_prefix(nullptr); }
};

TEST_F(PrefixTable, ClassifiesTheListedNumbers) {
  const Case cases[] = {
      {"+4512345678", 62},
      {"12345678", 62},  // home prefix "+45"
      {"+1 242 5551234", 19},
      {"+1242", 19},
      {"+1", 0},  // the root group is cut short and reads 0
      {"+12", 243},
      {"+2125288", 256},
      {"+2125123", 155},
      {"+39 06 698", 252},
      {"+3906123", 114},
      {"+39 333", 114},
      {"+7940", 1},
      {"+7 495", 189},
      {"+44 1481", 95},
      {"+4420", 248},
      {"+290 8", 237},
      {"+2901", 193},
      {"+0", 0},
      {"+2", 0},
      {"+", 0},
  };
  expect_countries(std::begin(cases), std::end(cases));
}

TEST_F(PrefixTable, NonDigitCutsTheGroupAndEveryLaterOne) {
  const Case cases[] = {
      {"+(44)1481", 0},    // root group
      {"+44-1481", 248},   // +44 reads 0: its entry for any other value
      {"+441-481", 248},   // +441 reads 0
      {"+29-08", 193},     // +29 reads digit 0, then +290 still stands on "-"
      {"+2908", 237},      // the same digits without the "-"
      {"+39(06)698", 114},
      {"+3906 69x8", 114},  // cut inside the group of three
      {"+1\t242", 0},      // only the blank 0x20 is passed over
      {"+  4 5", 62},      // blanks before and inside the root group
      {"+2 1 2 5 2 8 9", 256},
  };
  expect_countries(std::begin(cases), std::end(cases));
}

// One number or more through every node below the root, so that a slip in
// a node's keys or entries shows.
TEST_F(PrefixTable, ReachesEveryNodeBelowTheRoot) {
  const Case cases[] = {
      {"+1242", 19},     {"+1246", 22},     {"+1264", 8},      {"+1268", 9},
      {"+1284", 35},     {"+1340", 244},    {"+1345", 44},     {"+1441", 27},
      {"+1473", 91},     {"+1649", 241},    {"+1664", 154},    {"+1670", 171},
      {"+1671", 93},     {"+1684", 5},      {"+1721", 208},    {"+1758", 195},
      {"+1767", 64},     {"+1784", 196},    {"+1787", 185},    {"+1809", 65},
      {"+1829", 65},     {"+1849", 65},     {"+1868", 236},    {"+1869", 194},
      {"+1876", 115},    {"+1939", 185},    {"+1800", 243},    {"+211", 217},
      {"+213", 4},       {"+216", 238},     {"+218", 131},     {"+219", 0},
      {"+2125289", 256}, {"+229", 26},      {"+234", 166},     {"+248", 203},
      {"+251", 73},      {"+25524", 259},   {"+2551", 230},    {"+259", 259},
      {"+262269", 148},  {"+262639", 148},  {"+262100", 191},  {"+269", 52},
      {"+291", 71},      {"+297", 12},      {"+299", 90},      {"+35818", 261},
      {"+3581", 78},     {"+359", 37},      {"+3732", 235},    {"+3735", 235},
      {"+3731", 150},    {"+37447", 157},   {"+37497", 157},   {"+3741", 11},
      {"+37744", 123},   {"+37745", 123},   {"+3771", 151},    {"+378", 199},
      {"+379", 252},     {"+38128", 123},   {"+38129", 123},   {"+38138", 123},
      {"+38139", 123},   {"+3811", 202},    {"+38643", 123},   {"+38649", 123},
      {"+3861", 210},    {"+387", 31},      {"+389", 136},     {"+421", 209},
      {"+423", 132},     {"+441534", 118},  {"+441624", 112},  {"+441100", 248},
      {"+4779", 222},    {"+4711", 172},    {"+509", 99},      {"+595", 179},
      {"+5994", 192},    {"+5995", 208},    {"+5997", 30},     {"+5999", 57},
      {"+5991", 207},    {"+6189162", 50},  {"+6189164", 49},  {"+6181", 14},
      {"+6121", 14},     {"+6721", 15},     {"+6723", 168},    {"+6722", 16},
      {"+679", 77},      {"+689", 81},      {"+692", 144},     {"+7840", 1},
      {"+808", 204},     {"+856", 126},     {"+877", 143},     {"+886", 228},
      {"+90392", 170},   {"+90212", 239},   {"+968", 173},     {"+977", 160},
      {"+99534", 216},   {"+99544", 1},     {"+9951", 84},     {"+998", 250},
  };
  expect_countries(std::begin(cases), std::end(cases));
}

// Every cell of the root table. A country cell is final whatever follows;
// a node cell is checked with the number cut right behind the two digits,
// which takes a keyed list's entry for any other value (a digit table's
// entry for 0), and with digits that are none of the node's keys.
TEST_F(PrefixTable, SweepsTheRootTable) {
  constexpr int node = -1;
  const int root[10][10] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {243, 243, node, node, node, 243, node, node, node, node},
      {68, node, node, node, node, node, node, 213, 0, node},
      {89, 161, 24, 79, 218, node, 102, node, node, node},
      {188, 225, node, 17, node, 62, 224, node, 183, 85},
      {node, 180, 149, 56, 10, 33, 47, 51, 253, node},
      {139, node, 105, 181, 163, 206, 231, node, node, node},
      {189, 189, 189, 189, 189, 189, 120, 120, node, node},
      {node, 117, 215, 0, 254, node, 48, node, node, 0},
      {node, 104, 174, 2, 219, 39, node, node, 109, node},
  };
  // prefix -> {cut behind the root digits, followed by "9999"}
  const std::map<int, std::pair<unsigned, unsigned>> at_node = {
      {12, {243, 243}}, {13, {243, 243}}, {14, {243, 243}}, {16, {243, 243}},
      {17, {243, 243}}, {18, {243, 243}}, {19, {243, 243}}, {21, {0, 0}},
      {22, {83, 26}},   {23, {147, 227}}, {24, {70, 220}},  {25, {190, 259}},
      {26, {258, 52}},  {29, {193, 90}},  {35, {87, 37}},   {37, {133, 252}},
      {38, {246, 136}}, {39, {114, 114}}, {42, {59, 0}},    {44, {248, 248}},
      {47, {172, 172}}, {50, {74, 99}},   {59, {92, 57}},   {61, {14, 14}},
      {67, {66, 77}},   {68, {175, 81}},  {69, {233, 0}},   {78, {189, 189}},
      {79, {189, 189}}, {80, {107, 0}},   {85, {169, 0}},   {87, {106, 0}},
      {88, {21, 0}},    {90, {239, 239}}, {96, {140, 0}},   {97, {176, 0}},
      {99, {0, 0}},
  };
  EXPECT_EQ(at_node.size(), 37u);
  for (int prefix = 0; prefix < 100; ++prefix) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "+%02d", prefix);
    const std::string cut = digits;
    const std::string longer = cut + "9999";
    SCOPED_TRACE(cut);
    const int cell = root[prefix / 10][prefix % 10];
    const auto node_cell = at_node.find(prefix);
    if (cell == node) {
      ASSERT_NE(node_cell, at_node.end());
      EXPECT_EQ(country_of(cut.c_str()), node_cell->second.first);
      EXPECT_EQ(country_of(longer.c_str()), node_cell->second.second);
    } else {
      EXPECT_EQ(node_cell, at_node.end());
      EXPECT_EQ(country_of(cut.c_str()), static_cast<unsigned>(cell));
      EXPECT_EQ(country_of(longer.c_str()), static_cast<unsigned>(cell));
      EXPECT_EQ(country_of((cut + " 1 2").c_str()), static_cast<unsigned>(cell));
    }
  }
}

TEST_F(PrefixTable, HomeCountryComesFromThePendingPrefix) {
  struct HomeCase {
    const char* prefix;  // null: no pending prefix
    const char* number;
    unsigned country;
  };
  const HomeCase cases[] = {
      {"+45", "12345678", 62},
      {"!+46", "12345678", 224},  // the "!" is dropped
      {"+46", "", 224},
      {"45", "12345678", 0},      // a prefix without "+" gives no country
      {"!45", "12345678", 0},
      {"!", "12345678", 0},
      {"+1 242", "5551234", 19},
      {nullptr, "12345678", 0},
      {"+45", "(0)12", 62},       // anything without a leading "+"
  };
  for (const HomeCase& c : cases) {
    SCOPED_TRACE(std::string(c.prefix != nullptr ? c.prefix : "(none)") + " " + c.number);
    set_home_prefix(c.prefix);
    EXPECT_EQ(country_of(c.number), c.country);
  }
}

TEST_F(PrefixTable, HomeCountryIsCachedUntilTheNextPrefix) {
  std::string prefix = "+46";
  set_home_prefix(prefix.c_str());
  prefix = "+1";  // the pending text is a copy
  EXPECT_EQ(country_of("+4512"), 62u);  // numbers with "+" leave the pending prefix alone
  EXPECT_EQ(country_of("777"), 224u);
  EXPECT_EQ(country_of("+12"), 243u);
  EXPECT_EQ(country_of("888"), 224u);
  set_home_prefix("+44 1481");
  EXPECT_EQ(country_of("999"), 95u);
  set_home_prefix(nullptr);
  EXPECT_EQ(country_of("999"), 0u);
}

// The row renderers classify numbers on several threads at once, the first
// home number of a request among them: every thread must see the country
// one thread alone sees.
TEST_F(PrefixTable, ThreadsClassifyAsOneThreadDoes) {
  const char* const numbers[] = {"12345678", "+4512", "777", "+1 242 5551234", "", "+7940"};
  for (const char* prefix : {"+46", "!+44 1481", "45"}) {
    SCOPED_TRACE(prefix);
    set_home_prefix(prefix);
    std::vector<std::vector<unsigned>> seen(4);
    std::vector<std::thread> threads;
    for (std::vector<unsigned>& countries : seen) {
      threads.emplace_back([&countries, &numbers] {
        for (int round = 0; round < 200; ++round) {
          for (const char* number : numbers) countries.push_back(country_of(number));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    std::vector<unsigned> alone;
    for (int round = 0; round < 200; ++round) {
      for (const char* number : numbers) alone.push_back(country_of(number));
    }
    for (const std::vector<unsigned>& countries : seen) EXPECT_EQ(countries, alone);
  }
}

}  // namespace
}  // namespace audit::sms
