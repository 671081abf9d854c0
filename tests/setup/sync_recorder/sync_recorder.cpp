// A recorder of the calls that put files and names on the disk or take them away: fsync,
// fdatasync, syncfs, sync, rename, renameat, renameat2, unlink, unlinkat, rmdir and remove, each
// with the absolute paths it acts on, one line per call in the order the calls return. It is
// built twice: as a library that a test preloads (LD_PRELOAD) into a program it starts, and
// linked into the setup tests' own binary, whose calls it then stands in for. It records only
// while $QUORIN_SYNC_LOG names the file to append to, and, when $QUORIN_SYNC_LOG_PROGRAM is set,
// only in a process of that name (so that the children a program starts are not recorded).
//
//   syncfs /home/t/release
//   renameat2 /home/t/.release-update-Ab12Cd /home/t/release exchange
//   fsync /home/t
//   unlink /home/t/.release-update-Ab12Cd/bin/quorin-studio

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <string>

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool recording(const char** log) {
  *log = ::getenv("QUORIN_SYNC_LOG");
  if (*log == nullptr || **log == '\0') return false;
  const char* program = ::getenv("QUORIN_SYNC_LOG_PROGRAM");
  return program == nullptr || *program == '\0' || ::strcmp(program, program_invocation_short_name) == 0;
}

std::string link_text(const std::string& link) {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string("?");
}

std::string fd_path(int fd) {
  if (fd == AT_FDCWD) {
    std::array<char, 4096> buffer{};
    return ::getcwd(buffer.data(), buffer.size()) != nullptr ? std::string(buffer.data()) : std::string("?");
  }
  return link_text("/proc/self/fd/" + std::to_string(fd));
}

std::string at_path(int dirfd, const char* name) {
  if (name == nullptr) return "?";
  if (name[0] == '/') return name;
  return fd_path(dirfd) + "/" + name;
}

void note(const std::string& line) {
  const char* log = nullptr;
  if (!recording(&log)) return;
  const int saved = errno;
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string whole = line + "\n";
    (void)!::write(fd, whole.data(), whole.size());
    ::close(fd);
  }
  errno = saved;
}

bool on() {
  const char* log = nullptr;
  return recording(&log);
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static const auto next = real<int (*)(int)>("fsync");
  const int done = next(fd);
  if (done == 0 && on()) note("fsync " + fd_path(fd));
  return done;
}

int fdatasync(int fd) {
  static const auto next = real<int (*)(int)>("fdatasync");
  const int done = next(fd);
  if (done == 0 && on()) note("fdatasync " + fd_path(fd));
  return done;
}

int syncfs(int fd) {
  static const auto next = real<int (*)(int)>("syncfs");
  const int done = next(fd);
  if (done == 0 && on()) note("syncfs " + fd_path(fd));
  return done;
}

void sync() {
  static const auto next = real<void (*)()>("sync");
  next();
  if (on()) note("sync");
}

int rename(const char* from, const char* to) {
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  const bool record = on();
  const std::string a = record ? at_path(AT_FDCWD, from) : std::string();
  const std::string b = record ? at_path(AT_FDCWD, to) : std::string();
  const int done = next(from, to);
  if (done == 0 && record) note("rename " + a + " " + b);
  return done;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  const bool record = on();
  const std::string a = record ? at_path(from_dir, from) : std::string();
  const std::string b = record ? at_path(to_dir, to) : std::string();
  const int done = next(from_dir, from, to_dir, to);
  if (done == 0 && record) note("rename " + a + " " + b);
  return done;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static const auto next = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  const bool record = on();
  const std::string a = record ? at_path(from_dir, from) : std::string();
  const std::string b = record ? at_path(to_dir, to) : std::string();
  const int done = next(from_dir, from, to_dir, to, flags);
  if (done == 0 && record) {
    note("renameat2 " + a + " " + b + ((flags & RENAME_EXCHANGE) != 0 ? " exchange" : ""));
  }
  return done;
}

int unlink(const char* path) {
  static const auto next = real<int (*)(const char*)>("unlink");
  const bool record = on();
  const std::string a = record ? at_path(AT_FDCWD, path) : std::string();
  const int done = next(path);
  if (done == 0 && record) note("unlink " + a);
  return done;
}

int unlinkat(int dir, const char* path, int flags) {
  static const auto next = real<int (*)(int, const char*, int)>("unlinkat");
  const bool record = on();
  const std::string a = record ? at_path(dir, path) : std::string();
  const int done = next(dir, path, flags);
  if (done == 0 && record) note(std::string((flags & AT_REMOVEDIR) != 0 ? "rmdir " : "unlink ") + a);
  return done;
}

int rmdir(const char* path) {
  static const auto next = real<int (*)(const char*)>("rmdir");
  const bool record = on();
  const std::string a = record ? at_path(AT_FDCWD, path) : std::string();
  const int done = next(path);
  if (done == 0 && record) note("rmdir " + a);
  return done;
}

int remove(const char* path) {
  static const auto next = real<int (*)(const char*)>("remove");
  const bool record = on();
  const std::string a = record ? at_path(AT_FDCWD, path) : std::string();
  const int done = next(path);
  if (done == 0 && record) note("remove " + a);
  return done;
}

}  // extern "C"
