// The control socket's place in the file system: its folder, the socket file
// and its removal.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"
#include "core/sys.h"

namespace tq {

// Creates the folder of `socketPath` with its missing parents (mode 0755
// less the umask). The default folder, and one made now, get the daemon as
// owner and the socket group; an existing folder named with -s, such as /tmp
// or a home folder, keeps the owner and group it has.
Status makeSocketFolder(const std::string& socketPath);

// A listening Unix stream socket at a path (close-on-exec, non-blocking).
//
// bind() refuses, leaving everything as it is, when a daemon answers at the
// path ("another daemon answers on PATH"); otherwise it removes what an
// earlier run left there (a socket or a symbolic link only: anything else is
// somebody's data and is refused), binds the socket under a temporary name
// nobody knows with owner the daemon, the socket group and mode 0660, and
// renames it into place. Destroying it closes the socket and removes the
// file, as long as the file at the path is still the one it bound.
class ListeningSocket {
 public:
  static Result<ListeningSocket> bind(const std::string& path);

  ListeningSocket() = default;
  ListeningSocket(ListeningSocket&& o) noexcept;
  ListeningSocket& operator=(ListeningSocket&& o) noexcept;
  ~ListeningSocket();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  void close();

  UniqueFd fd_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace tq
