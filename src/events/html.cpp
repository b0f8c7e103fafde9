/*
 * Writes text into the output buffer as HTML, either as table cells or as dash-separated pieces of
 * a mobile item. The cell writers put their fixed markup out directly and send the variable text
 * through write_escaped. The overloads without a mobile argument take the form from the run
 * settings.
 */
#include "events/html.h"

#include <cstdarg>
#include <cstring>

#include "base/run_settings.h"

namespace audit::events {

namespace {

// Bytes that write_escaped cannot pass on as they are; the rest go in runs.
constexpr auto escape_classes = [] {
  struct Classes {
    bool special[256] = {};
  } classes;
  // NUL is marked too, so the scan for ordinary bytes needs no separate end test.
  for (const unsigned char c : {'\0', '&', '\n', '"', '<', '>'}) classes.special[c] = true;
  return classes;
}();

}  // namespace

// The text must be non-null and NUL-terminated. For "a<b" the buffer receives "a", "&lt;" and "b".
void write_escaped(const char* text) {
  OutputBuffer& b = output_buffer;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (;;) {
    const unsigned char* run = p;
    while (!escape_classes.special[*p]) ++p;
    if (p != run) b.put(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
    switch (*p) {
      case '\0':
        return;
      case '&':
        // "&#" and a decimal digit starts a character reference the page
        // may use on purpose; it passes as ordinary bytes.
        if (p[1] == '#' && p[2] >= '0' && p[2] <= '9') {
          b.put('&');
        } else {
          b.put("&amp;");
        }
        break;
      case '\n': b.put("<br>"); break;
      case '"': b.put("&quot;"); break;
      case '<': b.put("&lt;"); break;
      default: b.put("&gt;"); break;
    }
    ++p;
  }
}

void write_header_cell(const char* open, const char* label, const char* close) {
  OutputBuffer& b = output_buffer;
  b.put(open);
  write_escaped(label);
  b.put(close);
}

void write_cell(const char* text) { write_cell(text, base::run_settings.mobile != 0); }

void write_cell(const char* text, bool mobile) {
  OutputBuffer& b = output_buffer;
  b.put(mobile ? std::string_view(" - ") : std::string_view("<td>"));
  write_escaped(text);
  if (!mobile) b.put("</td>");
}

void write_id_cell(const char* text, const char* suffix, std::uint32_t id) {
  write_id_cell(text, suffix, id, base::run_settings.mobile != 0);
}

void write_id_cell(const char* text, const char* suffix, std::uint32_t id, bool mobile) {
  OutputBuffer& b = output_buffer;
  if (mobile) {
    b.put(" - ");
  } else if (id != 0) {
    // '<td x="%08x">', without a printf per cell
    static constexpr char digits[] = "0123456789abcdef";
    char open[] = "<td x=\"00000000\">";
    // The zeros start at offset 7, after the opening quote, and are filled from the highest four
    // bits down: id 42 gives 0000002a.
    for (int i = 0; i < 8; ++i) open[7 + i] = digits[(id >> (28 - 4 * i)) & 0xf];
    b.put(std::string_view(open, sizeof open - 1));
  } else {
    b.put("<td>");
  }
  write_escaped(text);
  // Goes out unescaped, since a suffix may itself be markup such as "&bull;".
  if (suffix != nullptr) b.put(suffix);
  if (!mobile) b.put("</td>");
}

}  // namespace audit::events
