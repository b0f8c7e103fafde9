/*
 * Loads GnuTLS with dlopen and fills one shared table of its functions, remembering the outcome so
 * that later calls return at once.
 */
#include "forward/tls_library.h"

#include <dlfcn.h>

namespace audit::forward {

namespace {

TlsLibrary library;
int state = 0;  // 0 not tried, 1 loaded, -1 failed

}  // namespace

bool load_tls_library() {
  if (state != 0) return state > 0;
  // Set before the attempt, so an early return below leaves the failure recorded and it is not
  // tried again.
  state = -1;
  void* handle = ::dlopen("libgnutls.so.30", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  bool complete = true;
#define AUDIT_TLS_RESOLVE(name)                                                        \
  library.name = reinterpret_cast<decltype(library.name)>(::dlsym(handle, #name)); \
  if (library.name == nullptr) complete = false;
  AUDIT_TLS_FUNCTIONS(AUDIT_TLS_RESOLVE)
#undef AUDIT_TLS_RESOLVE
  library.free = static_cast<gnutls_free_function*>(::dlsym(handle, "gnutls_free"));
  // The symbol is a variable holding a function pointer, so its content is checked too.
  if (library.free == nullptr || *library.free == nullptr) complete = false;
  if (!complete) return false;
  state = 1;
  return true;
}

const TlsLibrary& tls_library() { return library; }

}  // namespace audit::forward
