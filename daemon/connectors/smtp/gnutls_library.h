// GnuTLS, loaded on first use (see connectors/lazy_library.h).
//
// The first TLS handshake of a mail connection loads the library; a daemon
// that never talks to a mail server over TLS never maps it.
#pragma once

#include <gnutls/gnutls.h>

#include "core/error.h"

namespace tq {

struct GnuTlsLibrary {
  decltype(&::gnutls_bye) bye;
  decltype(&::gnutls_certificate_allocate_credentials) certificate_allocate_credentials;
  decltype(&::gnutls_certificate_free_credentials) certificate_free_credentials;
  decltype(&::gnutls_certificate_set_x509_system_trust) certificate_set_x509_system_trust;
  decltype(&::gnutls_certificate_set_x509_trust_file) certificate_set_x509_trust_file;
  decltype(&::gnutls_certificate_verification_status_print) certificate_verification_status_print;
  decltype(&::gnutls_credentials_set) credentials_set;
  decltype(&::gnutls_deinit) deinit;
  // The library's deallocator is a variable holding a function.
  gnutls_free_function* free;
  decltype(&::gnutls_handshake) handshake;
  decltype(&::gnutls_init) init;
  decltype(&::gnutls_record_get_direction) record_get_direction;
  decltype(&::gnutls_record_recv) record_recv;
  decltype(&::gnutls_record_send) record_send;
  decltype(&::gnutls_server_name_set) server_name_set;
  decltype(&::gnutls_session_get_verify_cert_status) session_get_verify_cert_status;
  decltype(&::gnutls_session_set_verify_cert) session_set_verify_cert;
  decltype(&::gnutls_set_default_priority) set_default_priority;
  decltype(&::gnutls_strerror) strerror;
  decltype(&::gnutls_transport_set_int2) transport_set_int2;
};

// The library, loaded and initialised on the first call. A failure is kept:
// "cannot load GnuTLS (libgnutls30): REASON".
Result<const GnuTlsLibrary*> gnuTlsLibrary();

// Loads the library from `soname` into a fresh table and initialises it (for
// tests).
Result<GnuTlsLibrary> loadGnuTlsLibrary(const char* soname);

}  // namespace tq
