// Where the libetpan calls that take a time_t go.
//
// The daemon is built with 64-bit time (_TIME_BITS=64 on 32-bit ARM), but the
// distribution's libetpan may have been built with the C library's default
// time_t, 32 bits there. Called directly, a 64-bit time_t argument would take
// two registers and shift every argument after it. etpan_time.cpp is compiled
// with the library's own time_t (see CMakeLists.txt), so a wrapper there hands
// the library a value of the width it reads (through a function pointer typed
// and looked up there: the library is loaded at run time, see
// etpan_library.h).
//
// The IMAP source sets no time-out in the library (its own stream bounds
// every wait), so no such call is needed today; the file keeps the checks
// that the session fields the source reads do not move with the width.
#pragma once

#include <libetpan/libetpan.h>
