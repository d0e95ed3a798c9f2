"""Shared helpers for the tests of the `tarvik` command: how to run it and read its
output. The servers it talks to (the real one, the refusing and unanswered ports, the
misbehaving fake server) are those of every Python test, in tests/support/loopback_peers.py."""

import collections
import os
import re
import subprocess
import time

TARVIK = os.environ.get("TARVIK_CLI", "")

# Short tests keep the suite fast; the command's own default is ten seconds.
SHORT = ["--duration", "300ms", "--count", "3"]

# Every subprocess gets this long at most, so a hang fails the test instead of the suite.
RUN_TIMEOUT_S = 60


def command_env(**extra):
    """The environment for the command: a terminal type that has colours and no colour
    preference from the person or the CI running the suite, unless a test sets them."""
    env = dict(os.environ)
    env.pop("NO_COLOR", None)
    env["TERM"] = "xterm-256color"
    # A thread-sanitizer build otherwise waits a second at every exit, which the bounds
    # on the time to exit after a signal would take for the command's own.
    env["TSAN_OPTIONS"] = " ".join(filter(None, [env.get("TSAN_OPTIONS"), "atexit_sleep_ms=0"]))
    env.update(extra)
    return env


# The human summary breaks a line longer than 80 columns between words and goes on after
# this many spaces (the width of the row labels and a blank).
CONTINUATION = "\n" + " " * 11


def unwrap(text):
    """The human output with its broken lines joined again, so that a test can match a
    row as one line (test_terminal checks the breaking itself)."""
    return re.sub(CONTINUATION + r"(?=\S)", " ", text)


def is_human(args):
    for i, arg in enumerate(args):
        if arg in ("-f", "--format") and i + 1 < len(args):
            return args[i + 1] == "human"
        if arg.startswith("--format="):
            return arg == "--format=human"
    return True


def run_tarvik(*args, env=None, timeout=RUN_TIMEOUT_S, wrapped=False):
    """Runs the command to its end, with output captured as text; the human output
    unwrapped unless wrapped is set."""
    result = subprocess.run([TARVIK, *args], capture_output=True, text=True,
                            env=env or command_env(), timeout=timeout, stdin=subprocess.DEVNULL)
    if is_human(args) and not wrapped:
        result.stdout = unwrap(result.stdout)
    return result


# What start_then_signal saw: the exit status, the seconds from the signal to the end,
# and the two outputs.
signalled = collections.namedtuple("signalled", "status took out errors")


def start_then_signal(args, delay_s, sig, timeout_s=RUN_TIMEOUT_S):
    """Starts the command, sends it `sig` after `delay_s` and reads it to its end (at
    most timeout_s more). The command must still be running when the signal goes: an
    AssertionError says so otherwise. The process is killed on every way out."""
    process = subprocess.Popen([TARVIK, *args], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=command_env(),
                               stdin=subprocess.DEVNULL)
    try:
        time.sleep(delay_s)
        if process.poll() is not None:
            raise AssertionError("the command ended before the signal")
        sent = time.monotonic()
        process.send_signal(sig)
        out, errors = process.communicate(timeout=timeout_s)
        return signalled(process.returncode, time.monotonic() - sent, out, errors)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
