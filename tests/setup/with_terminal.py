#!/usr/bin/env python3
"""Runs a command with a pseudo-terminal as its controlling terminal, as a program started from a
terminal has one; its standard streams stay the caller's. Exits with the command's exit code.

    with_terminal.py PROGRAM [ARG...]
"""
import fcntl
import os
import sys
import termios

master, slave = os.openpty()
pid = os.fork()
if pid == 0:
    os.close(master)
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    os.close(slave)
    os.execvp(sys.argv[1], sys.argv[1:])
os.close(slave)
_, status = os.waitpid(pid, 0)
os.close(master)
sys.exit(os.waitstatus_to_exitcode(status))
