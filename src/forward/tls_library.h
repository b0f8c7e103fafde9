// src/forward/tls_library.h: the TLS library, loaded when a tls or relps
// destination first needs it rather than at every start of the program: the
// tool answers most requests in a few milliseconds, and the library with
// its own dependencies would add more than that to each of them.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace audit::forward {

#define AUDIT_TLS_FUNCTIONS(X) \
  X(gnutls_bye) \
  X(gnutls_certificate_allocate_credentials) \
  X(gnutls_certificate_free_credentials) \
  X(gnutls_certificate_get_peers) \
  X(gnutls_certificate_set_x509_key_file) \
  X(gnutls_certificate_set_x509_trust_file) \
  X(gnutls_certificate_verification_status_print) \
  X(gnutls_certificate_verify_peers2) \
  X(gnutls_credentials_set) \
  X(gnutls_deinit) \
  X(gnutls_error_is_fatal) \
  X(gnutls_fingerprint) \
  X(gnutls_handshake) \
  X(gnutls_handshake_set_timeout) \
  X(gnutls_init) \
  X(gnutls_priority_set_direct) \
  X(gnutls_protocol_get_name) \
  X(gnutls_protocol_get_version) \
  X(gnutls_record_check_pending) \
  X(gnutls_record_get_direction) \
  X(gnutls_record_recv) \
  X(gnutls_record_send) \
  X(gnutls_server_name_set) \
  X(gnutls_session_get_ptr) \
  X(gnutls_session_set_ptr) \
  X(gnutls_session_set_verify_function) \
  X(gnutls_strerror) \
  X(gnutls_transport_set_errno) \
  X(gnutls_transport_set_ptr) \
  X(gnutls_transport_set_pull_function) \
  X(gnutls_transport_set_pull_timeout_function) \
  X(gnutls_transport_set_push_function) \
  X(gnutls_x509_crt_check_hostname2) \
  X(gnutls_x509_crt_check_ip) \
  X(gnutls_x509_crt_deinit) \
  X(gnutls_x509_crt_get_activation_time) \
  X(gnutls_x509_crt_get_expiration_time) \
  X(gnutls_x509_crt_import) \
  X(gnutls_x509_crt_init)

struct TlsLibrary {
#define AUDIT_TLS_POINTER(name) decltype(&::name) name = nullptr;
  AUDIT_TLS_FUNCTIONS(AUDIT_TLS_POINTER)
#undef AUDIT_TLS_POINTER
  gnutls_free_function* free = nullptr;  // the library's own free, a variable
};

// Loads the library on the first call; false when it or one of its
// functions cannot be had.
[[nodiscard]] bool load_tls_library();
// The loaded library; only after load_tls_library gave true.
[[nodiscard]] const TlsLibrary& tls_library();

}  // namespace audit::forward
