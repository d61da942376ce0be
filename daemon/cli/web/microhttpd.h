// The HTTP server library of "trellquind web", loaded on first use.
//
// Debian's libmicrohttpd links GnuTLS, which the daemon and the other verbs
// must not map, so the executable does not link it: the first "web" loads it
// and binds the few calls the page's server makes. The header still comes
// from the library's development package, so the calls keep their declared
// types.
#pragma once

#include <microhttpd.h>

#include "core/error.h"

namespace tq::web {

struct MicroHttpd {
  decltype(&::MHD_start_daemon) start_daemon;
  decltype(&::MHD_stop_daemon) stop_daemon;
  decltype(&::MHD_lookup_connection_value) lookup_connection_value;
  decltype(&::MHD_create_response_from_buffer) create_response_from_buffer;
  decltype(&::MHD_create_response_from_callback) create_response_from_callback;
  decltype(&::MHD_add_response_header) add_response_header;
  decltype(&::MHD_queue_response) queue_response;
  decltype(&::MHD_destroy_response) destroy_response;
};

// The library, loaded on the first call. A failure to load is remembered:
// "cannot load the HTTP server library: REASON".
Result<const MicroHttpd*> microHttpd();

// Loads the library from `soname` into a fresh table (for tests).
Result<MicroHttpd> loadMicroHttpd(const char* soname);

}  // namespace tq::web
