#!/usr/bin/env python3
"""Runs a program on a fresh terminal and types answers at its prompts.

pty_answer.py PROMPT ANSWER [PROMPT ANSWER ...] -- PROGRAM [ARGS...]

Each ANSWER (with a line feed) is typed once PROMPT has appeared on the terminal. Everything the
terminal showed is written to standard output, so a test can check that typed secrets were not
echoed; the exit status is the program's (124 when a prompt or the end does not come in 10 s).
"""
import os
import pty
import select
import sys
import time

LIMIT = 10.0


def main():
    sep = sys.argv.index('--')
    pairs = sys.argv[1:sep]
    cmd = sys.argv[sep + 1:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(cmd[0], cmd)
    seen = b''
    deadline = time.monotonic() + LIMIT
    step = 0

    def read_some(timeout):
        nonlocal seen
        r, _, _ = select.select([fd], [], [], timeout)
        if not r:
            return True
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return False
        if not chunk:
            return False
        seen += chunk
        return True

    typed_upto = 0
    while step < len(pairs) // 2 and time.monotonic() < deadline:
        prompt = pairs[2 * step].encode()
        at = seen.find(prompt, typed_upto)
        if at >= 0:
            time.sleep(0.05)  # let the program turn echo off after printing the prompt
            os.write(fd, pairs[2 * step + 1].encode() + b'\n')
            typed_upto = at + len(prompt)
            step += 1
            continue
        if not read_some(0.1):
            break
    while time.monotonic() < deadline and read_some(0.1):
        pass
    sys.stdout.write(seen.decode('latin-1'))
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            sys.exit(os.waitstatus_to_exitcode(status))
        time.sleep(0.05)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    sys.exit(124)

main()
