"""Shared pieces of the spam engine benchmarks: private environment, timed
child processes with their peak memory, and the message folders."""
import os
import subprocess
import sys
import tempfile
import time


def build_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("KS_BUILD_DIR", os.path.join(here, "..", "..", "build"))


def spamtrain_path():
    return os.path.join(build_dir(), "bin", "spamtrain")


def private_env(root):
    """An environment with its own registry and event log, so a benchmark
    never touches the machine's configuration."""
    env = dict(os.environ)
    env["KESTRUM_REGISTRY"] = os.path.join(root, "hklm.db")
    env["KESTRUM_USER_REGISTRY"] = os.path.join(root, "hkcu.db")
    env["KESTRUM_EVENT_LOG"] = os.path.join(root, "events.log")
    env["KESTRUM_EVENT_SYSLOG"] = "0"
    env["KESTRUM_OBJECT_NAMESPACE"] = "ksbench%d" % os.getpid()
    return env


def timed(args, env, stdin=None):
    """Runs a command with its output discarded; returns (seconds, peak kB)."""
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        proc = subprocess.Popen(args, stdout=null, stderr=null, env=env, stdin=stdin)
        _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) < 0:
        sys.exit("%s was killed" % args[0])
    return elapsed, usage.ru_maxrss


def message_folders(folder):
    """The spam/ and ham/ subfolders of the benchmark folder and their files."""
    spam = os.path.join(folder, "spam")
    ham = os.path.join(folder, "ham")
    if not os.path.isdir(spam) or not os.path.isdir(ham):
        sys.exit("usage: the folder must hold the subfolders spam/ and ham/ of real-world messages")

    def files(d):
        return sorted(os.path.join(d, n) for n in os.listdir(d)
                      if not n.startswith(".") and os.path.isfile(os.path.join(d, n)))
    return spam, ham, files(spam), files(ham)


def scratch():
    return tempfile.TemporaryDirectory(prefix="ksbench-")
