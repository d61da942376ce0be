// Who is at the other end of a control socket connection, and whether the
// system's polkit authority lets that process perform an action.
//
// The process and user ids always come from the kernel (SO_PEERCRED), never
// from anything the client says.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

struct sd_bus;

namespace tq {

inline constexpr char kUpdatePrivilegedConfigAction[] =
    "vokmerel.trellquin.update-privileged-config";

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

// The credentials of the peer of a connected Unix-domain socket, as they were
// when it connected. "connection is not a unix socket" for other sockets.
Result<PeerCredentials> getPeerCredentials(int fd);

// The start time of a process (field 22 of /proc/PID/stat, clock ticks since
// boot). Fails when the process is gone or the record is not as expected.
Result<uint64_t> getProcessStartTime(pid_t pid);
// The same from the text of a stat record; `pid` only names it in errors.
Result<uint64_t> parseProcessStartTime(pid_t pid, std::string_view stat);

// The system's polkit authority, reached over the system bus at the address
// it was built with (the daemon's -system-bus). It keeps one connection,
// opened on first use (and again after it was lost) and closed when the
// object goes; every check holds the object alive.
class PolkitAuthority {
 public:
  explicit PolkitAuthority(std::string systemBusAddress);
  ~PolkitAuthority();
  PolkitAuthority(const PolkitAuthority&) = delete;
  PolkitAuthority& operator=(const PolkitAuthority&) = delete;

  // Asks whether the process `pid` of user `uid` may perform `actionId`,
  // allowing polkit to ask the user to authenticate; waits up to 120 s for
  // the answer. false without error is polkit's "no"; an error means the
  // question could not be asked or answered. Safe from any thread: a check
  // waiting for the user's answer holds no other check up.
  Result<bool> checkPolkitAuthorization(const std::string& actionId, pid_t pid, uid_t uid);

  const std::string& address() const { return address_; }

 private:
  Result<bool> check(const std::string& actionId, pid_t pid, uid_t uid, uint64_t startTime);

  const std::string address_;
  std::mutex mu_;
  sd_bus* bus_ = nullptr;  // guarded by mu_
};

// A check bound to a PolkitAuthority of its own at `systemBusAddress`: what
// the control socket server, which owns the polkit check, asks.
std::function<Result<bool>(const std::string& actionId, pid_t, uid_t)> polkitChecker(
    std::string systemBusAddress);

}  // namespace tq
