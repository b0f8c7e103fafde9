#include "sms/prefix_table.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace audit::sms {

namespace {

// The prefix trie. An entry below 262 is a country index; an entry of 262 or
// more continues at node (entry - 262). The names below are those node
// entries, one per node, in the order of `node_cells`.
constexpr std::uint16_t first_node = 262;

enum : std::uint16_t {
  n12 = first_node, n13, n14, n16, n17, n18, n19,
  n21, n212, n22, n23, n24, n25, n255, n26, n262, n29, n290,
  n35, n358, n37, n373, n374, n377, n38, n381, n386, n39, n3906,
  n42, n44, n441, n47,
  n50, n59, n599,
  n61, n618, n67, n672, n68, n69,
  n78, n79,
  n80, n85, n87, n88,
  n90, n96, n97, n99, n995,
  node_end
};
constexpr std::size_t node_count = node_end - first_node;
static_assert(node_count == 53);

// Indexed by the first two digits after the "+"; rows by the first digit.
constexpr std::uint16_t root[] = {
//   x0    x1    x2    x3    x4    x5    x6    x7    x8    x9
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,  // 0
    243,  243,  n12,  n13,  n14,  243,  n16,  n17,  n18,  n19,  // 1
     68,  n21,  n22,  n23,  n24,  n25,  n26,  213,    0,  n29,  // 2
     89,  161,   24,   79,  218,  n35,  102,  n37,  n38,  n39,  // 3
    188,  225,  n42,   17,  n44,   62,  224,  n47,  183,   85,  // 4
    n50,  180,  149,   56,   10,   33,   47,   51,  253,  n59,  // 5
    139,  n61,  105,  181,  163,  206,  231,  n67,  n68,  n69,  // 6
    189,  189,  189,  189,  189,  189,  120,  120,  n78,  n79,  // 7
    n80,  117,  215,    0,  254,  n85,   48,  n87,  n88,    0,  // 8
    n90,  104,  174,    2,  219,   39,  n96,  n97,  109,  n99,  // 9
};
static_assert(std::size(root) == 100);

// One node per line, after the digits that lead to it. Header 0: a digit
// table, the entries for the digits 0 to 9 follow. Header n: a keyed list
// reading n digits as one number, (key, entry) pairs follow, and the pair
// with key 0 carries the entry for any other value.
constexpr std::uint16_t node_cells[] = {
    2, 42, 19, 46, 22, 64, 8, 68, 9, 84, 35, 0, 243,                  // +12
    2, 40, 244, 45, 44, 0, 243,                                        // +13
    2, 41, 27, 73, 91, 0, 243,                                         // +14
    2, 49, 241, 64, 154, 70, 171, 71, 93, 84, 5, 0, 243,               // +16
    2, 21, 208, 58, 195, 67, 64, 84, 196, 87, 185, 0, 243,             // +17
    2, 9, 65, 29, 65, 49, 65, 68, 236, 69, 194, 76, 115, 0, 243,       // +18
    2, 39, 185, 0, 243,                                                // +19
    0, 0, 217, n212, 4, 0, 0, 238, 0, 131, 0,                          // +21
    4, 5288, 256, 5289, 256, 0, 155,                                   // +212
    0, 83, 201, 146, 141, 96, 60, 38, 165, 232, 26,                    // +22
    0, 147, 130, 205, 86, 166, 46, 45, 42, 43, 227,                    // +23
    0, 70, 82, 187, 61, 7, 97, 34, 13, 203, 220,                       // +24
    0, 190, 73, 212, 63, 121, n255, 245, 40, 156, 259,                 // +25
    2, 24, 259, 0, 230,                                                // +255
    0, 258, 137, n262, 260, 158, 138, 129, 32, 223, 52,                // +26
    3, 269, 148, 639, 148, 0, 191,                                     // +262
    0, n290, 71, 0, 0, 0, 199, 0, 12, 75, 90,                          // +29
    1, 8, 237, 0, 193,                                                 // +290
    0, 87, 184, 134, 111, 103, 3, 142, 58, n358, 37,                   // +35
    2, 18, 261, 0, 78,                                                 // +358
    0, 133, 127, 72, n373, n374, 23, 6, n377, 199, 252,                // +37
    1, 2, 235, 5, 235, 0, 150,                                         // +373
    2, 47, 157, 97, 157, 0, 11,                                        // +374
    2, 44, 123, 45, 123, 0, 151,                                       // +377
    0, 246, n381, 153, 0, 0, 55, n386, 31, 0, 136,                     // +38
    2, 28, 123, 29, 123, 38, 123, 39, 123, 0, 202,                     // +381
    2, 43, 123, 49, 123, 0, 210,                                       // +386
    2, 6, n3906, 0, 114,                                               // +39
    3, 698, 252, 0, 114,                                               // +3906
    0, 59, 209, 0, 132, 0, 0, 0, 0, 0, 0,                              // +42
    1, 1, n441, 0, 248,                                                // +44
    3, 481, 95, 534, 118, 624, 112, 0, 248,                            // +441
    2, 79, 222, 0, 172,                                                // +47
    0, 74, 25, 94, 69, 100, 164, 54, 177, 197, 99,                     // +50
    0, 92, 29, 98, 67, 80, 179, 145, 221, 249, n599,                   // +59
    1, 4, 192, 5, 208, 7, 30, 9, 57, 0, 207,                           // +599
    1, 8, n618, 0, 14,                                                 // +61
    4, 9162, 50, 9164, 49, 0, 14,                                      // +618
    0, 66, 93, n672, 36, 159, 178, 234, 211, 251, 77,                  // +67
    1, 1, 15, 3, 168, 0, 16,                                           // +672
    0, 175, 255, 53, 167, 5, 198, 122, 162, 242, 81,                   // +68
    0, 233, 76, 144, 0, 0, 0, 0, 0, 0, 0,                              // +69
    2, 40, 1, 0, 189,                                                  // +78
    2, 40, 1, 0, 189,                                                  // +79
    0, 107, 0, 0, 0, 0, 0, 0, 0, 204, 0,                               // +80
    0, 169, 0, 101, 135, 0, 41, 126, 0, 0, 0,                          // +85
    0, 106, 0, 0, 0, 0, 143, 143, 143, 0, 0,                           // +87
    0, 21, 88, 108, 108, 0, 0, 228, 0, 0, 0,                           // +88
    3, 392, 170, 0, 239,                                               // +90
    0, 140, 128, 119, 226, 110, 124, 200, 257, 173, 0,                 // +96
    0, 176, 247, 113, 20, 186, 28, 152, 160, 0, 0,                     // +97
    0, 0, 0, 229, 240, 18, n995, 125, 0, 250, 0,                       // +99
    2, 34, 216, 44, 1, 0, 84,                                          // +995
};

// The node references, found by walking the nodes in order; a node that
// does not parse leaves `well_formed` off and the static_assert below fails.
struct NodeIndex {
  std::array<std::uint16_t, node_count> start{};
  std::size_t nodes = 0;
  std::size_t cells = 0;
  bool well_formed = true;
};

constexpr bool is_entry(unsigned entry) { return entry < node_end; }

constexpr unsigned power_of_ten(unsigned width) {
  unsigned value = 1;
  for (unsigned i = 0; i < width; ++i) value *= 10;
  return value;
}

constexpr NodeIndex index_nodes() {
  NodeIndex index;
  // Each node must be reached exactly once, and only from an earlier place
  // in the trie, so that no lookup can loop.
  std::array<int, node_count> references{};
  for (std::uint16_t entry : root) {
    if (entry >= first_node) ++references[entry - first_node];
  }
  const std::size_t size = std::size(node_cells);
  std::size_t at = 0;
  while (at < size && index.nodes < node_count) {
    const std::size_t number = index.nodes;
    index.start[number] = static_cast<std::uint16_t>(at);
    const unsigned width = node_cells[at];
    std::size_t end;
    if (width == 0) {
      end = at + 11;
      if (end > size) return NodeIndex{{}, 0, 0, false};
      for (std::size_t i = at + 1; i < end; ++i) {
        const unsigned entry = node_cells[i];
        if (!is_entry(entry)) index.well_formed = false;
        if (entry >= first_node) {
          if (entry - first_node <= number) index.well_formed = false;
          ++references[entry - first_node];
        }
      }
    } else {
      if (width > 4) return NodeIndex{{}, 0, 0, false};
      std::size_t i = at + 1;
      for (; i + 1 < size && node_cells[i] != 0; i += 2) {
        if (node_cells[i] >= power_of_ten(width)) index.well_formed = false;
      }
      if (i + 1 >= size) return NodeIndex{{}, 0, 0, false};
      end = i + 2;
      for (std::size_t k = at + 2; k < end; k += 2) {
        const unsigned entry = node_cells[k];
        if (!is_entry(entry)) index.well_formed = false;
        if (entry >= first_node) {
          if (entry - first_node <= number) index.well_formed = false;
          ++references[entry - first_node];
        }
      }
    }
    at = end;
    ++index.nodes;
  }
  index.cells = at;
  for (int count : references) {
    if (count != 1) index.well_formed = false;
  }
  return index;
}

constexpr NodeIndex node_index = index_nodes();
static_assert(node_index.well_formed);
static_assert(node_index.nodes == 53);
static_assert(node_index.cells == std::size(node_cells));

// A group of `width` digits as one number; blanks between digits are passed
// over. A group cut short reads as 0 and leaves `p` on the offending
// character, so every later group reads 0 as well.
unsigned read_group(const char*& p, unsigned width) {
  unsigned value = 0;
  for (unsigned i = 0; i < width; ++i) {
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    ++p;
  }
  return value;
}

// Walks the trie from the digits behind the "+".
unsigned country_of_digits(const char* p) {
  unsigned entry = root[read_group(p, 2)];
  while (entry >= first_node) {
    const std::uint16_t* node = node_cells + node_index.start[entry - first_node];
    const unsigned width = node[0];
    if (width == 0) {
      entry = node[1 + read_group(p, 1)];
      continue;
    }
    const unsigned value = read_group(p, width);
    const std::uint16_t* pair = node + 1;
    while (pair[0] != 0 && pair[0] != value) pair += 2;
    entry = pair[1];
  }
  return entry;
}

// Settled once per request, before any reader or row renderer asks: the
// render threads call country_of at the same time and only read it.
unsigned home_country = 0;

}  // namespace

void set_home_prefix(const char* prefix) {
  // A home prefix written without "+" leaves numbers without one at 0.
  if (prefix != nullptr && prefix[0] == '!') ++prefix;
  home_country = prefix != nullptr && prefix[0] == '+' ? country_of_digits(prefix + 1) : 0;
}

unsigned country_of(const char* number) {
  return number[0] == '+' ? country_of_digits(number + 1) : home_country;
}

}  // namespace audit::sms
