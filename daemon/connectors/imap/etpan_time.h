// The libetpan calls that take a time_t, behind functions that take plain
// seconds.
//
// The daemon is built with 64-bit time (_TIME_BITS=64 on 32-bit ARM), but the
// distribution's libetpan may have been built with the C library's default
// time_t, 32 bits there. Called directly, a 64-bit time_t argument would take
// two registers and shift every argument after it. etpan_time.cpp is compiled
// with the library's own time_t (see CMakeLists.txt), so these wrappers hand
// the library a value of the width it reads.
#pragma once

#include <libetpan/libetpan.h>

namespace tq::etpan {

void setTimeout(mailimap* imap, int seconds);
mailstream* socketOpen(int fd, int seconds);
mailstream* sslOpen(int fd, int seconds, void (*callback)(struct mailstream_ssl_context*, void*),
                    void* data);

}  // namespace tq::etpan
