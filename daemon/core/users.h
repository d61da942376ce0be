// The user database: one reentrant look-up for every part of the daemon that
// turns a user name or id into an account (the device owner, run-as users).
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace tq {

struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string displayName;  // the first comma-separated field of GECOS
  std::string home;
};

// The account of a user name; the error says "user: unknown user NAME" or
// "user: lookup username NAME: REASON".
Result<UserAccount> userByName(const std::string& name);

// The account of a user id; the error says "user: unknown userid UID" or
// "user: lookup userid UID: REASON".
Result<UserAccount> userById(uid_t uid);

}  // namespace tq
