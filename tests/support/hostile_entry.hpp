#pragma once
// What another program can put in place of a folder or a file of ours: a symbolic link to
// something outside, a FIFO, or a mount point (a bind mount of something outside, made in a
// mount namespace of a forked child of its own, so that the test's own view of the system never
// changes and the mount goes with the child).

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "support/forked.hpp"

namespace quorin::test {

enum class Hostile { Link, Fifo, Mount };

inline const char* hostile_name(Hostile kind) {
  switch (kind) {
    case Hostile::Link:
      return "link";
    case Hostile::Fifo:
      return "FIFO";
    case Hostile::Mount:
      return "mount";
  }
  return "?";
}

inline constexpr Hostile kHostileKinds[] = {Hostile::Link, Hostile::Fifo, Hostile::Mount};

// In the calling process: a mount namespace of its own whose mounts reach no other process.
// False when it cannot be had.
inline bool own_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Puts `kind` at `at` (which must not exist), standing for a folder when `folder` says so, else for
// a file: a link to `outside` (a folder or a file that exists), a FIFO, or a bind mount of
// `outside` over a fresh entry there. A mount needs own_mount_namespace() first. Whether it
// worked.
inline bool place_hostile(Hostile kind, const std::filesystem::path& at, const std::filesystem::path& outside,
                          bool folder) {
  std::error_code ec;
  std::filesystem::create_directories(at.parent_path(), ec);
  switch (kind) {
    case Hostile::Link:
      return ::symlink(outside.c_str(), at.c_str()) == 0;
    case Hostile::Fifo:
      return ::mkfifo(at.c_str(), 0644) == 0;
    case Hostile::Mount:
      if (folder) {
        if (::mkdir(at.c_str(), 0755) != 0) return false;
      } else {
        std::ofstream(at) << "placeholder";
      }
      return ::mount(outside.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  return false;
}

// Runs `body` in a forked child with a mount namespace of its own; its exit code (0 when body
// answered true, 2 when the namespace could not be had).
template <class F>
int in_mount_namespace(F&& body) {
  return exit_code(in_child([&] {
    if (!own_mount_namespace()) ::_exit(2);
    return body();
  }));
}

}  // namespace quorin::test
