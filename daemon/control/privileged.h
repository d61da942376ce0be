// The privileged run-as list: privileged.json in the configuration folder
// names the users that shell commands may run as. Only the daemon writes it
// (after polkit said yes), and it is trusted only while it is owned by root
// and not writable by group or others.
//
// The folder belongs to the device user, so the file is never written through
// or read through a link: a new list goes to a temporary file in the same
// folder that is then renamed over privileged.json (a reader sees the old or
// the new list, never part of one), and a reader opens the file without
// following a symbolic link and checks owner and mode on what it opened.
//
// Both operations may run at the same time from any threads; the file is
// read anew for every resolution.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/engine.h"

namespace tq {

inline constexpr char kPrivilegedConfigFile[] = "privileged.json";

// `allowed_run_as` of a request: absent is written as null, empty as [].
using RunAsList = std::optional<std::vector<std::string>>;

// Replaces privileged.json in the engine's configuration folder.
Status writePrivilegedConfig(Engine& engine, const RunAsList& allowedRunAs);

// The account `runAs` may run as when privileged.json in the engine's
// configuration folder allows it; otherwise an error explaining the refusal
// (callers report it as "run_as %q denied: %v").
Result<UserAccount> resolvePrivilegedUser(Engine& engine, const std::string& runAs);

// The same for an explicit file path.
Status writePrivilegedConfigFile(const std::string& path, const RunAsList& allowedRunAs);
Result<UserAccount> resolvePrivilegedUserFile(const std::string& path, const std::string& runAs);

// The file's content: an object with "version" 1 and "allowed_run_as",
// indented by two blanks, without a final line feed.
std::string encodePrivilegedConfig(const RunAsList& allowedRunAs);

// The account of a user name from the user database.
Result<UserAccount> lookupUserAccount(const std::string& name);

}  // namespace tq
