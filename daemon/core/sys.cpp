/*
 * Closes owned descriptors and reads files whole through the C library, turning errno values into
 * error texts.
 */
#include "core/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tq {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errnoText(int err) { return std::generic_category().message(err); }

Result<std::string> readAll(int fd) {
  std::string content;
  struct stat st {};
  // The size only saves regrowth; the loop below reads until end of file, so pipes and files that
  // change size work too.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    content.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText(errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  // The error text is already made inside readAll, so closing before the check cannot disturb it.
  auto content = readAll(fd);
  ::close(fd);
  if (!content) return fail("read " + path + ": " + content.error().message);
  return content;
}

}  // namespace tq
