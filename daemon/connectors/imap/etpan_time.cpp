// Compiled with the time_t that libetpan was built with (see etpan_time.h and
// CMakeLists.txt). Only C headers here: no inline C++ code that other files
// compile with the other time_t.
#include "connectors/imap/etpan_time.h"

#include <stddef.h>
#include <time.h>

static_assert(sizeof(time_t) * 8 == TQ_LIBRARY_TIME_BITS, "compiled with the library's time_t");

// The session's fields come before its first time_t field, so they sit at the
// same offsets for callers built with either time_t.
static_assert(offsetof(mailimap, imap_response) < offsetof(mailimap, imap_idle_timestamp));
static_assert(offsetof(mailimap, imap_stream) < offsetof(mailimap, imap_idle_timestamp));
