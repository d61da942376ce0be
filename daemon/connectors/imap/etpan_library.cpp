#include "connectors/imap/etpan_library.h"

#include "connectors/lazy_library.h"

namespace tq {

Result<EtpanLibrary> loadEtpanLibrary(const char* soname) {
  return openLibrary<EtpanLibrary>(
      soname, "libetpan", "libetpan20", [](SymbolBinder& bind, EtpanLibrary& e) {
        bind(e.charconv, "charconv");
        bind(e.mailimap_capability, "mailimap_capability");
        bind(e.mailimap_capability_data_free, "mailimap_capability_data_free");
        bind(e.mailimap_connect, "mailimap_connect");
        bind(e.mailimap_fetch_att_new_body_peek_section,
             "mailimap_fetch_att_new_body_peek_section");
        bind(e.mailimap_fetch_att_new_envelope, "mailimap_fetch_att_new_envelope");
        bind(e.mailimap_fetch_att_new_uid, "mailimap_fetch_att_new_uid");
        bind(e.mailimap_fetch_list_free, "mailimap_fetch_list_free");
        bind(e.mailimap_fetch_type_free, "mailimap_fetch_type_free");
        bind(e.mailimap_fetch_type_new_fetch_att_list_add,
             "mailimap_fetch_type_new_fetch_att_list_add");
        bind(e.mailimap_fetch_type_new_fetch_att_list_empty,
             "mailimap_fetch_type_new_fetch_att_list_empty");
        bind(e.mailimap_flag_list_add, "mailimap_flag_list_add");
        bind(e.mailimap_flag_list_new_empty, "mailimap_flag_list_new_empty");
        bind(e.mailimap_flag_new_seen, "mailimap_flag_new_seen");
        bind(e.mailimap_free, "mailimap_free");
        bind(e.mailimap_has_extension, "mailimap_has_extension");
        bind(e.mailimap_login, "mailimap_login");
        bind(e.mailimap_logout, "mailimap_logout");
        bind(e.mailimap_new, "mailimap_new");
        bind(e.mailimap_search_key_free, "mailimap_search_key_free");
        bind(e.mailimap_search_key_new, "mailimap_search_key_new");
        bind(e.mailimap_search_result_free, "mailimap_search_result_free");
        bind(e.mailimap_section_new, "mailimap_section_new");
        bind(e.mailimap_select, "mailimap_select");
        bind(e.mailimap_set_free, "mailimap_set_free");
        bind(e.mailimap_set_new_single, "mailimap_set_new_single");
        bind(e.mailimap_starttls, "mailimap_starttls");
        bind(e.mailimap_store_att_flags_free, "mailimap_store_att_flags_free");
        bind(e.mailimap_store_att_flags_new_add_flags_silent,
             "mailimap_store_att_flags_new_add_flags_silent");
        bind(e.mailimap_uid_fetch, "mailimap_uid_fetch");
        bind(e.mailimap_uid_search, "mailimap_uid_search");
        bind(e.mailimap_uid_store, "mailimap_uid_store");
        bind(e.mailimf_date_time_free, "mailimf_date_time_free");
        bind(e.mailimf_date_time_parse, "mailimf_date_time_parse");
        bind(e.mailmime_content_charset_get, "mailmime_content_charset_get");
        bind(e.mailmime_decoded_part_free, "mailmime_decoded_part_free");
        bind(e.mailmime_encoded_phrase_parse, "mailmime_encoded_phrase_parse");
        bind(e.mailmime_free, "mailmime_free");
        bind(e.mailmime_parse, "mailmime_parse");
        bind(e.mailmime_part_parse, "mailmime_part_parse");
        bind(e.mailstream_close, "mailstream_close");
        bind(e.mailstream_low_free, "mailstream_low_free");
        bind(e.mailstream_low_new, "mailstream_low_new");
        bind(e.mailstream_new, "mailstream_new");
      });
}

Result<const EtpanLibrary*> etpanLibrary() {
  static LazyLibrary<EtpanLibrary> library("libetpan.so.20", loadEtpanLibrary);
  return library.get();
}

}  // namespace tq
