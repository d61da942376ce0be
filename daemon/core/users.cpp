/*
 * Looks up accounts in the system's user database by name or by id. Both public functions hand
 * their own call and error wording to lookupAccount, which owns the buffer, retries and reports
 * failures. The strings of a found entry point into that buffer, so accountOf copies them before
 * it goes.
 */
#include "core/users.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/sys.h"

namespace tq {

namespace {

UserAccount accountOf(const passwd& pw) {
  UserAccount a;
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  a.name = pw.pw_name ? pw.pw_name : "";
  std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
  // "Media Box,Room 4" gives "Media Box"; without a comma find returns npos and the whole field is
  // kept.
  a.displayName = gecos.substr(0, gecos.find(','));
  a.home = pw.pw_dir ? pw.pw_dir : "";
  return a;
}

// Runs one look-up, growing the buffer while the entry does not fit. `key`
// names the key when the look-up fails ("username NAME"), `unknown` the
// missing entry ("user NAME").
template <typename Lookup>
Result<UserAccount> lookupAccount(const std::string& key, const std::string& unknown,
                                  Lookup lookup) {
  // sysconf may answer -1 for no fixed limit, and its number is only a first guess.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int err = lookup(&pw, buf.data(), buf.size(), &found);
    // From 4096 bytes, eight doublings reach 1 MiB; ERANGE at that size is reported as an error,
    // so the loop ends.
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) return fail(fmt::format("user: lookup {}: {}", key, errnoText(err)));
    // No error and no entry means the account does not exist; found is null after a failure too,
    // so err is tested first.
    if (!found) return fail("user: unknown " + unknown);
    return accountOf(pw);
  }
}

}  // namespace

Result<UserAccount> userByName(const std::string& name) {
  return lookupAccount("username " + name, "user " + name,
                       [&name](passwd* pw, char* buf, size_t n, passwd** out) {
                         return getpwnam_r(name.c_str(), pw, buf, n, out);
                       });
}

Result<UserAccount> userById(uid_t uid) {
  const std::string id = std::to_string(uid);
  return lookupAccount("userid " + id, "userid " + id,
                       [uid](passwd* pw, char* buf, size_t n, passwd** out) {
                         return getpwuid_r(uid, pw, buf, n, out);
                       });
}

}  // namespace tq
