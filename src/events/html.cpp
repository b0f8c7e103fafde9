#include "events/html.h"

#include <cstring>

#include "app/run_settings.h"

namespace audit::events {

namespace {
std::FILE* out_stream = nullptr;
}

std::FILE* out() { return out_stream != nullptr ? out_stream : stdout; }
void set_out(std::FILE* stream) { out_stream = stream; }

void write_text(const char* text) { std::fputs(text, out()); }

void write_escaped(const char* text) {
  std::FILE* f = out();
  const char* run = text;  // bytes written unchanged are flushed in runs
  const char* p = text;
  for (;; ++p) {
    const char c = *p;
    const char* replacement;
    switch (c) {
      case '\0':
        std::fwrite(run, 1, static_cast<std::size_t>(p - run), f);
        return;
      case '&':
        // "&#" and a decimal digit starts a character reference the page
        // may use on purpose; only the "&" passes, the rest as ordinary bytes.
        replacement = (p[1] == '#' && p[2] >= '0' && p[2] <= '9') ? "&" : "&amp;";
        break;
      case '\n': replacement = "<br>"; break;
      case '"': replacement = "&quot;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      default: continue;
    }
    std::fwrite(run, 1, static_cast<std::size_t>(p - run), f);
    std::fputs(replacement, f);
    run = p + 1;
  }
}

void write_header_cell(const char* open, const char* label, const char* close) {
  std::fputs(open, out());
  write_escaped(label);
  std::fputs(close, out());
}

void write_cell(const char* text) {
  std::fputs(app::run_settings.mobile != 0 ? " - " : "<td>", out());
  write_escaped(text);
  if (app::run_settings.mobile == 0) std::fputs("</td>", out());
}

void write_id_cell(const char* text, const char* suffix, std::uint32_t id) {
  std::FILE* f = out();
  if (app::run_settings.mobile != 0) {
    std::fputs(" - ", f);
  } else if (id != 0) {
    std::fprintf(f, "<td x=\"%08x\">", id);
  } else {
    std::fputs("<td>", f);
  }
  write_escaped(text);
  if (suffix != nullptr) std::fputs(suffix, f);
  if (app::run_settings.mobile == 0) std::fputs("</td>", f);
}

}  // namespace audit::events
