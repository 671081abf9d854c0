# The robot's supervisor of robot hosts, run on the runtime's Python as the package tool runs the
# host (`uv run python -c PROGRAM MARK COMMAND ARGS` in the runtime's checkout) by the robot's
# shell program (robot_hosts.sh). It exits with kNoSupervisor, doing nothing, where the kernel
# cannot make it a child subreaper.
#
# A run is a supervisor and what it starts. The supervisor is the run's child subreaper, so
# every process of the run stays its descendant whatever it does to itself (setsid, double fork,
# a cleared environment, non-dumpable, file capabilities, a leader thread that exits). It holds
# an abstract Unix socket named after the computer (/etc/machine-id): every login of the
# computer sees it, no hidepid hides it, and it is gone with its holder. So one computer runs
# one run at a time whatever login starts it. It answers only connections of its own user (or
# root), by the kernel's word on the peer (SO_PEERCRED), and closes any other at once, so no
# number of other connections stands between a stop and its run.
#
# While the run lives, its record (in a folder of the login's own) lists its processes, and its
# mark (readable by every login) says that it lives; only the supervisor removes them, once it
# has seen every process of its run end, and it then keeps the run's end key, which it told the
# start alone. A mark without the socket is a supervisor that ended otherwise (killed): its
# processes may still run, and every login says so; a start refuses until a stop of that user
# has looked, which marks it as looked at ("looked"), and the state stays unknown until a run of
# that user has ended whole since. A run whose mark went too is the program's to see: it knows
# the end key of the run it started, and no answer without that key says that run ended whole.
#
# Answers are printed on one line after MARK, so that nothing a login profile prints passes for one:
#   launch DIR TOKEN N
#                 "running" when a run holds the computer; "unsafe PATH" when a name of the
#                 login's records holds something else than its own; else the host's pid (its
#                 own session and group), "supervised", the run's end key and the robot's boot
#                 id, or nothing when the host could not start
#   end [look]    "none" when no run was there, "stopped" once the supervisor has ended every
#                 process of its run and none of this login began outside it meanwhile (each
#                 with "end:KEY", the end key of the login's last run that ended whole, when
#                 there is one, and "boot:ID", the robot's boot id),
#                 "left own:PID:NAME..." with what would not end, "left other:PID:NAME:USER" for a
#                 run of a user that this login cannot end, "lost own:PID:NAME..." (what it found
#                 and ended, maybe nothing) or "lost other:USER" for a run whose supervisor ended
#                 otherwise, "unseen own:PID:NAME..." for processes of this login that began
#                 during the run outside it (a server the login ran before, such as tmux, started
#                 them), and "frozen PID" for a supervisor that does not answer
# The shell program sends no single quote, so none is written here.
import ctypes
import errno
import os
import pwd
import select
import signal
import socket
import stat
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
# How long a stop waits for the supervisor's answer: its steps and the looks between.
ANSWER_WAIT = 9.0
# Connections of the login's own user that may wait for their request at once, and for how long.
OWN_WAITING = 64
REQUEST_WAIT = 2.0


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


def clean(text):
    kept = "".join(c if c.isascii() and (c.isalnum() or c in "._+-") else "_" for c in text)
    return kept or "_"


def address():
    return b"\0quorin-robot-host/" + computer_name().encode()


# The records of the runs on this computer, in /tmp (not in TMPDIR, which a login may have of
# its own, nor in XDG_RUNTIME_DIR, which goes when the login's last session ends while its run
# lives on), named after the computer and the user's uid:
#   quorin-robot-host.MACHINE.UID.own  a folder of the user's own (mode 0700, no link) that only
#                                      the login can enter: "run", the run's processes, "ended",
#                                      the end key of the last run that ended whole, and the
#                                      temporary files from which both and the mark are renamed
#   quorin-robot-host.MACHINE.UID.run  the shared mark, readable by every login so that every
#                                      login sees every user's run: "live", "looked" or
#                                      "looked unseen", a regular file owned by that uid
# /tmp lets a login remove or rename only its own names (the sticky bit), so no other login can
# change a name of this login's once it holds it; a name that another login took first (a file,
# a link, a FIFO, a folder of its own) is no record: a start refuses, naming it, and every read
# passes it by.
RECORD_FOLDER = "/tmp"
RECORD_PREFIX = "quorin-robot-host." + clean(computer_name()) + "."


class Unsafe(Exception):
    # A name of this login's records that holds something else than its own: the path.
    pass


def mark_of(uid):
    return os.path.join(RECORD_FOLDER, RECORD_PREFIX + "%d.run" % uid)


def folder_of(uid):
    return os.path.join(RECORD_FOLDER, RECORD_PREFIX + "%d.own" % uid)


def check_record_folder():
    # /tmp itself: a folder of root, no link, where no other login may rename this login's names
    # (sticky, or writable by root alone).
    try:
        info = os.lstat(RECORD_FOLDER)
    except OSError:
        raise Unsafe(RECORD_FOLDER)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != 0 or not (info.st_mode & stat.S_ISVTX or not info.st_mode & 0o022):
        raise Unsafe(RECORD_FOLDER)


def own_folder(create=False):
    # The open folder of this login's records (a descriptor), made when create says so; None
    # when there is none. Unsafe when its name holds anything else than a folder of this login's
    # own that only it can enter.
    check_record_folder()
    path = folder_of(os.getuid())
    made = False
    if create:
        try:
            os.mkdir(path, 0o700)
            made = True
        except FileExistsError:
            pass
        except OSError:
            raise Unsafe(path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError:
        raise Unsafe(path)
    info = os.fstat(fd)
    if made and info.st_uid == os.getuid():
        os.fchmod(fd, 0o700)
        info = os.fstat(fd)
    if info.st_uid != os.getuid() or stat.S_IMODE(info.st_mode) != 0o700:
        os.close(fd)
        raise Unsafe(path)
    return fd


def folder_or_none():
    # The folder when it is this login's own; None when there is none or its name is not.
    try:
        return own_folder()
    except Unsafe:
        return None


def read_owned(path, uid, folder=None):
    # The text of a regular file of the user, never through a link, never waiting on a FIFO;
    # None for anything else or nothing.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder)
    except OSError:
        return None
    with os.fdopen(fd) as f:
        info = os.fstat(f.fileno())
        if info.st_uid != uid or not stat.S_ISREG(info.st_mode):
            return None
        try:
            return f.read(1 << 20)
        except (OSError, ValueError):
            return None


def write_in(folder, name, text, shared=False):
    # Replaces the file NAME of the folder (or the shared mark, when shared says so) whole: a
    # temporary file of the folder, renamed into place. Unsafe when the mark's name is another's.
    temporary = "tmp.%d" % os.getpid()
    try:
        os.unlink(temporary, dir_fd=folder)
    except OSError:
        pass
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                 dir_fd=folder)
    with os.fdopen(fd, "w") as f:
        # The mark is for every login to read, whatever the login's umask.
        os.fchmod(f.fileno(), 0o644 if shared else 0o600)
        f.write(text)
    if shared:
        try:
            os.rename(temporary, mark_of(os.getuid()), src_dir_fd=folder)
        except OSError:
            try:
                os.unlink(temporary, dir_fd=folder)
            except OSError:
                pass
            raise Unsafe(mark_of(os.getuid()))
    else:
        os.rename(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)


def check_mark_name():
    # Unsafe when the name of this login's mark holds anything else than its own regular file.
    path = mark_of(os.getuid())
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return
    except OSError:
        raise Unsafe(path)
    if info.st_uid != os.getuid() or not stat.S_ISREG(info.st_mode):
        raise Unsafe(path)


def state_of(uid):
    # The first line of the user's mark ("live", "looked", "looked unseen"), or None when there
    # is none of that user (anything else at its name is none).
    text = read_owned(mark_of(uid), uid)
    if text is None:
        return None
    return text.split("\n", 1)[0].strip()


def unlooked(uid):
    # True for a mark of the user that no stop has looked at since its supervisor ended.
    state = state_of(uid)
    return state is not None and not state.startswith("looked")


def set_state(folder, state):
    # The mark says state, for every login; the run's processes stay in the folder.
    check_mark_name()
    write_in(folder, None, state + "\n", shared=True)


def keep_pids(folder, pids):
    text = "".join("%d %s\n" % (pid, start) for pid in pids for start in [start_time(pid)] if start)
    write_in(folder, "run", text)


def forget_record(folder, key=None):
    # The run ended whole: its end key is kept (where the robot's status finds it), then its
    # mark and its processes go.
    if key:
        try:
            write_in(folder, "ended", key + "\n")
        except OSError:
            pass
    path = mark_of(os.getuid())
    try:
        if os.lstat(path).st_uid == os.getuid():
            os.unlink(path)
    except OSError:
        pass
    try:
        os.unlink("run", dir_fd=folder)
    except OSError:
        pass


def other_records(looked=True):
    # The users other than this one with a mark on this computer (only those that no stop has
    # looked at, unless looked).
    users = []
    try:
        names = os.listdir(RECORD_FOLDER)
    except OSError:
        return users
    for name in names:
        if not (name.startswith(RECORD_PREFIX) and name.endswith(".run")):
            continue
        uid = name[len(RECORD_PREFIX):-4]
        if uid.isdigit() and int(uid) != os.getuid() and (state_of(int(uid)) is not None if looked else unlooked(int(uid))):
            users.append(int(uid))
    return users


def clean_path(text):
    return "".join(c if c.isascii() and (c.isalnum() or c in "._+-/") else "_" for c in text) or "_"


def boot_id():
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            return clean(f.read().strip())
    except OSError:
        return "_"


def stopped_answer(word, key=None):
    # "stopped" or "none", with the end key of the last run of this login that ended whole (the
    # one given, else the one kept) and the robot's boot.
    if key is None:
        folder = folder_or_none()
        if folder is not None:
            text = read_owned("ended", os.getuid(), folder) or ""
            os.close(folder)
            words = text.split()
            if len(words) == 1 and len(words[0]) == 32 and all(c in "0123456789abcdef" for c in words[0]):
                key = words[0]
    return word + (" end:" + key if key else "") + " boot:" + boot_id()


def stat_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    return text[text.rfind(")") + 2:].split()


def start_time(pid):
    fields = stat_of(pid)
    return fields[19] if fields else None


def own_processes():
    # This login processes that it can see, by their pid, with their parent.
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.stat("/proc/" + entry).st_uid != os.getuid():
                continue
        except OSError:
            continue
        fields = stat_of(int(entry))
        if fields and fields[0] != "Z":
            found[int(entry)] = int(fields[1])
    return found


def marked(pid):
    # True for a process whose environment holds a run token of this program.
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return any(item.startswith(VARIABLE.encode() + b"=") for item in f.read().split(b"\0"))
    except OSError:
        return False


def recorded():
    # What a supervisor that ended otherwise may have left: the recorded processes that still run,
    # the login processes marked with a run token, and those they have started since.
    found = set()
    folder = folder_or_none()
    text = read_owned("run", os.getuid(), folder) if folder is not None else None
    if folder is not None:
        os.close(folder)
    for line in (text or "").split("\n"):
        words = line.split()
        if len(words) == 2 and words[0].isdigit() and start_time(int(words[0])) == words[1]:
            found.add(int(words[0]))
    own = own_processes()
    found.update(pid for pid in own if pid != os.getpid() and marked(pid) and not in_ancestry(pid))
    parents = parents_of_all()
    frontier = list(found)
    while frontier:
        at = frontier.pop()
        for kid in children_of(at) | {pid for pid, parent in parents.items() if parent == at}:
            if kid not in found:
                found.add(kid)
                frontier.append(kid)
    return sorted(found)


def in_ancestry(pid):
    # True for this process and those above it.
    at = os.getpid()
    while at > 1:
        if at == pid:
            return True
        fields = stat_of(at)
        if not fields:
            return False
        at = int(fields[1])
    return False


def end_recorded():
    # Ends what a killed supervisor left: INT, TERM, KILL, each until its grace ends.
    ended = {}
    for number, grace in STEPS:
        left = recorded()
        if not left:
            break
        for pid in left:
            if pid not in ended:
                ended[pid] = name_of(pid)
            try:
                os.kill(pid, number)
            except OSError:
                pass
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline and recorded():
            time.sleep(0.1)
    left = recorded()
    if left:
        return "left" + "".join(" own:%d:%s" % (pid, name_of(pid)) for pid in left)
    # The mark stays, as looked at: what hid from this stop may still run, so no answer says
    # stopped until a run of this user has ended whole since, but a start may go on.
    try:
        folder = own_folder(create=True)
        try:
            set_state(folder, "looked")
        finally:
            os.close(folder)
    except (OSError, Unsafe):
        pass
    return "lost" + "".join(" own:%d:%s" % (pid, ended[pid]) for pid in sorted(ended))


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


def ask(sock, request, holder):
    # The answer is whole once the supervisor has closed the connection: it does so only after
    # it has let go of its socket's name. A supervisor stopped by a signal (SIGSTOP, by a
    # process of its run) is let go on while the stop waits; None when no answer came in time.
    sock.sendall(request.encode() + b"\n")
    answer = b""
    deadline = time.monotonic() + ANSWER_WAIT
    while True:
        if holder > 0:
            try:
                os.kill(holder, signal.SIGCONT)
            except OSError:
                pass
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([sock], [], [], min(left, 0.2))
        if not ready:
            continue
        chunk = sock.recv(4096)
        if not chunk:
            break
        answer += chunk
    if not answer.endswith(b"\n"):
        return ""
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
        fields = stat_of(int(entry))
        # A leader whose thread ended shows as a zombie while its other threads run: it counts.
        if fields:
            parents[int(entry)] = int(fields[1])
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


def outside_every_session(pid, parents, own):
    # True when the process hangs from the first process (pid 1) through processes of this login
    # alone, as what a server of the login that left its session (tmux, screen) starts does; a
    # process of an SSH session, of cron or of any other program hangs from that program, which
    # is no process of this login or one it cannot see.
    at = pid
    while True:
        parent = parents.get(at)
        if parent is None:
            return False
        if parent == 1:
            return True
        if parent not in own or name_of(parent) in ("sshd", "sshd-session"):
            return False
        at = parent


def unseen(since):
    # Processes of this login that began during the run, outside it and outside every session
    # of the login: what a server the login ran before the run (tmux, screen) started for it. The
    # supervisor cannot tell them from the login's own, so they are named, never ended.
    own = own_processes()
    parents = parents_of_all()
    found = []
    for pid in sorted(own):
        started = start_time(pid)
        if pid == os.getpid() or started is None or int(started) < since:
            continue
        if in_ancestry(pid) or not outside_every_session(pid, parents, own):
            continue
        found.append(pid)
    return found


class Supervisor:
    def __init__(self, listener, folder):
        self.listener = listener
        # This login's folder of records, held open: the run's processes are kept there.
        self.folder = folder
        # Told to the start alone, and written where the robot's status finds it only once the
        # supervisor has seen every process of the run end: no process of the run can know it
        # (this process is non-dumpable), so none can say that the run ended whole.
        self.key = os.urandom(16).hex()
        self.wake_read, wake_write = os.pipe()
        os.set_blocking(self.wake_read, False)
        os.set_blocking(wake_write, False)
        signal.set_wakeup_fd(wake_write)
        signal.signal(signal.SIGCHLD, lambda number, frame: None)
        self.host = 0
        self.since = int(start_time(os.getpid()) or 0)
        # Connections of this user waiting for their request: socket -> (bytes, deadline).
        self.waiting = {}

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

    def accept(self):
        # Every waiting connection is taken; one of another user is closed at once, unanswered.
        while True:
            try:
                conn, _ = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            try:
                _, uid, _ = peer(conn)
            except OSError:
                conn.close()
                continue
            if uid not in (os.getuid(), 0):
                conn.close()
                continue
            if len(self.waiting) >= OWN_WAITING:
                oldest = min(self.waiting, key=lambda c: self.waiting[c][1])
                self.close(oldest)
            conn.setblocking(False)
            self.waiting[conn] = (b"", time.monotonic() + REQUEST_WAIT)

    def close(self, conn):
        self.waiting.pop(conn, None)
        conn.close()

    def serve(self, conn):
        # True once the run has ended by a stop.
        try:
            chunk = conn.recv(64)
        except (BlockingIOError, InterruptedError):
            return False
        except OSError:
            chunk = b""
        got, deadline = self.waiting[conn]
        got += chunk
        if chunk and b"\n" not in got and len(got) < 64:
            self.waiting[conn] = (got, deadline)
            return False
        self.waiting.pop(conn, None)
        request = got.decode(errors="replace").strip()
        conn.setblocking(True)
        conn.settimeout(2.0)
        stopped = False
        try:
            if request == "status":
                conn.sendall(b"started %d\n" % self.host)
            elif request == "stop":
                answer = self.end_run()
                stopped = answer == "stopped"
                if stopped:
                    answer = stopped_answer("stopped", self.key)
                    left = unseen(self.since)
                    # The record goes before the name, and both before the answer, so that no
                    # look after it finds the run, and no look meanwhile finds a lost one. Where
                    # processes began outside the run, it stays, marked as looked at: no answer
                    # says stopped until a run of this user has ended whole since.
                    if left:
                        answer = "unseen" + "".join(" own:%d:%s" % (pid, name_of(pid)) for pid in left)
                        try:
                            set_state(self.folder, "looked unseen")
                            os.unlink("run", dir_fd=self.folder)
                        except (OSError, Unsafe):
                            pass
                    else:
                        forget_record(self.folder, self.key)
                    self.listener.close()
                conn.sendall(answer.encode() + b"\n")
        except OSError:
            pass
        finally:
            conn.close()
        return stopped

    def keep_record(self):
        try:
            keep_pids(self.folder, descendants())
        except OSError:
            pass

    def run(self):
        while self.reap():
            self.keep_record()
            now = time.monotonic()
            for conn in [c for c, (_, deadline) in self.waiting.items() if deadline <= now]:
                self.close(conn)
            ready, _, _ = select.select([self.listener, self.wake_read] + list(self.waiting), [], [], 0.2)
            self.drain()
            if self.listener in ready:
                self.accept()
            for conn in ready:
                if conn in self.waiting and self.serve(conn):
                    return
        # Every process of the run ended on its own; the name is still held, so no next run
        # has a record yet.
        forget_record(self.folder, self.key)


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
    # What the supervisor tells (the run's end key among it) is for the start alone: no process
    # of the run may read it from this process either.
    prctl(PR_SET_DUMPABLE, 0)
    told_read, told_write = os.pipe()
    if os.fork():
        # The launch: tells what the supervisor started, and leaves it running.
        os.close(told_write)
        with os.fdopen(told_read) as told:
            words = told.read().split()
        if words == ["running"] or (len(words) == 2 and words[0] == "unsafe"):
            say(mark, " ".join(words))
        elif len(words) == 3 and words[0].isdigit() and words[0] != "0":
            say(mark, "%s supervised %s %s" % tuple(words))
        else:
            say(mark, "")
        return
    os.close(told_read)
    os.setsid()
    # The socket is bound and listened on here, so that its holder (what a stop reads from the
    # kernel, and names) is this process, which stays.
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        listener.bind(address())
    except OSError as error:
        os.write(told_write, b"running" if error.errno == errno.EADDRINUSE else b"0")
        os._exit(0)
    # A run whose supervisor ended otherwise may still run, of this user or another: a stop of
    # its user must look first.
    if unlooked(os.getuid()) or other_records(looked=False):
        os.write(told_write, b"running")
        os._exit(0)
    # The login's records must be its own before anything starts.
    try:
        folder = own_folder(create=True)
        set_state(folder, "live")
    except Unsafe as refused:
        os.write(told_write, b"unsafe " + clean_path(str(refused)).encode())
        os._exit(0)
    except OSError:
        os.write(told_write, b"0")
        os._exit(0)
    prctl(PR_SET_CHILD_SUBREAPER, 1)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(number, signal.SIG_IGN)
    # Nothing of the run may trace this process, which would let it drop the socket.
    prctl(PR_SET_DUMPABLE, 0)
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    supervisor = Supervisor(listener, folder)
    os.set_inheritable(listener.fileno(), False)
    try:
        listener.listen(128)
        listener.setblocking(False)
        supervisor.keep_record()
        supervisor.host = start_host(directory, token)
        supervisor.keep_record()
    except OSError:
        pass
    os.write(told_write, ("%d %s %s" % (supervisor.host, supervisor.key, boot_id())).encode())
    os.close(told_write)
    if supervisor.host:
        supervisor.run()
    else:
        forget_record(folder)
    os._exit(0)


def end(mark, look):
    sock = connect()
    if sock is None:
        if state_of(os.getuid()) is not None or recorded():
            say(mark, end_recorded())
            return
        others = other_records()
        say(mark, "lost other:%s" % user_of(others[0]) if others else stopped_answer("none"))
        return
    with sock:
        pid, uid, _ = peer(sock)
        # The holder of the name is the kernel's word; a holder of another user, whatever it
        # would answer, runs what this login cannot end. Its pid is 0 when it lies outside the
        # robot's view of processes.
        if uid != os.getuid() and os.getuid() != 0:
            say(mark, "left other:%d:%s:%s" % (pid, name_of(pid), user_of(uid)))
            return
        answer = ask(sock, "stop", pid if uid == os.getuid() else 0)
    if answer is None:
        say(mark, "frozen %d" % pid)
        return
    # The holder may be a process of a run whose supervisor it killed, answering for it: the
    # supervisor removes its mark before it answers "stopped", so a mark that is still there is
    # a run it no longer holds, whose processes are ended all the same. One that removed the mark
    # as well cannot give the run's end key, which the program that started the run asks for.
    # Where the program that started a run has not seen it end whole (look), the holder may have
    # removed the mark as well: what carries a run token is looked for all the same.
    if (answer == "" or answer.split(" ", 1)[0] == "stopped") and (state_of(os.getuid()) is not None or (look and recorded())):
        answer = end_recorded()
    say(mark, answer if answer else "lost")


def main(argv):
    if len(argv) < 2 or not prctl(PR_SET_CHILD_SUBREAPER, 1):
        return kNoSupervisor
    # This process is no run's supervisor yet; what it forks to become one sets this again.
    prctl(PR_SET_CHILD_SUBREAPER, 0)
    mark, command = argv[0], argv[1]
    if command == "end" and len(argv) <= 3:
        end(mark, argv[2:] == ["look"])
    elif command == "launch" and len(argv) == 5:
        launch(mark, argv[2], argv[3])
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
