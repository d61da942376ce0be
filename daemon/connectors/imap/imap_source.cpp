#include "connectors/imap/imap_source.h"

#include <libetpan/libetpan.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "connectors/imap/etpan_library.h"
#include "connectors/smtp/mail_link.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/budget.h"
#include "engine/engine.h"
#include "shaping/payload.h"
#include "shaping/template.h"

// No call here hands the library a time_t: it may be built with another
// width of it (see etpan_time.h, which also checks the session fields read
// here).

namespace tq {

ImapLimits imapLimits(int32_t maxSize) {
  const size_t literal = maxSize > 0 ? static_cast<size_t>(maxSize) : kImapMessageBudget;
  return ImapLimits{literal, std::max(kImapLineBudget, literal / 8)};
}

std::optional<ImapInputBudget::Over> ImapInputBudget::take(std::string_view data) {
  size_t i = 0;
  while (i < data.size()) {
    if (literalLeft_ > 0) {
      // Its size was judged when it was announced.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(literalLeft_, data.size() - i));
      literalLeft_ -= n;
      responseBytes_ += n;
      i += n;
      continue;
    }
    const char c = data[i++];
    ++responseBytes_;
    if (c != '\n' && ++lineBytes_ > limits_.line) return Over{"line", lineBytes_, limits_.line};
    if (responseBytes_ > responseLimit_) return Over{"response", responseBytes_, responseLimit_};
    if (c == '\n') {
      const bool literal = brace_ == Brace::Closed || brace_ == Brace::ClosedCr;
      brace_ = Brace::None;
      lineBytes_ = 0;
      if (!literal) continue;
      if (announced_ > limits_.literal) return Over{"literal", announced_, limits_.literal};
      if (announced_ > responseLimit_ - responseBytes_) {
        return Over{"response", responseBytes_ + announced_, responseLimit_};
      }
      literalLeft_ = announced_;
      continue;
    }
    if (c == '{') {
      brace_ = Brace::Open;
      announced_ = 0;
    } else if (c >= '0' && c <= '9' && (brace_ == Brace::Open || brace_ == Brace::Digits)) {
      brace_ = Brace::Digits;
      // Saturates: any size this large is over every budget.
      announced_ = announced_ > UINT64_MAX / 20 ? UINT64_MAX / 2
                                                : announced_ * 10 + static_cast<uint64_t>(c - '0');
    } else if (c == '}' && brace_ == Brace::Digits) {
      brace_ = Brace::Closed;
    } else if (c == '\r' && brace_ == Brace::Closed) {
      brace_ = Brace::ClosedCr;
    } else {
      brace_ = Brace::None;
    }
  }
  return std::nullopt;
}

namespace {

std::string imapCodeName(int r) {
  switch (r) {
    case MAILIMAP_ERROR_BAD_STATE:
      return "bad state";
    case MAILIMAP_ERROR_STREAM:
      return "connection lost or timed out";
    case MAILIMAP_ERROR_PARSE:
      return "unreadable server response";
    case MAILIMAP_ERROR_CONNECTION_REFUSED:
      return "connection refused";
    case MAILIMAP_ERROR_MEMORY:
      return "out of memory";
    case MAILIMAP_ERROR_FATAL:
      return "server closed the session";
    case MAILIMAP_ERROR_PROTOCOL:
      return "protocol error";
    case MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION:
      return "server refused the connection";
    case MAILIMAP_ERROR_CAPABILITY:
      return "CAPABILITY failed";
    case MAILIMAP_ERROR_LOGIN:
      return "LOGIN failed";
    case MAILIMAP_ERROR_SELECT:
      return "SELECT failed";
    case MAILIMAP_ERROR_UID_SEARCH:
      return "UID SEARCH failed";
    case MAILIMAP_ERROR_UID_FETCH:
      return "UID FETCH failed";
    case MAILIMAP_ERROR_UID_STORE:
      return "UID STORE failed";
    case MAILIMAP_ERROR_STARTTLS:
      return "STARTTLS failed";
    case MAILIMAP_ERROR_SSL:
      return "TLS handshake failed";
    default:
      return "error " + std::to_string(r);
  }
}

bool imapOk(int r) {
  return r == MAILIMAP_NO_ERROR || r == MAILIMAP_NO_ERROR_AUTHENTICATED ||
         r == MAILIMAP_NO_ERROR_NON_AUTHENTICATED;
}

// The library's outcome with the server's own words when it gave any.
Error imapError(mailimap* imap, int r) {
  std::string text = "imap: " + imapCodeName(r);
  if (imap && imap->imap_response && *imap->imap_response && r != MAILIMAP_ERROR_STREAM) {
    text += ": ";
    text += cutText(imap->imap_response);
  }
  return Error(text);
}

bool hasCapability(const EtpanLibrary& etpan, mailimap* imap, const char* name) {
  return etpan.mailimap_has_extension(imap, name) != 0;
}

// The connection the library reads and writes through: a MailConnection
// (plain or TLS, every wait ending by the exchange's deadline) whose input
// passes the budgets before the library sees it.
struct ImapLink {
  ImapLink(MailConnection c, ImapLimits limits) : conn(std::move(c)), budget(limits) {}

  MailConnection conn;
  ImapInputBudget budget;
  uint64_t nextResponseLimit = 0;  // for the response to the next command
  std::optional<ImapInputBudget::Over> over;
  std::string failure;  // why the connection failed, when it did
};

ImapLink& linkOf(mailstream_low* s) { return *static_cast<ImapLink*>(s->data); }

ssize_t linkRead(mailstream_low* s, void* buf, size_t count) {
  ImapLink& link = linkOf(s);
  if (link.over || !link.failure.empty()) return -1;
  auto n = link.conn.readSome(static_cast<char*>(buf), count);
  if (!n) {
    link.failure = n.error().message;
    return -1;
  }
  if (*n == 0) {
    link.failure = "connection closed by the server";
    return -1;
  }
  // Over a budget: the library gets none of it and fails the command.
  if (auto over = link.budget.take(std::string_view(static_cast<const char*>(buf), *n))) {
    link.over = over;
    return -1;
  }
  return static_cast<ssize_t>(*n);
}

ssize_t linkWrite(mailstream_low* s, const void* buf, size_t count) {
  ImapLink& link = linkOf(s);
  if (!link.failure.empty()) return -1;
  link.budget.startResponse(link.nextResponseLimit);
  if (auto w = link.conn.write(std::string_view(static_cast<const char*>(buf), count)); !w) {
    link.failure = w.error().message;
    return -1;
  }
  return static_cast<ssize_t>(count);
}

int linkClose(mailstream_low* s) {
  linkOf(s).conn.close();
  return 0;
}

int linkFd(mailstream_low* s) { return linkOf(s).conn.fd(); }

// The library allocated the record; the link belongs to the session.
void linkFree(mailstream_low* s) { std::free(s); }

struct mailstream_cancel* linkNoCancel(mailstream_low*) {
  return nullptr;
}

carray* linkNoChain(mailstream_low*) { return nullptr; }

mailstream_low_driver kLinkDriver = {
    linkRead,     linkWrite,   linkClose, linkFd,  linkFree, nullptr,
    linkNoCancel, linkNoChain, nullptr,   nullptr, nullptr,
};

// One IMAP session; logs out (when connected) and frees on destruction.
class ImapSession {
 public:
  // `kind` and `id` name the source or action in a refusal.
  ImapSession(const EtpanLibrary& etpan, Observer& observer, std::string_view kind, std::string id,
              ImapLimits limits, Deadline deadline)
      : etpan_(etpan),
        imap_(etpan.mailimap_new(0, nullptr)),
        observer_(observer),
        kind_(kind),
        id_(std::move(id)),
        limits_(limits),
        deadline_(deadline) {}
  ~ImapSession() {
    if (!imap_) return;
    if (connected_ && !broken_) etpan_.mailimap_logout(imap_);
    // The library would say LOGOUT itself on a stream still open; a session
    // that never came up or whose server went silent is just closed.
    if (imap_->imap_stream) {
      etpan_.mailstream_close(imap_->imap_stream);
      imap_->imap_stream = nullptr;
    }
    etpan_.mailimap_free(imap_);
  }
  ImapSession(const ImapSession&) = delete;
  ImapSession& operator=(const ImapSession&) = delete;

  mailimap* get() { return imap_; }

  // The error for the library's outcome `r`. A refusal is logged and
  // counted here; a session over its budget, lost or out of time is not
  // asked to log out.
  Error error(int r) {
    if (link_ && link_->over) {
      broken_ = true;
      const ImapInputBudget::Over& o = *link_->over;
      if (!refused_) {
        refused_ = true;
        refuseOverBudget(observer_, kind_, id_, o.what, o.size, o.limit);
      }
      return Error(fmt::format("imap: {} of {} bytes is over the limit of {} bytes", o.what, o.size,
                               o.limit));
    }
    if (link_ && !link_->failure.empty()) {
      broken_ = true;
      return Error("imap: " + link_->failure);
    }
    if (r == MAILIMAP_ERROR_STREAM) broken_ = true;
    return imapError(imap_, r);
  }

  // The response to the next command may hold a message.
  void expectMessage() { link_->nextResponseLimit = limits_.literal + 2 * limits_.line; }
  void expectLines() { link_->nextResponseLimit = 2 * limits_.line; }

  // Connects as the server address rules say and checks the certificate.
  Status connect(const ServerAddress& server, bool insecure, const std::string& caFile) {
    if (!imap_) return fail("imap: out of memory");
    auto fd = dialTcp(server.host, server.port, deadline_);
    if (!fd) return std::unexpected(fd.error());
    link_ = std::make_unique<ImapLink>(MailConnection(std::move(*fd), deadline_), limits_);
    expectLines();
    if (server.port == "993") {
      if (auto t = link_->conn.startTls(server.host, insecure, caFile); !t) return t;
      encrypted_ = true;
    }
    mailstream_low* low = etpan_.mailstream_low_new(link_.get(), &kLinkDriver);
    if (!low) return fail("imap: out of memory");
    mailstream* s = etpan_.mailstream_new(low, 8192);
    if (!s) {
      etpan_.mailstream_low_free(low);
      return fail("imap: out of memory");
    }
    int r = etpan_.mailimap_connect(imap_, s);
    if (!imapOk(r)) return std::unexpected(error(r));
    connected_ = true;
    refreshCapabilities();
    if (!encrypted_ && hasCapability(etpan_, imap_, "STARTTLS")) {
      r = etpan_.mailimap_starttls(imap_);
      if (!imapOk(r)) {
        broken_ = true;  // the stream is in no state for another command
        return std::unexpected(error(r));
      }
      // Whatever came in the clear behind the answer would be taken as
      // coming from the encrypted session.
      if (imap_->imap_stream->read_buffer_len != 0) {
        broken_ = true;
        return fail("imap: the server sent more after accepting STARTTLS");
      }
      if (auto t = link_->conn.startTls(server.host, insecure, caFile); !t) {
        broken_ = true;  // nothing more goes to an unverified server
        return t;
      }
      encrypted_ = true;
      refreshCapabilities();
    }
    return {};
  }

  Status login(const std::string& user, const std::string& password, bool insecure) {
    if (hasCapability(etpan_, imap_, "LOGINDISABLED")) {
      return fail("server announces LOGINDISABLED: login refused");
    }
    if (!credentialsMayCross(encrypted_, link_->conn.loopbackPeer(), insecure)) {
      return fail(plaintextCredentialsRefused("the password"));
    }
    int r = etpan_.mailimap_login(imap_, user.c_str(), password.c_str());
    if (!imapOk(r)) return std::unexpected(error(r));
    return {};
  }

  Status select(const std::string& mailbox) {
    int r = etpan_.mailimap_select(imap_, mailbox.empty() ? "INBOX" : mailbox.c_str());
    if (!imapOk(r)) return std::unexpected(error(r));
    return {};
  }

 private:
  // The capabilities as the server states them now (after an upgrade the
  // ones from before no longer count).
  void refreshCapabilities() {
    struct mailimap_capability_data* cap = nullptr;
    if (etpan_.mailimap_capability(imap_, &cap) == MAILIMAP_NO_ERROR && cap) {
      etpan_.mailimap_capability_data_free(cap);
    }
  }

  const EtpanLibrary& etpan_;
  mailimap* imap_;
  Observer& observer_;
  std::string_view kind_;
  std::string id_;
  ImapLimits limits_;
  Deadline deadline_;
  std::unique_ptr<ImapLink> link_;  // outlives the library's stream over it
  bool connected_ = false;
  bool broken_ = false;
  bool encrypted_ = false;
  bool refused_ = false;
};

// RFC 2047 words decoded to UTF-8; the raw text when that fails.
std::string decodeWords(const EtpanLibrary& etpan, const char* raw) {
  if (!raw) return {};
  size_t idx = 0;
  char* out = nullptr;
  if (etpan.mailmime_encoded_phrase_parse("utf-8", raw, std::strlen(raw), &idx, "utf-8", &out) ==
          MAILIMF_NO_ERROR &&
      out) {
    std::string s(out);
    std::free(out);
    return s;
  }
  return raw;
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The envelope date as Unix seconds; 0 when absent or unreadable.
int64_t envelopeDate(const EtpanLibrary& etpan, const char* raw) {
  if (!raw) return 0;
  size_t idx = 0;
  mailimf_date_time* dt = nullptr;
  if (etpan.mailimf_date_time_parse(raw, std::strlen(raw), &idx, &dt) != MAILIMF_NO_ERROR || !dt) {
    return 0;
  }
  int64_t t = daysFromCivil(dt->dt_year, static_cast<unsigned>(dt->dt_month),
                            static_cast<unsigned>(dt->dt_day)) *
                  86400 +
              dt->dt_hour * 3600 + dt->dt_min * 60 + dt->dt_sec;
  int zone = dt->dt_zone;  // +0130 is 130
  int offset = (zone / 100) * 3600 + (zone % 100) * 60;
  etpan.mailimf_date_time_free(dt);
  return t - offset;
}

void addAddress(const EtpanLibrary& etpan, clist* list, const char* prefix, VarMap& out) {
  if (!list || clist_isempty(list)) return;
  auto* a = static_cast<mailimap_address*>(clist_content(clist_begin(list)));
  std::string email = std::string(a->ad_mailbox_name ? a->ad_mailbox_name : "") + "@" +
                      (a->ad_host_name ? a->ad_host_name : "");
  std::string p(prefix);
  out[p] = Value(email);
  out[p + "_email"] = Value(email);
  std::string name = decodeWords(etpan, a->ad_personal_name);
  if (!name.empty()) out[p + "_name"] = Value(name);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string mediaType(const mailmime* m) {
  const mailmime_content* ct = m->mm_content_type;
  if (!ct || !ct->ct_type) return "text/plain";
  std::string main;
  const mailmime_type* t = ct->ct_type;
  if (t->tp_type == MAILMIME_TYPE_DISCRETE_TYPE && t->tp_data.tp_discrete_type) {
    switch (t->tp_data.tp_discrete_type->dt_type) {
      case MAILMIME_DISCRETE_TYPE_TEXT:
        main = "text";
        break;
      case MAILMIME_DISCRETE_TYPE_IMAGE:
        main = "image";
        break;
      case MAILMIME_DISCRETE_TYPE_AUDIO:
        main = "audio";
        break;
      case MAILMIME_DISCRETE_TYPE_VIDEO:
        main = "video";
        break;
      case MAILMIME_DISCRETE_TYPE_APPLICATION:
        main = "application";
        break;
      default:
        if (t->tp_data.tp_discrete_type->dt_extension) {
          main = t->tp_data.tp_discrete_type->dt_extension;
        }
    }
  } else if (t->tp_type == MAILMIME_TYPE_COMPOSITE_TYPE && t->tp_data.tp_composite_type) {
    switch (t->tp_data.tp_composite_type->ct_type) {
      case MAILMIME_COMPOSITE_TYPE_MESSAGE:
        main = "message";
        break;
      case MAILMIME_COMPOSITE_TYPE_MULTIPART:
        main = "multipart";
        break;
      default:
        if (t->tp_data.tp_composite_type->ct_token) main = t->tp_data.tp_composite_type->ct_token;
    }
  }
  std::string sub = ct->ct_subtype ? ct->ct_subtype : "";
  if (main.empty() && sub.empty()) return "";
  return lower(main + "/" + sub);
}

// A part's body with its transfer encoding undone and, for text, its
// charset turned into UTF-8 (when known): a view into the message when
// neither changes the bytes (a message is held once, not once per step),
// else a view of `storage`.
std::string_view partBody(const EtpanLibrary& etpan, const mailmime* m, std::string& storage) {
  const mailmime_data* d = m->mm_body;
  if (!d || d->dt_type != MAILMIME_DATA_TEXT || !d->dt_data.dt_text.dt_data) return {};
  std::string_view body(d->dt_data.dt_text.dt_data, d->dt_data.dt_text.dt_length);
  if (d->dt_encoded && (d->dt_encoding == MAILMIME_MECHANISM_BASE64 ||
                        d->dt_encoding == MAILMIME_MECHANISM_QUOTED_PRINTABLE)) {
    size_t idx = 0;
    char* out = nullptr;
    size_t outLen = 0;
    if (etpan.mailmime_part_parse(body.data(), body.size(), &idx, d->dt_encoding, &out, &outLen) ==
            MAILIMF_NO_ERROR &&
        out) {
      storage.assign(out, outLen);
      etpan.mailmime_decoded_part_free(out);
      body = storage;
    }
  }  // 7bit, 8bit and binary parts are taken as they are
  const mailmime_content* ct = m->mm_content_type;
  bool text =
      !ct || (ct->ct_type && ct->ct_type->tp_type == MAILMIME_TYPE_DISCRETE_TYPE &&
              ct->ct_type->tp_data.tp_discrete_type &&
              ct->ct_type->tp_data.tp_discrete_type->dt_type == MAILMIME_DISCRETE_TYPE_TEXT);
  const char* charset =
      ct ? etpan.mailmime_content_charset_get(const_cast<mailmime_content*>(ct)) : nullptr;
  if (text && charset) {
    std::string cs = lower(charset);
    if (cs != "utf-8" && cs != "utf8" && cs != "us-ascii") {
      char* out = nullptr;
      if (etpan.charconv("utf-8", charset, body.data(), body.size(), &out) ==
              MAIL_CHARCONV_NO_ERROR &&
          out) {
        std::string converted(out);
        std::free(out);
        storage = std::move(converted);
        body = storage;
      }
    }
  }
  return body;
}

// Every leaf part in document order (a nested message counts as a leaf).
void collectParts(const mailmime* m, bool root, std::vector<const mailmime*>& out) {
  switch (m->mm_type) {
    case MAILMIME_MESSAGE:
      if (root) {
        if (m->mm_data.mm_message.mm_msg_mime) {
          collectParts(m->mm_data.mm_message.mm_msg_mime, false, out);
        }
      } else {
        out.push_back(m);
      }
      return;
    case MAILMIME_MULTIPLE:
      for (clistiter* it = clist_begin(m->mm_data.mm_multipart.mm_mp_list); it;
           it = clist_next(it)) {
        collectParts(static_cast<const mailmime*>(clist_content(it)), false, out);
      }
      return;
    default:
      out.push_back(m);
  }
}

// Merges `values` into the map at `slot`, creating it; false (nothing
// changed) when the slot holds something that is not a map.
bool mergeInto(Value& slot, VarMap&& values) {
  if (slot.isNull()) slot = Value(VarMap{});
  if (!slot.isMap()) return false;
  VarMap& m = slot.mutableMap();
  for (auto& [k, v] : values) m[k] = std::move(v);
  return true;
}

}  // namespace

void addBodyVariables(const std::string& runId, std::string_view body, std::string_view format,
                      std::string_view pattern, std::string_view delimiter, VarMap& result,
                      RegexSlot* patternCache) {
  auto loaded = etpanLibrary();
  if (!loaded) {
    logf("[{}] fetchIMAP - body parse error: {}", runId, loaded.error().message);
    return;
  }
  const EtpanLibrary& etpan = **loaded;
  size_t idx = 0;
  mailmime* mime = nullptr;
  int r = etpan.mailmime_parse(body.data(), body.size(), &idx, &mime);
  std::unique_ptr<mailmime, decltype(&mailmime_free)> owned(mime, etpan.mailmime_free);
  bool readable = r == MAILIMF_NO_ERROR && mime && mime->mm_type == MAILMIME_MESSAGE &&
                  mime->mm_data.mm_message.mm_fields &&
                  clist_count(mime->mm_data.mm_message.mm_fields->fld_list) > 0;
  if (!readable) {
    if (body.empty()) return;
    auto values = parsePayload(format, body, pattern, delimiter, patternCache);
    if (!values) {
      logf("[{}] fetchIMAP - body parse error: {}", runId, cutText(values.error().message));
      return;
    }
    for (auto& [k, v] : *values) result[k] = std::move(v);
    return;
  }
  std::vector<const mailmime*> parts;
  collectParts(mime, true, parts);
  for (const mailmime* part : parts) {
    std::string type = mediaType(part);
    std::string storage;
    const std::string_view data = partBody(etpan, part, storage);
    if (data.empty()) continue;
    auto values = parsePayload(format, data, pattern, delimiter, patternCache);
    if (!values) {
      logf("[{}] fetchIMAP - body parse error for {}: {}", runId, cutText(type),
           cutText(values.error().message));
      continue;
    }
    size_t slash = type.find('/');
    bool placed;
    if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) {
      placed = mergeInto(result[type], std::move(*values));
    } else {
      Value& main = result[type.substr(0, slash)];
      placed = main.isNull() || main.isMap();
      if (placed) {
        if (main.isNull()) main = Value(VarMap{});
        placed = mergeInto(main.mutableMap()[type.substr(slash + 1)], std::move(*values));
      }
    }
    if (!placed) {
      logf("[{}] fetchIMAP - body part {} skipped: its place in the result is already taken", runId,
           quote(cutText(type)));
    }
  }
}

Result<VarMap> fetchIMAP(const CallContext& call, const DataSource& source,
                         const VarMap& /*params*/) {
  const std::string& run = call.runId;
  if (source.Address.empty() || source.Username.empty() || source.Password.empty()) {
    std::string masked =
        source.Password.empty() ? std::string("EMPTY") : std::string(source.Password.size(), '*');
    Error e(fmt::format("missing required params (address: {}, username: {}, password: {})",
                        source.Address, source.Username, masked));
    logf("[{}] fetchIMAP - {}", run, e.message);
    return std::unexpected(e);
  }
  auto loaded = etpanLibrary();
  if (!loaded) {
    logf("[{}] fetchIMAP - connect error: {}", run, loaded.error().message);
    return std::unexpected(loaded.error());
  }
  const EtpanLibrary& etpan = **loaded;
  const ServerAddress server = serverAddress(source.Address, "993");
  const Deadline deadline = MailClock::now() + mailTimeLimit(source.Timeout);

  VarMap result;
  uint32_t gotUid = 0;
  long remaining = 0;
  // The fetched message; it holds the body and outlives the session, which
  // is over (and its buffers freed) before the body is taken apart.
  std::unique_ptr<clist, decltype(&mailimap_fetch_list_free)> fetchedOwned(
      nullptr, etpan.mailimap_fetch_list_free);
  const char* body = nullptr;
  size_t bodyLen = 0;
  {
    ImapSession session(etpan, call.engine.observer(), "imap", source.ID,
                        imapLimits(source.MaxSize), deadline);
    if (auto c = session.connect(server, source.Insecure, call.engine.options().extraCaFile); !c) {
      logf("[{}] fetchIMAP - connect error: {}", run, c.error().message);
      return std::unexpected(c.error());
    }
    if (auto l = session.login(source.Username, source.Password, source.Insecure); !l) {
      logf("[{}] fetchIMAP - login error: {}", run, l.error().message);
      return std::unexpected(l.error());
    }
    if (auto s = session.select(source.Path); !s) {
      logf("[{}] fetchIMAP - mailbox error: {}", run, s.error().message);
      return std::unexpected(s.error());
    }
    mailimap* imap = session.get();

    uint32_t uid = 0;
    size_t found = 0;
    {
      mailimap_search_key* key = etpan.mailimap_search_key_new(
          MAILIMAP_SEARCH_KEY_UNSEEN, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
          nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
      clist* list = nullptr;
      int r = etpan.mailimap_uid_search(imap, nullptr, key, &list);
      etpan.mailimap_search_key_free(key);
      if (!imapOk(r)) {
        Error e = session.error(r);
        logf("[{}] fetchIMAP - search error: {}", run, e.message);
        return std::unexpected(e);
      }
      if (list && !clist_isempty(list)) {
        uid = *static_cast<uint32_t*>(clist_content(clist_begin(list)));
        found = static_cast<size_t>(clist_count(list));
      }
      etpan.mailimap_search_result_free(list);
    }
    if (found == 0) {
      logf("[{}] fetchIMAP - no unread messages", run);
      return VarMap{{"has_message", Value(false)}};
    }

    mailimap_set* set = etpan.mailimap_set_new_single(uid);
    mailimap_fetch_type* type = etpan.mailimap_fetch_type_new_fetch_att_list_empty();
    etpan.mailimap_fetch_type_new_fetch_att_list_add(type, etpan.mailimap_fetch_att_new_envelope());
    etpan.mailimap_fetch_type_new_fetch_att_list_add(type, etpan.mailimap_fetch_att_new_uid());
    etpan.mailimap_fetch_type_new_fetch_att_list_add(
        type, etpan.mailimap_fetch_att_new_body_peek_section(etpan.mailimap_section_new(nullptr)));
    clist* fetched = nullptr;
    session.expectMessage();
    int r = etpan.mailimap_uid_fetch(imap, set, type, &fetched);
    session.expectLines();
    etpan.mailimap_fetch_type_free(type);
    etpan.mailimap_set_free(set);
    fetchedOwned.reset(fetched);
    if (!imapOk(r)) {
      Error e = session.error(r);
      logf("[{}] fetchIMAP - fetch error: {}", run, e.message);
      return std::unexpected(e);
    }

    // The last message the server delivered for that UID.
    const mailimap_envelope* env = nullptr;
    bool any = false;
    for (clistiter* it = fetched ? clist_begin(fetched) : nullptr; it; it = clist_next(it)) {
      auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
      const mailimap_envelope* e = nullptr;
      const char* b = nullptr;
      size_t bl = 0;
      uint32_t u = 0;
      for (clistiter* i = clist_begin(att->att_list); i; i = clist_next(i)) {
        auto* item = static_cast<mailimap_msg_att_item*>(clist_content(i));
        if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
        const mailimap_msg_att_static* st = item->att_data.att_static;
        switch (st->att_type) {
          case MAILIMAP_MSG_ATT_ENVELOPE:
            e = st->att_data.att_env;
            break;
          case MAILIMAP_MSG_ATT_UID:
            u = st->att_data.att_uid;
            break;
          case MAILIMAP_MSG_ATT_BODY_SECTION:
            if (st->att_data.att_body_section) {
              b = st->att_data.att_body_section->sec_body_part;
              bl = st->att_data.att_body_section->sec_length;
            }
            break;
          default:
            break;
        }
      }
      // Unsolicited FETCH answers (flag changes of other messages) carry no
      // UID of ours.
      if (u != uid) continue;
      any = true;
      env = e;
      body = b;
      bodyLen = bl;
      gotUid = u;
    }
    if (!any) return fail("message vanished before fetch");

    result["has_message"] = Value(true);
    result["uid"] = Value::uint32(gotUid);
    result["subject"] = Value(decodeWords(etpan, env ? env->env_subject : nullptr));
    result["date"] = Value::int64(envelopeDate(etpan, env ? env->env_date : nullptr));
    result["message_id"] =
        Value(std::string(env && env->env_message_id ? env->env_message_id : ""));
    remaining = static_cast<long>(found) - 1;
    result["remaining"] = Value::native(remaining);
    if (env && env->env_from) addAddress(etpan, env->env_from->frm_list, "from", result);
    if (env && env->env_to) addAddress(etpan, env->env_to->to_list, "to", result);
  }

  const std::string format = source.Format.empty() ? std::string("raw") : source.Format;
  if (body && bodyLen > 0 && format != "none" && format != "null") {
    addBodyVariables(run, std::string_view(body, bodyLen), format, source.Pattern, source.Delimiter,
                     result, source.PatternRegex.get());
  }
  logf("[{}] fetchIMAP - grabbed 1 message (UID: {}), {} remaining in queue", run, gotUid,
       remaining);
  return result;
}

Status Action_imap_mark_seen(const CallContext& call, const Action& action, const VarMap& params) {
  const std::string& run = call.runId;
  const std::string address = expandByTemplate(action.Address, params);
  const std::string username = expandByTemplate(action.Username, params);
  const std::string password = expandByTemplate(action.Password, params);
  const std::string mailbox = expandByTemplate(action.Path, params);
  std::string uidText;
  if (auto it = params.find("uid"); it != params.end() && !it->second.isNull() &&
                                    !(it->second.isString() && it->second.asString().empty())) {
    uidText = defaultText(it->second);
  } else {
    uidText = expandByTemplate(action.Payload, params);
  }
  uint32_t uid = 0;
  bool parsed = !uidText.empty() && uidText.size() <= 10;
  uint64_t v = 0;
  for (char c : uidText) {
    if (c < '0' || c > '9') {
      parsed = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (parsed && v <= UINT32_MAX) uid = static_cast<uint32_t>(v);
  if (uid == 0) {
    Error e("invalid or missing UID: " + uidText);
    logf("[{}] Action_imap_mark_seen - {}", run, e.message);
    return std::unexpected(e);
  }
  if (address.empty() || username.empty() || password.empty()) {
    return fail("missing IMAP connection params");
  }
  auto loaded = etpanLibrary();
  if (!loaded) return std::unexpected(loaded.error());
  const ServerAddress server = serverAddress(address, "993");
  ImapSession session(**loaded, call.engine.observer(), "imap_mark_seen", action.ID,
                      imapLimits(action.MaxSize), MailClock::now() + mailTimeLimit(action.Timeout));
  if (auto c = session.connect(server, action.Insecure, call.engine.options().extraCaFile); !c) {
    return c;
  }
  if (auto l = session.login(username, password, action.Insecure); !l) return l;
  if (auto s = session.select(mailbox); !s) return s;

  const EtpanLibrary& etpan = **loaded;
  mailimap_set* set = etpan.mailimap_set_new_single(uid);
  mailimap_flag_list* flags = etpan.mailimap_flag_list_new_empty();
  etpan.mailimap_flag_list_add(flags, etpan.mailimap_flag_new_seen());
  mailimap_store_att_flags* att = etpan.mailimap_store_att_flags_new_add_flags_silent(flags);
  int r = etpan.mailimap_uid_store(session.get(), set, att);
  etpan.mailimap_store_att_flags_free(att);
  etpan.mailimap_set_free(set);
  if (!imapOk(r)) {
    Error e = session.error(r);
    logf("[{}] Action_imap_mark_seen - store error: {}", run, e.message);
    return std::unexpected(e);
  }
  logf("[{}] Action_imap_mark_seen - success: UID {} marked as read", run, uid);
  return {};
}

}  // namespace tq
