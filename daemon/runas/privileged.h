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
// The owner of the folder can still move files around in it, for instance
// put back an older list the daemon once wrote. So the daemon records the
// generation and SHA-256 digest of the list it wrote last in its own state
// folder (root only), writes the generation into the file, and trusts only
// the file of exactly that generation and digest. While no record exists (a
// list written before records were kept), a file is trusted as before.
//
// The two files live in different folders, so an update cannot replace both
// at once: the record first names the new list as pending beside the one in
// force, the new file is renamed into place, and the record then names it
// alone. Meanwhile either list is trusted, so a crash at any point leaves a
// list that works (the old or the new one, never a mix), and the next start
// settles what it finds (recoverPrivilegedConfig).
//
// All operations may run at the same time from any threads; the file is
// read anew for every resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/engine.h"

namespace tq {

inline constexpr char kPrivilegedConfigFile[] = "privileged.json";
// In the state folder: the generation and digest of the list written last.
inline constexpr char kPrivilegedStateFile[] = "privileged.state";

// `allowed_run_as` of a request: absent is written as null, empty as [].
using RunAsList = std::optional<std::vector<std::string>>;

// Replaces privileged.json in the engine's configuration folder and records
// it in the engine's state folder.
Status writePrivilegedConfig(Engine& engine, const RunAsList& allowedRunAs);

// The account `runAs` may run as when privileged.json in the engine's
// configuration folder allows it; otherwise an error explaining the refusal
// (callers report it as "run_as %q denied: %v").
Result<UserAccount> resolvePrivilegedUser(Engine& engine, const std::string& runAs);

// At start: settles an update that a crash interrupted (the record names
// the list that is in place: the new one when its rename happened, else the
// old one), puts an approved list found complete beside the file into place,
// removes temporary files of interrupted writes, and logs what it found and
// did ("recoverPrivilegedConfig - ...").
void recoverPrivilegedConfig(Engine& engine);

// The same for an explicit file path and state folder (created with mode
// 0700 when missing).
Status writePrivilegedConfigFile(const std::string& path, const RunAsList& allowedRunAs,
                                 const std::string& stateDir);
Result<UserAccount> resolvePrivilegedUserFile(const std::string& path, const std::string& runAs,
                                              const std::string& stateDir);
// Returns the lines recoverPrivilegedConfig logs. `path` may be empty (no
// configuration folder yet): an interrupted update is settled all the same.
std::vector<std::string> recoverPrivilegedConfigFile(const std::string& path,
                                                     const std::string& stateDir);
// Without a state folder: no generation is written or checked.
Status writePrivilegedConfigFile(const std::string& path, const RunAsList& allowedRunAs);
Result<UserAccount> resolvePrivilegedUserFile(const std::string& path, const std::string& runAs);

// The file's content: an object with "version" 1, the generation when there
// is one, and "allowed_run_as", indented by two blanks, without a final line
// feed.
std::string encodePrivilegedConfig(const RunAsList& allowedRunAs,
                                   std::optional<uint64_t> generation = std::nullopt);

// The lowercase hex SHA-256 digest of `data`.
std::string sha256Hex(std::string_view data);

}  // namespace tq
