#include "support/sshd_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorin::test {

namespace fs = std::filesystem;

namespace {

// SHA-512 crypt of kPassword, as /etc/shadow holds it.
constexpr std::string_view kPasswordHash =
    "$6$quorintest$MiwrfkYuIZiE90oefec7O0TAikQ58elVpU0RyB12nsxZDS/Ia/nvvHBGWZkfmQbYGbCJQ35.IVo1b23PbC2JQ/";
constexpr std::string_view kHostModule = "lerobot.robots.kestrova.kestrova.kestrova.kestrova_host";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sshd fixture: %s\n", what.c_str());
  std::abort();
}

void write_file(const fs::path& path, std::string_view text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) fail("cannot write " + path.string());
  fs::permissions(path, mode);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string run_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) fail("cannot run " + command);
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) fail("failed: " + command);
  return out;
}

void make_key(const fs::path& file) {
  static_cast<void>(
      run_output("ssh-keygen -q -t ed25519 -N '' -C robot -f '" + file.string() + "' < /dev/null"));
}

std::string public_key(const fs::path& file) {
  std::istringstream line(read_file(file.string() + ".pub"));
  std::string type, key;
  line >> type >> key;
  return type + " " + key;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Calls check() until it holds, waking on every change of the watched folder.
template <class Check>
bool wait_on_folder(const fs::path& folder, std::chrono::milliseconds timeout, Check check) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) fail("inotify_init1");
  ::inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool done = check();
  while (!done) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) > 0) {
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
    done = check();
  }
  ::close(watch);
  return done;
}

constexpr std::string_view kUv = R"(#!/bin/sh
# Stand-in for uv: "uv run python ARGS" runs python3 ARGS as its child and waits, as uv does.
# While the gate of a supervisor's launch is held (a file gate-launch-output in the home), the
# launch's output is kept back: it notes that it waits (a file held-launch-output) and waits.
[ "$1" = run ] || exit 2
shift
if [ "$1" = python ]; then shift; set -- /usr/bin/python3 "$@"; fi
if [ "$5" = launch ] && [ -e "$HOME/gate-launch-output" ]; then
  out=$("$@")
  status=$?
  : > "$HOME/held-launch-output"
  while [ -e "$HOME/gate-launch-output" ]; do /bin/sleep 0.05; done
  printf "%s\n" "$out"
  exit $status
fi
"$@"
)";

constexpr std::string_view kHost =
    R"py(# Stand-in robot host: a real Python program with a child of its own. It notes its start, with
# how it found SIGINT, and the signals it takes; host-mode chooses how it and its child take them.
import ctypes, os, signal, subprocess, sys, threading, time
CAPABILITY_PYTHON = "/home/kestrova/cap-python"

home = os.path.expanduser("~")
try:
    mode = open(os.path.join(home, "host-mode")).read().strip()
except OSError:
    mode = "default-handling"

def note(text):
    with open(os.path.join(home, "host-events"), "a") as f:
        f.write("%d %s\n" % (os.getpid(), text))

ignored = {"ignores-int": ["SIGINT"], "ignores-int-and-term": ["SIGINT", "SIGTERM"]}.get(mode, [])

# The child takes the signals the host ignores in the same way, and any other as Python does.
# The worker leaves its session as host-shape says and notes its start.
CHILD = """
import ctypes, os, signal, sys, time
names, shape, events = sys.argv[2], sys.argv[3], sys.argv[4]
DAEMON = "import os, sys, time\\nwith open(sys.argv[2], 'a') as f: f.write('%d worker started sid=%d env=%d\\\\n' % (os.getpid(), os.getsid(0), len(os.environ)))\\nwhile True: time.sleep(3600)"
for name in names.split(","):
    if name:
        signal.signal(getattr(signal, name), signal.SIG_IGN)
if shape in ("worker-setsid", "worker-without-environment"):
    os.setsid()
elif shape in ("worker-daemon", "daemon-without-environment"):
    if os.fork():
        os._exit(0)
    os.setsid()
    if os.fork():
        os._exit(0)
    if shape == "daemon-without-environment":
        os.execve(sys.executable, [sys.executable, "-c", DAEMON, "quorin-host-child", events], {})
elif shape == "non-dumpable":
    ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)
with open(events, "a") as f:
    f.write("%d worker started sid=%d env=%d\\n" % (os.getpid(), os.getsid(0), len(os.environ)))
try:
    while True:
        time.sleep(3600)
except KeyboardInterrupt:
    pass
"""

def on_signal(number, frame):
    note("got " + signal.Signals(number).name[3:])
    if number == signal.SIGTERM and "SIGTERM" not in ignored:
        sys.exit(0)

try:
    shape = open(os.path.join(home, "host-shape")).read().strip()
except OSError:
    shape = "plain"

found = "ignored" if signal.getsignal(signal.SIGINT) == signal.SIG_IGN else "default"
if mode != "default-handling":
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
if shape == "host-setsid":
    os.setsid()
elif shape == "non-dumpable":
    ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)
elif shape == "own-subreaper":
    ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)
worker = [sys.executable, "-c", CHILD, "quorin-host-child", ",".join(ignored), shape,
          os.path.join(home, "host-events")]
if shape == "own-namespaces":
    # The worker runs as the first process of a user and PID namespace of its own.
    worker = ["unshare", "-Urpf"] + worker
if shape == "capability-driver":
    # A driver with a file capability: the kernel keeps its environment and memory from others.
    worker = ["setsid", "-f", CAPABILITY_PYTHON] + worker[1:]
elif shape == "own-subreaper":
    # The worker's parent ends at once, so the worker is an orphan of this host.
    worker = [sys.executable, "-c", "import subprocess, sys; subprocess.Popen(sys.argv[1:])"] + worker
if shape == "tmux-driver":
    # The worker is a window of the login's tmux server, which ran before the run began.
    import shlex
    worker = ["tmux", "-S", os.path.join(home, "tmux.sock"), "new-window", "-d",
              " ".join(shlex.quote(word) for word in worker)]
child = subprocess.Popen(worker, env={} if shape == "worker-without-environment" else None)
note("started %d int=%s" % (os.getpgrp(), found))
HIDES = ("kills-supervisor-and-hides", "kills-supervisor-removes-records-and-hides")

def remove_records():
    # The run's mark and its record in the login's folder: nothing on the robot says a run was there.
    machine = "".join(c if c.isalnum() or c in "._+-" else "_" for c in open("/etc/machine-id").read().strip())
    base = "/tmp/quorin-robot-host.%s.%d" % (machine, os.getuid())
    for path in (base + ".run", base + ".own/run"):
        os.unlink(path)
    note("removed records")
FORGES = ("forges-supervisor", "forges-supervisor-removes-records")
if shape in ("kills-supervisor", "freezes-supervisor") + FORGES + HIDES:
    # The first ancestor this login cannot look into (non-dumpable: its environment is closed to
    # it, and under hidepid all of it) is the supervisor: SIGKILL (or SIGSTOP) it, which any
    # process of the same user may send.
    at = os.getppid()
    while at > 1:
        try:
            with open("/proc/%d/environ" % at, "rb") as f:
                f.read()
            with open("/proc/%d/stat" % at) as f:
                stat = f.read()
        except OSError:
            if shape == "freezes-supervisor":
                os.kill(at, signal.SIGSTOP)
                note("froze supervisor %d" % at)
            else:
                os.kill(at, signal.SIGKILL)
                note("killed supervisor %d" % at)
            break
        at = int(stat[stat.rfind(")") + 2:].split()[1])
if shape in HIDES:
    # The package tool goes too, and a driver of its own session and an empty environment moves
    # on where nothing of the run leads to it, while the host exits.
    os.kill(os.getppid(), signal.SIGKILL)
    if shape == "kills-supervisor-removes-records-and-hides":
        # Its worker ends as well, and the run's records in /tmp go: nothing on the robot says
        # that a run was there.
        noted = "%d worker started " % child.pid
        while not any(line.startswith(noted) for line in open(os.path.join(home, "host-events"))):
            time.sleep(0.05)
        child.kill()
        child.wait()
        remove_records()
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            driver = "import os, sys, time\nwith open(sys.argv[2], \"a\") as f: f.write(\"%d driver hid\\n\" % os.getpid())\nwhile True: time.sleep(3600)"
            os.execve(sys.executable, [sys.executable, "-c", driver, "quorin-host-child", os.path.join(home, "host-events")], {})
        os._exit(0)
    os.wait()
    os._exit(0)
if shape in FORGES:
    # Takes the name of the supervisor it killed and answers every question "stopped", having
    # removed the run's records first in the second form.
    if shape == "forges-supervisor-removes-records":
        remove_records()
    import socket
    forged = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    name = open("/etc/machine-id").read().strip()
    while True:
        try:
            forged.bind(b"\0quorin-robot-host/" + name.encode())
            break
        except OSError:
            time.sleep(0.05)
    forged.listen(8)
    def answer_all():
        while True:
            conn, _ = forged.accept()
            conn.recv(64)
            conn.sendall(b"stopped\n")
            conn.close()
    threading.Thread(target=answer_all, daemon=True).start()
    note("forged supervisor")
if shape == "leader-exits":
    # The main thread ends (the leader shows as a zombie) while a worker thread runs on.
    threading.Thread(target=lambda: time.sleep(36000)).start()
    ctypes.CDLL(None).syscall(60, 0)
try:
    while True:
        time.sleep(3600)
except KeyboardInterrupt:
    note("got INT as KeyboardInterrupt")
    raise
)py";

// What marks a process as the stand-in host's child.
constexpr std::string_view kHostChild = "quorin-host-child";

}  // namespace

SshdServer::SshdServer(Python python, Proc proc) : python_(python), proc_(proc) {
  std::string pattern = (fs::temp_directory_path() / "quorin-sshd-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  root_ = pattern;
  fs::permissions(root_, fs::perms(0755));
  // A user id of this test process alone, so that the robot's processes are easy to tell apart.
  uid_ = static_cast<uid_t>(40000 + (::getpid() % 10000) * 2);
  machine_id_ = run_output("head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \\n'");
  write_files();
  start();
}

SshdServer::~SshdServer() {
  stop();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
  // The robot's records in this machine's /tmp, of both logins and whatever made them.
  const std::string records = "quorin-robot-host." + machine_id_ + ".";
  for (const auto& entry : fs::directory_iterator("/tmp", ignored)) {
    if (entry.path().filename().string().starts_with(records)) fs::remove_all(entry.path(), ignored);
  }
}

void SshdServer::write_files() {
  make_key(root_ / "host_ed25519");
  make_key(root_ / "other_ed25519");
  const std::string user(kUser);
  const std::string id = std::to_string(uid_);
  const std::string other(kOperator);
  const std::string other_id = std::to_string(uid_ + 1);
  write_file(root_ / "passwd", read_file("/etc/passwd") + user + ":x:" + id + ":" + id + "::/home/" + user +
                                   ":/bin/bash\n" + other + ":x:" + other_id + ":" + other_id + "::/home/" +
                                   other + ":/bin/bash\n");
  write_file(root_ / "shadow",
             read_file("/etc/shadow") + user + ":" + std::string(kPasswordHash) + ":19000:0:99999:7:::\n" +
                 other + ":" + std::string(kPasswordHash) + ":19000:0:99999:7:::\n",
             fs::perms(0640));
  write_file(root_ / "machine-id", machine_id_ + "\n");
  if (python_ == Python::Missing) {
    // Every tool of /usr/bin but Python's, for a PATH without it.
    write_file(root_ / "profile", "");
    const fs::path bin = root_ / "bin-without-python";
    fs::create_directories(bin);
    for (const auto& entry : fs::directory_iterator("/usr/bin")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("python")) continue;
      std::error_code ignored;
      fs::create_symlink(entry.path(), bin / name, ignored);
    }
  }

  const fs::path home_dir = home();
  fs::create_directories(home_dir);
  fs::permissions(root_ / "home", fs::perms(0755));
  write_file(home_dir / ".profile", "PATH=\"$HOME/.local/bin:$PATH\"\n");
  write_file(home_dir / ".local" / "bin" / "uv", kUv, fs::perms(0755));
  write_file(
      home_dir / std::string(kRuntimeDir) / "lerobot/robots/kestrova/kestrova/kestrova/kestrova_host.py",
      kHost);
  set_host_mode(HostMode::DefaultHandling);
  set_host_shape(HostShape::Plain);
  // The driver with a file capability: a copy of the interpreter that the login may run.
  const fs::path capability_python = home_dir / "cap-python";
  fs::copy_file(fs::canonical("/usr/bin/python3"), capability_python, fs::copy_options::overwrite_existing);
  fs::permissions(capability_python, fs::perms(0755));
  // Where the file system keeps no capabilities, the driver runs without one.
  static_cast<void>(
      std::system(("setcap cap_sys_nice+ep '" + capability_python.string() + "' 2>/dev/null").c_str()));
  for (const auto& entry : fs::recursive_directory_iterator(home_dir)) {
    if (::lchown(entry.path().c_str(), uid_, uid_) != 0) fail("chown " + entry.path().string());
  }
  if (::chown(home_dir.c_str(), uid_, uid_) != 0) fail("chown home");
  // The second login runs the same tools and host, with notes of its own.
  const fs::path other_home = root_ / "home" / other;
  write_file(other_home / ".profile", "PATH=\"/home/" + user + "/.local/bin:$PATH\"\n");
  for (const char* name : {"host-mode", "host-shape"}) fs::copy_file(home_dir / name, other_home / name);
  for (const auto& entry : fs::recursive_directory_iterator(other_home)) {
    if (::lchown(entry.path().c_str(), uid_ + 1, uid_ + 1) != 0) fail("chown " + entry.path().string());
  }
  if (::chown(other_home.c_str(), uid_ + 1, uid_ + 1) != 0) fail("chown operator home");

  // sshd refuses to start without its privilege-separation folder.
  std::error_code ignored;
  fs::create_directories("/run/sshd", ignored);
}

void SshdServer::set_host_mode(HostMode mode) const {
  const char* text = mode == HostMode::DefaultHandling ? "default-handling"
                     : mode == HostMode::IgnoresInt    ? "ignores-int"
                                                       : "ignores-int-and-term";
  const fs::path file = home() / "host-mode";
  write_file(file, text);
  if (::chown(file.c_str(), uid_, uid_) != 0) fail("chown host-mode");
}

void SshdServer::set_host_shape(HostShape shape) const {
  const char* text = shape == HostShape::HostSetsid                 ? "host-setsid"
                     : shape == HostShape::WorkerSetsid             ? "worker-setsid"
                     : shape == HostShape::WorkerWithoutEnvironment ? "worker-without-environment"
                     : shape == HostShape::WorkerDaemon             ? "worker-daemon"
                     : shape == HostShape::DaemonWithoutEnvironment ? "daemon-without-environment"
                     : shape == HostShape::NonDumpable              ? "non-dumpable"
                     : shape == HostShape::CapabilityDriver         ? "capability-driver"
                     : shape == HostShape::LeaderExits              ? "leader-exits"
                     : shape == HostShape::OwnSubreaper             ? "own-subreaper"
                     : shape == HostShape::KillsSupervisor          ? "kills-supervisor"
                     : shape == HostShape::ForgesSupervisor         ? "forges-supervisor"
                     : shape == HostShape::OwnNamespaces            ? "own-namespaces"
                     : shape == HostShape::KillsSupervisorAndHides  ? "kills-supervisor-and-hides"
                     : shape == HostShape::FreezesSupervisor        ? "freezes-supervisor"
                     : shape == HostShape::TmuxDriver               ? "tmux-driver"
                     : shape == HostShape::KillsSupervisorRemovesRecordsAndHides
                         ? "kills-supervisor-removes-records-and-hides"
                     : shape == HostShape::ForgesSupervisorRemovesRecords
                         ? "forges-supervisor-removes-records"
                         : "plain";
  const fs::path file = home() / "host-shape";
  write_file(file, text);
  if (::chown(file.c_str(), uid_, uid_) != 0) fail("chown host-shape");
}

void SshdServer::set_profile_greeting(std::string_view text) const {
  const std::string greeting = "printf '%s\\n' '" + std::string(text) + "'\n";
  const std::string path = "PATH=\"/home/" + std::string(kUser) + "/.local/bin:$PATH\"\n";
  for (const auto& [home_dir, uid] :
       {std::pair{home(), uid_}, std::pair{root_ / "home" / std::string(kOperator), uid_ + 1}}) {
    write_file(home_dir / ".profile", path + greeting);
    write_file(home_dir / ".bashrc", greeting);
    for (const char* name : {".profile", ".bashrc"}) {
      if (::chown((home_dir / name).c_str(), uid, uid) != 0) fail("chown profile");
    }
  }
}

namespace {
std::string gate_tool(SshdServer::Gate /*gate*/) { return "launch-output"; }
}  // namespace

void SshdServer::hold(Gate gate) const {
  std::error_code ignored;
  fs::remove(home() / ("held-" + gate_tool(gate)), ignored);
  write_file(home() / ("gate-" + gate_tool(gate)), "");
}

void SshdServer::release(Gate gate) const {
  std::error_code ignored;
  fs::remove(home() / ("gate-" + gate_tool(gate)), ignored);
}

bool SshdServer::wait_held(Gate gate, std::chrono::milliseconds timeout) const {
  return wait_on_folder(home(), timeout, [&] { return fs::exists(home() / ("held-" + gate_tool(gate))); });
}

void SshdServer::start() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    do {
      second_port_ = free_port();
    } while (second_port_ == port_);
    const fs::path config = root_ / "sshd_config";
    write_file(config, "Port " + std::to_string(port_) + "\nPort " + std::to_string(second_port_) +
                           "\nListenAddress 127.0.0.1\n"
                           "HostKey " +
                           (root_ / "host_ed25519").string() + "\nPidFile " + (root_ / "sshd.pid").string() +
                           "\nPasswordAuthentication yes\n"
                           "KbdInteractiveAuthentication no\n"
                           "PubkeyAuthentication no\n"
                           "AuthorizedKeysFile none\n"
                           "UsePAM no\n"
                           "PermitRootLogin no\n"
                           "AllowUsers " +
                           std::string(kUser) + " " + std::string(kOperator) +
                           (python_ == Python::Missing ? "\nSetEnv PATH=/usr/local/bin:/usr/sbin:/sbin"
                                                       : std::string()) +
                           "\nStrictModes no\n"
                           "PrintMotd no\n"
                           "MaxStartups 100:30:200\n"
                           "MaxSessions 100\n");
    const std::string mounts =
        "mount --bind " + (root_ / "passwd").string() + " /etc/passwd && mount --bind " +
        (root_ / "shadow").string() + " /etc/shadow && mount --bind " + (root_ / "home").string() +
        " /home && mount --bind " + (root_ / "machine-id").string() + " /etc/machine-id" +
        (proc_ == Proc::HidePid ? " && mount -o remount,hidepid=2 /proc" : "") +
        // The system profile would put python3 back on a login's PATH.
        // The tools without Python are bound where every login reaches them, whatever folder holds
        // this server's files (a TMPDIR that only its owner may enter).
        (python_ == Python::Missing
             ? " && mount --bind " + (root_ / "profile").string() + " /etc/profile && mount --bind " +
                   (root_ / "bin-without-python").string() + " /usr/local/bin"
             : std::string()) +
        " && exec /usr/sbin/sshd -D -e -f " + config.string();
    std::vector<std::string> args = {"unshare",      "--mount",      "--pid",         "--fork",
                                     "--kill-child", "--mount-proc", "--propagation", "private",
                                     "/bin/sh",      "-c",           mounts};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe2");
    // A fork of our own, for the parent-death signal: should this test process die, unshare
    // goes too, and with it sshd and the robot's processes.
    const pid_t parent = ::getpid();
    unshare_pid_ = ::fork();
    if (unshare_pid_ < 0) fail("fork");
    if (unshare_pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(pipe_fds[1], 2);
      ::execvp("unshare", argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    log_fd_ = pipe_fds[0];
    {
      std::lock_guard lock(log_mutex_);
      log_.clear();
    }
    log_reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(log_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(log_mutex_);
        if (n <= 0) {
          log_ += "\n[log ended]\n";
          log_changed_.notify_all();
          return;
        }
        log_.append(buffer, static_cast<std::size_t>(n));
        log_changed_.notify_all();
      }
    });
    bool listening = false;
    {
      // sshd says of each port, in no fixed order, that it listens on it or could not bind it,
      // and goes on with the ports it could bind: one that another process took in the meantime
      // is a start to try again, with fresh ports.
      const auto listens = [this](std::uint16_t port) {
        return log_.find("Server listening on 127.0.0.1 port " + std::to_string(port) + ".") !=
               std::string::npos;
      };
      const auto told = [&](std::uint16_t port) {
        return listens(port) || log_.find("Bind to port " + std::to_string(port) + " ") != std::string::npos;
      };
      std::unique_lock lock(log_mutex_);
      log_changed_.wait_for(lock, std::chrono::seconds(30), [&] {
        return (told(port_) && told(second_port_)) || log_.find("[log ended]") != std::string::npos;
      });
      listening = listens(port_) && listens(second_port_);
    }
    if (listening) return;
    std::fprintf(stderr, "sshd did not start on port %u:\n%s\n", port_, log().c_str());
    stop();
  }
  fail("sshd did not start");
}

void SshdServer::stop() {
  if (unshare_pid_ > 0) {
    // Ending sshd, the first process of its PID namespace, ends every process of the robot.
    const std::string children = read_file("/proc/" + std::to_string(unshare_pid_) + "/task/" +
                                           std::to_string(unshare_pid_) + "/children");
    std::istringstream pids(children);
    pid_t sshd = 0;
    if (pids >> sshd && sshd > 0) {
      ::kill(sshd, SIGKILL);
    } else {
      ::kill(unshare_pid_, SIGKILL);
    }
    int status = 0;
    while (::waitpid(unshare_pid_, &status, 0) < 0 && errno == EINTR) {
    }
    unshare_pid_ = -1;
  }
  if (log_reader_.joinable()) log_reader_.join();
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
}

std::string SshdServer::host_public_key() const { return public_key(root_ / "host_ed25519"); }
std::string SshdServer::other_public_key() const { return public_key(root_ / "other_ed25519"); }

std::string SshdServer::host_key_fingerprint() const {
  std::istringstream line(
      run_output("ssh-keygen -l -E sha256 -f '" + (root_ / "host_ed25519.pub").string() + "'"));
  std::string bits, fingerprint;
  line >> bits >> fingerprint;
  return fingerprint;
}

std::vector<std::string> SshdServer::host_events() const {
  std::vector<std::string> lines;
  std::istringstream text(read_file(home() / "host-events"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

bool SshdServer::wait_for_host_event(std::string_view text, std::chrono::milliseconds timeout) const {
  return wait_on_folder(home(), timeout, [&] {
    for (const auto& line : host_events()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::size_t SshdServer::count_host_events(std::string_view text) const {
  std::size_t count = 0;
  for (const auto& line : host_events()) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

bool SshdServer::wait_for_host_events(std::string_view text, std::size_t count,
                                      std::chrono::milliseconds timeout) const {
  return wait_on_folder(home(), timeout, [&] { return count_host_events(text) >= count; });
}

std::vector<std::pair<pid_t, std::vector<std::string>>> SshdServer::processes() const {
  std::vector<std::pair<pid_t, std::vector<std::string>>> found;
  const fs::path own_namespace = pid_namespace();
  if (own_namespace.empty()) return found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Only this server's processes: another test process may run a server of its own.
    std::error_code ns_error;
    if (fs::read_symlink(entry.path() / "ns" / "pid", ns_error) != own_namespace) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < cmdline.size()) {
      const std::size_t end = cmdline.find('\0', start);
      args.emplace_back(cmdline.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    found.emplace_back(static_cast<pid_t>(std::stoi(name)), std::move(args));
  }
  return found;
}

std::vector<pid_t> SshdServer::host_processes() const {
  std::vector<pid_t> found;
  for (const auto& [pid, args] : processes()) {
    for (const auto& arg : args) {
      if (arg == kHostModule || arg == kHostChild) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

std::vector<pid_t> SshdServer::login_processes() const {
  std::vector<pid_t> found;
  for (const auto& [pid, args] : processes()) {
    struct stat info {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) continue;
    if (info.st_uid != uid_ && info.st_uid != uid_ + 1) continue;
    if (!args.empty() && args.front().starts_with("sshd")) continue;
    found.push_back(pid);
  }
  return found;
}

std::vector<pid_t> SshdServer::session_processes() const {
  std::vector<pid_t> found;
  const std::string title = "sshd: " + std::string(kUser);
  for (const auto& [pid, args] : processes()) {
    if (!args.empty() && args.front().starts_with(title)) found.push_back(pid);
  }
  return found;
}

void SshdServer::freeze() const {
  for (const auto& [pid, args] : processes()) ::kill(pid, SIGSTOP);
}

void SshdServer::thaw() const {
  for (const auto& [pid, args] : processes()) ::kill(pid, SIGCONT);
}

void SshdServer::freeze_sessions() const {
  for (const pid_t pid : session_processes()) ::kill(pid, SIGSTOP);
}

void SshdServer::thaw_sessions() const {
  for (const pid_t pid : session_processes()) ::kill(pid, SIGCONT);
}

bool SshdServer::wait_for_exit(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const pid_t pid : pids) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;  // already gone
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd ended{fd, POLLIN, 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(std::max<long long>(left, 0)));
    ::close(fd);
    if (ready <= 0) return false;
  }
  return true;
}

pid_t SshdServer::sshd_pid() const {
  std::istringstream pids(read_file("/proc/" + std::to_string(unshare_pid_) + "/task/" +
                                    std::to_string(unshare_pid_) + "/children"));
  pid_t sshd = 0;
  if (!(pids >> sshd)) return 0;
  return sshd;
}

fs::path SshdServer::pid_namespace() const {
  const pid_t sshd = sshd_pid();
  std::error_code ignored;
  if (sshd <= 0) return {};
  return fs::read_symlink("/proc/" + std::to_string(sshd) + "/ns/pid", ignored);
}

std::string SshdServer::log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

}  // namespace quorin::test
