# The robot's supervisor of robot hosts, run as `python3 -c PROGRAM MARK COMMAND ARGS` by the
# robot's shell program (robot_hosts.sh), which falls back to its own form when this one exits
# with kNoSupervisor before doing anything.
#
# A run is a supervisor and what it starts. The supervisor is the run's child subreaper, so
# every process of the run stays its descendant whatever it does to itself (setsid, double fork,
# a cleared environment, non-dumpable, file capabilities, a leader thread that exits). It holds
# an abstract Unix socket named after the computer (/etc/machine-id): every login of the
# computer sees it, no hidepid hides it, and it is gone with its holder. So one computer runs
# one run at a time whatever login starts it, and the status needs no look at processes.
#
# The status is the shell program's: it looks for the socket in /proc/net/unix. Answers are
# printed on one line after MARK, so that nothing a login profile prints passes for one:
#   launch DIR TOKEN N
#                 "running" when a run holds the socket; else the host's pid (its own session
#                 and group) and "supervised", or nothing when the host could not start
#   end           "none" when no run holds the socket, "stopped" once the supervisor has ended
#                 every process of its run, "left own:PID:NAME..." with what would not end,
#                 "left other:PID:NAME:USER" for a run of a user that this login cannot end, or
#                 "lost" when the supervisor ended without an answer
# The shell program sends no single quote, so none is written here.
import ctypes
import errno
import os
import pwd
import select
import signal
import socket
import struct
import sys
import time

kNoSupervisor = 3
PR_SET_CHILD_SUBREAPER = 36
PR_SET_DUMPABLE = 4
MODULE = "@MODULE@"
VARIABLE = "@VARIABLE@"
# INT, then TERM, then KILL, each with its time in seconds for the run to end.
STEPS = ((signal.SIGINT, 3.0), (signal.SIGTERM, 2.0), (signal.SIGKILL, 2.0))


def prctl(option, value):
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.prctl(option, value, 0, 0, 0) == 0


def computer_name():
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            with open(path) as f:
                text = f.read().strip()
        except OSError:
            continue
        if text:
            return text
    return os.uname().nodename


# The run's processes, one "PID START" a line (START the process's start time in /proc/PID/stat),
# kept by the supervisor while it runs, in a file only the login may read: a run whose supervisor
# was killed (by a process of the run, which shares its user) is still found and ended by it.
RECORD = os.path.expanduser("~/.quorin-robot-host.run")


def start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rfind(")") + 2:].split()
    return fields[19]


def write_record(pids):
    text = "".join("%d %s\n" % (pid, start) for pid in pids for start in [start_time(pid)] if start)
    temporary = RECORD + ".new"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(temporary, RECORD)


def forget_record():
    try:
        os.unlink(RECORD)
    except OSError:
        pass


def recorded():
    # The recorded processes that still run, and those they have started since (by their parent).
    try:
        with open(RECORD) as f:
            lines = f.read().split("\n")
    except OSError:
        return []
    found = set()
    for line in lines:
        words = line.split()
        if len(words) == 2 and words[0].isdigit() and start_time(int(words[0])) == words[1]:
            found.add(int(words[0]))
    if not found:
        return []
    parents = parents_of_all()
    frontier = list(found)
    while frontier:
        at = frontier.pop()
        for kid in children_of(at) | {pid for pid, parent in parents.items() if parent == at}:
            if kid not in found:
                found.add(kid)
                frontier.append(kid)
    return sorted(found)


def end_recorded():
    # Ends what a killed supervisor left: INT, TERM, KILL, each until its grace ends.
    for number, grace in STEPS:
        left = recorded()
        if not left:
            return "stopped"
        for pid in left:
            try:
                os.kill(pid, number)
            except OSError:
                pass
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline and recorded():
            time.sleep(0.1)
    left = recorded()
    if not left:
        return "stopped"
    return "left" + "".join(" own:%d:%s" % (pid, name_of(pid)) for pid in left)


def address():
    return b"\0quorin-robot-host/" + computer_name().encode()


def clean(text):
    kept = "".join(c if c.isascii() and (c.isalnum() or c in "._+-") else "_" for c in text)
    return kept or "_"


def name_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return clean(f.read().strip())
    except OSError:
        return "_"


def user_of(uid):
    try:
        return clean(pwd.getpwuid(uid).pw_name)
    except KeyError:
        return str(uid)


def peer(sock):
    data = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", data)


def say(mark, answer):
    sys.stdout.write(mark + " " + answer + "\n")
    sys.stdout.flush()


def connect():
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(address())
    except OSError:
        sock.close()
        return None
    return sock


def ask(sock, request):
    # The answer is whole once the supervisor has closed the connection: it does so only after
    # it has let go of its socket's name.
    sock.sendall(request.encode() + b"\n")
    answer = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            break
        answer += chunk
    if not answer.endswith(b"\n"):
        return None
    return answer.decode(errors="replace").strip()


# ---- the supervisor ----------------------------------------------------------------------


def children_of(pid):
    # The kernel's own list, readable for this process and every process it may look at.
    found = set()
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found.update(int(child) for child in f.read().split())
        except OSError:
            pass
    return found


def parents_of_all():
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # A leader whose thread ended shows as a zombie while its other threads run: it counts.
        parents[int(entry)] = int(stat[stat.rfind(")") + 2:].split()[1])
    return parents


def descendants():
    # A process that hides itself (non-dumpable, under hidepid) is found through its parent's
    # list of children, and its own children through the parent they name; one whose parent
    # hides as well is found once that parent has ended and it has become this process's child.
    parents = parents_of_all()
    own = os.getpid()
    found = set()
    frontier = [own]
    while frontier:
        at = frontier.pop()
        kids = children_of(at) | {pid for pid, parent in parents.items() if parent == at}
        for kid in kids - found - {own}:
            found.add(kid)
            frontier.append(kid)
    return sorted(found)


class Supervisor:
    def __init__(self, listener):
        self.listener = listener
        self.wake_read, wake_write = os.pipe()
        os.set_blocking(self.wake_read, False)
        os.set_blocking(wake_write, False)
        signal.set_wakeup_fd(wake_write)
        signal.signal(signal.SIGCHLD, lambda number, frame: None)
        self.host = 0

    def reap(self):
        # False once no descendant is left: with the subreaper, every orphan of the run is a
        # child of this process, so no child means no process of the run.
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return False
            if pid == 0:
                return True

    def wait_a_little(self, deadline):
        # Until a child ends, a tenth of a second (an orphan may have become a child
        # meanwhile, which no signal tells), or the deadline; false once the deadline has come.
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        select.select([self.wake_read], [], [], min(left, 0.1))
        self.drain()
        return True

    def drain(self):
        try:
            while os.read(self.wake_read, 512):
                pass
        except BlockingIOError:
            pass

    def end_run(self):
        # Each step signals every process of the run, and each one that joins it (an orphan of
        # a process that ended) while the step waits; the next step begins at its grace's end.
        for number, grace in STEPS:
            deadline = time.monotonic() + grace
            signalled = set()
            while True:
                if not self.reap():
                    return "stopped"
                for pid in set(descendants()) - signalled:
                    signalled.add(pid)
                    try:
                        os.kill(pid, number)
                    except OSError:
                        pass
                if not self.wait_a_little(deadline):
                    break
        left = descendants()
        if not left and not self.reap():
            return "stopped"
        return "left" + "".join(" own:%d:%s" % (pid, name_of(pid)) for pid in left or [self.host])

    def serve(self, conn):
        conn.settimeout(2.0)
        try:
            _, uid, _ = peer(conn)
            request = conn.recv(64).decode(errors="replace").strip()
            if request == "status":
                conn.sendall(b"started %d\n" % self.host)
            elif request == "stop" and uid not in (os.getuid(), 0):
                conn.sendall(b"refused %d\n" % self.host)
            elif request == "stop":
                answer = self.end_run()
                if answer == "stopped":
                    # The name and the record go before the answer, so that no look after it
                    # finds the run, and no record of the next run is removed.
                    self.listener.close()
                    forget_record()
                conn.sendall(answer.encode() + b"\n")
                return answer == "stopped"
        except OSError:
            pass
        finally:
            conn.close()
        return False

    def keep_record(self):
        try:
            write_record(descendants())
        except OSError:
            pass

    def run(self):
        while self.reap():
            self.keep_record()
            ready, _, _ = select.select([self.listener, self.wake_read], [], [], 0.2)
            self.drain()
            if self.listener in ready:
                try:
                    conn, _ = self.listener.accept()
                except OSError:
                    continue
                if self.serve(conn):
                    return
        # Every process of the run ended on its own; the name is still held, so no next run
        # has a record yet.
        forget_record()


def start_host(directory, token):
    # The host runs in a session of its own; its exec failing is told through the pipe.
    told_read, told_write = os.pipe2(os.O_CLOEXEC)
    pid = os.fork()
    if pid == 0:
        try:
            os.close(told_read)
            os.setsid()
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGCHLD, signal.SIGPIPE):
                signal.signal(number, signal.SIG_DFL)
            signal.set_wakeup_fd(-1)
            os.chdir(directory)
            env = dict(os.environ)
            env[VARIABLE] = token
            os.execvpe("uv", ["uv", "run", "python", "-u", "-m", MODULE], env)
        except OSError as error:
            os.write(told_write, str(error.errno).encode())
        os._exit(127)
    os.close(told_write)
    failed = os.read(told_read, 64)
    os.close(told_read)
    return 0 if failed else pid


def launch(mark, directory, token):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        listener.bind(address())
    except OSError as error:
        if error.errno != errno.EADDRINUSE:
            raise
        say(mark, "running")
        return
    if recorded():
        listener.close()
        say(mark, "running")
        return
    listener.listen(8)
    told_read, told_write = os.pipe()
    if os.fork():
        # The launch: tells what the supervisor started, and leaves it running.
        listener.close()
        os.close(told_write)
        with os.fdopen(told_read) as told:
            pid = told.read().strip()
        say(mark, pid + " supervised" if pid.isdigit() and pid != "0" else "")
        return
    os.close(told_read)
    os.setsid()
    prctl(PR_SET_CHILD_SUBREAPER, 1)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(number, signal.SIG_IGN)
    # Nothing of the run may trace this process, which would let it drop the socket.
    prctl(PR_SET_DUMPABLE, 0)
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    supervisor = Supervisor(listener)
    os.set_inheritable(listener.fileno(), False)
    supervisor.host = start_host(directory, token)
    supervisor.keep_record()
    os.write(told_write, str(supervisor.host).encode())
    os.close(told_write)
    supervisor.run()
    os._exit(0)


def end(mark):
    sock = connect()
    if sock is None:
        say(mark, end_recorded() if recorded() else "none")
        return
    with sock:
        pid, uid, _ = peer(sock)
        # The holder of the name is the kernel's word; a holder of another user, whatever it
        # would answer, runs what this login cannot end. Its pid is 0 when it lies outside the
        # robot's view of processes.
        answer = ask(sock, "stop") if uid == os.getuid() or os.getuid() == 0 else "refused"
        # The holder may be a process of a run whose supervisor it killed, answering for it: what
        # the record still holds is ended all the same.
        if uid == os.getuid() and answer is not None and not answer.startswith("left") and recorded():
            answer = end_recorded()
        if answer is None:
            say(mark, "lost")
        elif answer.startswith("refused"):
            say(mark, "left other:%d:%s:%s" % (pid, name_of(pid), user_of(uid)))
        else:
            say(mark, answer)


def main(argv):
    if len(argv) < 2 or not prctl(PR_SET_CHILD_SUBREAPER, 1):
        return kNoSupervisor
    # This process is no run's supervisor yet; what it forks to become one sets this again.
    prctl(PR_SET_CHILD_SUBREAPER, 0)
    mark, command = argv[0], argv[1]
    if command == "end":
        end(mark)
    elif command == "launch" and len(argv) == 5:
        launch(mark, argv[2], argv[3])
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
