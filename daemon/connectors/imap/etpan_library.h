// libetpan, loaded on first use (see connectors/lazy_library.h).
//
// The first IMAP fetch or action, or the first message body taken apart,
// loads the library; a daemon that never reads mail never maps it (nor the
// TLS and database libraries it brings). The library needs no set-up of its
// own.
//
// None of these functions takes a time_t, so their types do not depend on
// the width the library was built with (see etpan_time.h); one that does
// would need a pointer typed in etpan_time.cpp.
#pragma once

#include <libetpan/libetpan.h>

#include "core/error.h"

namespace tq {

// The functions the IMAP connector calls, under the library's own names.
struct EtpanLibrary {
  decltype(&::charconv) charconv;
  decltype(&::mailimap_capability) mailimap_capability;
  decltype(&::mailimap_capability_data_free) mailimap_capability_data_free;
  decltype(&::mailimap_connect) mailimap_connect;
  decltype(&::mailimap_fetch_att_new_body_peek_section) mailimap_fetch_att_new_body_peek_section;
  decltype(&::mailimap_fetch_att_new_envelope) mailimap_fetch_att_new_envelope;
  decltype(&::mailimap_fetch_att_new_uid) mailimap_fetch_att_new_uid;
  decltype(&::mailimap_fetch_list_free) mailimap_fetch_list_free;
  decltype(&::mailimap_fetch_type_free) mailimap_fetch_type_free;
  decltype(&::mailimap_fetch_type_new_fetch_att_list_add)
      mailimap_fetch_type_new_fetch_att_list_add;
  decltype(&::mailimap_fetch_type_new_fetch_att_list_empty)
      mailimap_fetch_type_new_fetch_att_list_empty;
  decltype(&::mailimap_flag_list_add) mailimap_flag_list_add;
  decltype(&::mailimap_flag_list_new_empty) mailimap_flag_list_new_empty;
  decltype(&::mailimap_flag_new_seen) mailimap_flag_new_seen;
  decltype(&::mailimap_free) mailimap_free;
  decltype(&::mailimap_has_extension) mailimap_has_extension;
  decltype(&::mailimap_login) mailimap_login;
  decltype(&::mailimap_logout) mailimap_logout;
  decltype(&::mailimap_new) mailimap_new;
  decltype(&::mailimap_search_key_free) mailimap_search_key_free;
  decltype(&::mailimap_search_key_new) mailimap_search_key_new;
  decltype(&::mailimap_search_result_free) mailimap_search_result_free;
  decltype(&::mailimap_section_new) mailimap_section_new;
  decltype(&::mailimap_select) mailimap_select;
  decltype(&::mailimap_set_free) mailimap_set_free;
  decltype(&::mailimap_set_new_single) mailimap_set_new_single;
  decltype(&::mailimap_starttls) mailimap_starttls;
  decltype(&::mailimap_store_att_flags_free) mailimap_store_att_flags_free;
  decltype(&::mailimap_store_att_flags_new_add_flags_silent)
      mailimap_store_att_flags_new_add_flags_silent;
  decltype(&::mailimap_uid_fetch) mailimap_uid_fetch;
  decltype(&::mailimap_uid_search) mailimap_uid_search;
  decltype(&::mailimap_uid_store) mailimap_uid_store;
  decltype(&::mailimf_date_time_free) mailimf_date_time_free;
  decltype(&::mailimf_date_time_parse) mailimf_date_time_parse;
  decltype(&::mailmime_content_charset_get) mailmime_content_charset_get;
  decltype(&::mailmime_decoded_part_free) mailmime_decoded_part_free;
  decltype(&::mailmime_encoded_phrase_parse) mailmime_encoded_phrase_parse;
  decltype(&::mailmime_free) mailmime_free;
  decltype(&::mailmime_parse) mailmime_parse;
  decltype(&::mailmime_part_parse) mailmime_part_parse;
  decltype(&::mailstream_close) mailstream_close;
  decltype(&::mailstream_low_free) mailstream_low_free;
  decltype(&::mailstream_low_new) mailstream_low_new;
  decltype(&::mailstream_new) mailstream_new;
};

// The library, loaded on the first call. A failure is kept: "cannot load
// libetpan (libetpan20): REASON".
Result<const EtpanLibrary*> etpanLibrary();

// Loads the library from `soname` into a fresh table (for tests).
Result<EtpanLibrary> loadEtpanLibrary(const char* soname);

}  // namespace tq
