/*
 * Reads a whole file and finds the user's home directory through POSIX calls. read_whole_file
 * opens with close-on-exec, rejects directories after fstat, reserves the size a regular file
 * reports and reads 16 KiB chunks until end of file, retrying reads cut short by a signal; the Fd
 * holder closes the descriptor on every return path. home_dir prefers HOME and otherwise asks the
 * password database, growing its buffer while the lookup reports ERANGE.
 */
#include "platform/os/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kivo::platform {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Unexpected(last_error());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return Unexpected(std::make_error_code(std::errc::is_a_directory));
  std::string out;
  // The size only reserves room: reading runs to end of file, so a file that grows or shrinks
  // meanwhile still yields what was read, and a reported size of 0 still reads everything.
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  while (true) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    // Doubling from the 16384 fallback goes 32 KiB, 64 KiB and so on up to 1 MiB; an ERANGE at 1
    // MiB falls through to the check below and yields nullopt.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    break;
  }
  if (entry.pw_dir == nullptr || *entry.pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(entry.pw_dir);
}

}  // namespace kivo::platform
