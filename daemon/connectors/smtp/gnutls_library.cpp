/*
 * Opens the GnuTLS shared library at run time, binds the functions that the mail code calls into a
 * table, and runs the library's global set-up before handing the table out. Normal callers share
 * one table through a static holder, while the loader can also be called directly with another
 * soname.
 */
#include "connectors/smtp/gnutls_library.h"

#include "connectors/lazy_library.h"

namespace tq {
namespace {

constexpr std::string_view kName = "GnuTLS";
constexpr std::string_view kPackage = "libgnutls30";

}  // namespace

Result<GnuTlsLibrary> loadGnuTlsLibrary(const char* soname) {
  // Kept in a local and not in the table, since it is called once here and callers have no use for
  // it.
  decltype(&::gnutls_global_init) globalInit = nullptr;
  auto table = openLibrary<GnuTlsLibrary>(
      soname, kName, kPackage, [&](SymbolBinder& bind, GnuTlsLibrary& g) {
        bind(g.bye, "gnutls_bye");
        bind(g.certificate_allocate_credentials, "gnutls_certificate_allocate_credentials");
        bind(g.certificate_free_credentials, "gnutls_certificate_free_credentials");
        bind(g.certificate_set_x509_system_trust, "gnutls_certificate_set_x509_system_trust");
        bind(g.certificate_set_x509_trust_file, "gnutls_certificate_set_x509_trust_file");
        bind(g.certificate_verification_status_print,
             "gnutls_certificate_verification_status_print");
        bind(g.credentials_set, "gnutls_credentials_set");
        bind(g.deinit, "gnutls_deinit");
        // What is bound is the address of the variable, so callers dereference it once more:
        // (*api.free)(p).
        bind(g.free, "gnutls_free");
        bind(g.handshake, "gnutls_handshake");
        bind(g.init, "gnutls_init");
        bind(g.record_get_direction, "gnutls_record_get_direction");
        bind(g.record_recv, "gnutls_record_recv");
        bind(g.record_send, "gnutls_record_send");
        bind(g.server_name_set, "gnutls_server_name_set");
        bind(g.session_get_verify_cert_status, "gnutls_session_get_verify_cert_status");
        bind(g.session_set_verify_cert, "gnutls_session_set_verify_cert");
        bind(g.set_default_priority, "gnutls_set_default_priority");
        bind(g.strerror, "gnutls_strerror");
        bind(g.transport_set_int2, "gnutls_transport_set_int2");
        bind(globalInit, "gnutls_global_init");
      });
  // After a failed load globalInit may still be null, so this return has to come before the call.
  if (!table) return table;
  // The library also initialises itself when loaded; this call, never
  // undone, only reports a failure of that set-up.
  if (const int rc = globalInit(); rc < 0) {
    return fail(libraryLoadError(
        kName, kPackage, fmt::format("gnutls_global_init failed: {}", table->strerror(rc))));
  }
  return table;
}

Result<const GnuTlsLibrary*> gnuTlsLibrary() {
  // A function-local static is constructed once even when several threads arrive together, so
  // callers share one holder.
  static LazyLibrary<GnuTlsLibrary> library("libgnutls.so.30", loadGnuTlsLibrary);
  return library.get();
}

}  // namespace tq
