"""Behaviour of every stand-in runtime script.

Each script of the stand-in runtime is a small launcher that calls run() with its own path.
run() records how it was started (arguments, working folder, environment, pid) under
.fake/runs, then plays the steps that the test wrote to .fake/behaviour/<key>.json, where the
key is the script's path relative to the module folder (or to the project root for scripts
outside it) with every "/" replaced by "__".
"""

import json
import os
import signal
import sys
import time


def _key(script, project_root):
    module = os.path.join(project_root, "modules", "lerobot-quorin")
    path = os.path.abspath(script)
    if path.startswith(module + os.sep):
        rel = os.path.relpath(path, module)
    else:
        rel = os.path.relpath(path, project_root)
    return rel.replace(os.sep, "__")


def _hex(data):
    if isinstance(data, str):
        data = os.fsencode(data)
    return data.hex()


def _record(fake_dir, key):
    lines = ["script " + _hex(key)]
    lines.append("pid " + _hex(str(os.getpid())))
    lines.append("ppid " + _hex(str(os.getppid())))
    lines.append("pgid " + _hex(str(os.getpgid(0))))
    lines.append("executable " + _hex(sys.executable))
    lines.append("cwd " + _hex(os.getcwd()))
    for arg in sys.argv[1:]:
        lines.append("arg " + _hex(arg))
    for name, value in os.environb.items():
        lines.append("env " + (name + b"=" + value).hex())
    folder = os.path.join(fake_dir, "runs", key)
    os.makedirs(folder, exist_ok=True)
    name = "%020d-%d.rec" % (time.time_ns(), os.getpid())
    tmp = os.path.join(folder, "." + name + ".tmp")
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, os.path.join(folder, name))


def _write(stream, data):
    stream.write(data)
    stream.flush()


def _play(step):
    out = sys.stdout.buffer
    err = sys.stderr.buffer
    kind, value = next(iter(step.items()))
    if kind == "out":
        _write(out, value.encode("utf-8") + b"\n")
    elif kind == "err":
        _write(err, value.encode("utf-8") + b"\n")
    elif kind == "out_raw":
        _write(out, bytes.fromhex(value))
    elif kind == "err_raw":
        _write(err, bytes.fromhex(value))
    elif kind == "out_long":
        _write(out, b"x" * value + b"\n")
    elif kind == "err_long":
        _write(err, b"x" * value + b"\n")
    elif kind == "sleep":
        time.sleep(value)
    elif kind == "touch":
        with open(value, "a"):
            pass
    elif kind == "wait_file":
        # A gate the test opens; one it never opens ends the script with an error rather than
        # letting it go on as though it had been opened.
        deadline = time.monotonic() + step.get("timeout", 60)
        while not os.path.exists(value):
            if time.monotonic() >= deadline:
                _write(err, ("fake runtime: " + value + " did not appear\n").encode())
                os._exit(96)
            time.sleep(0.01)
    elif kind == "echo_stdin":
        for _ in range(value):
            line = sys.stdin.buffer.readline()
            if not line:
                break
            _write(out, line)
    elif kind == "grandchild":
        pid = os.fork()
        if pid == 0:
            # Keeps the inherited output pipes open for as long as it sleeps.
            try:
                time.sleep(value)
            finally:
                os._exit(0)
        pid_file = step.get("pid_file")
        if pid_file:
            with open(pid_file + ".tmp", "w") as f:
                f.write(str(pid))
            os.replace(pid_file + ".tmp", pid_file)
    elif kind == "kill_self":
        os.kill(os.getpid(), value)
        time.sleep(5)
    elif kind == "exit":
        sys.stdout.flush()
        os._exit(value)
    else:
        _write(err, ("fake runtime: unknown step " + kind + "\n").encode())
        os._exit(97)


def run(script):
    here = os.path.dirname(os.path.abspath(script))
    project_root = here
    while not os.path.isdir(os.path.join(project_root, ".fake")):
        parent = os.path.dirname(project_root)
        if parent == project_root:
            sys.stderr.write("fake runtime: no .fake folder above " + here + "\n")
            os._exit(98)
        project_root = parent
    fake_dir = os.path.join(project_root, ".fake")
    key = _key(script, project_root)
    _record(fake_dir, key)
    try:
        with open(os.path.join(fake_dir, "behaviour", key + ".json")) as f:
            behaviour = json.load(f)
    except FileNotFoundError:
        behaviour = {}
    interrupt_code = behaviour.get("interrupt_exit_code")
    if interrupt_code is not None:
        def on_signal(signum, frame):
            _write(sys.stderr.buffer, b"fake runtime: interrupted\n")
            os._exit(interrupt_code)
        signal.signal(signal.SIGINT, on_signal)
        signal.signal(signal.SIGTERM, on_signal)
    if behaviour.get("ignore_interrupt"):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    note = behaviour.get("interrupt_note")
    if note:
        # The sleep under way goes on after the note for what is left of it.
        def on_note(signum, frame):
            with open(note, "a") as f:
                f.write(signal.Signals(signum).name[3:] + "\n")
        signal.signal(signal.SIGINT, on_note)
        signal.signal(signal.SIGTERM, on_note)
    for step in behaviour.get("steps", []):
        _play(step)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(behaviour.get("exit_code", 0))
