"""A private zemdb database for each test: the ``zemdb_database`` fixture.

Enable it with ``pytest -p zemdb.pytest_plugin`` or, in a conftest.py,
``pytest_plugins = ["zemdb.pytest_plugin"]``.  Each test that asks for the
fixture gets a zemdbd of its own on a fresh system root, stopped and
removed after the test; ``@pytest.mark.zemdb(nodes=[...], absent=True,
no_rootnode=True)`` chooses the daemon's options.

The library fixes a process's system root at its first call, so a test
that asks for the fixture runs in a process of its own: its body is called
in a child of the pytest process with ZEMDB_ROOT set to its database, and
may call the library directly; what it raises (a failed assert included)
is raised again in pytest, with the child's traceback as a note.  What the
body changes in its fixtures stays in the child.  ``db.call(fn, ...)`` runs
fn in one more child of its own; programs get ``db.env``.  (To give a whole
run one database, run ``zemdb-run -- pytest`` instead.)

The daemon is $ZEMDB_RUN_DAEMON, else ``zemdbd`` on PATH or in /usr/sbin;
the tool for dump and load $ZEMDB_TOOL, else ``zemdb`` on PATH.
"""

import ctypes
import os
import pickle
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import traceback

import pytest

_READY_TIMEOUT_S = 30
_STOP_TIMEOUT_S = 10
_PR_SET_PDEATHSIG = 1


def _daemon_path():
    path = os.environ.get("ZEMDB_RUN_DAEMON")
    if path:
        return path
    return shutil.which("zemdbd") or shutil.which("zemdbd", path="/usr/sbin:/sbin") or "zemdbd"


def _tool_path():
    return os.environ.get("ZEMDB_TOOL") or shutil.which("zemdb") or "zemdb"


def _end_with_parent():
    # The daemon ends when the test run does, however it ends; a terminal's
    # interrupt goes to the run, not to the database it still uses.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    os.setpgid(0, 0)


class DaemonError(RuntimeError):
    """zemdbd did not start, or a dump or load failed."""


class Database:
    """A zemdbd serving a fresh system root, for one test."""

    def __init__(self, nodes=(), absent=False, no_rootnode=False, parent=None):
        self.root = tempfile.mkdtemp(prefix="zemdb-root.", dir=parent)
        os.chmod(self.root, 0o755)
        self.env = dict(os.environ, ZEMDB_ROOT=self.root)
        self.parent_pid = os.getpid()  # the pytest process
        self._process = None
        self._args = [_daemon_path(), "--root", self.root, "--foreground"]
        for node in nodes:
            self._args += ["--node", node]
        if absent:
            self._args.append("--absent")
        if no_rootnode:
            self._args.append("--no-rootnode")

    @property
    def log_path(self):
        return os.path.join(self.root, "zemdbd.log")

    @property
    def pid(self):
        return self._process.pid if self._process else None

    def start(self):
        """Starts the daemon and returns once it reports that it serves."""
        name = "\0zemdb-pytest-%d-%d" % (os.getpid(), time.monotonic_ns())
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            notify.bind(name)
            notify.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
            env = dict(os.environ, NOTIFY_SOCKET="@" + name[1:])
            with open(self.log_path, "ab") as log:
                self._process = subprocess.Popen(
                    self._args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                    env=env, preexec_fn=_end_with_parent)
            deadline = time.monotonic() + _READY_TIMEOUT_S
            notify.settimeout(0.02)
            while time.monotonic() < deadline:
                if self._process.poll() is not None:
                    raise DaemonError("zemdbd exited with status %d: %s" % (
                        self._process.returncode, self._first_log_line()))
                try:
                    msg, anc, _, _ = notify.recvmsg(512, socket.CMSG_SPACE(12))
                except socket.timeout:
                    continue
                for level, kind, data in anc:
                    if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                        pid = struct.unpack("iII", data[:12])[0]
                        if pid == self._process.pid and b"READY=1" in msg.split(b"\n"):
                            return self
            self.stop()
            raise DaemonError("zemdbd did not get ready within %d seconds" % _READY_TIMEOUT_S)
        finally:
            notify.close()

    def _first_log_line(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.readline().rstrip("\n")
        except OSError:
            return ""

    def stop(self):
        """SIGTERM, then waits (SIGKILL after 10 s); the exit status."""
        if self._process is None:
            return None
        process, self._process = self._process, None
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(_STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        return process.returncode

    def remove(self):
        """Stops the daemon and removes the root."""
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def call(self, fn, *args, **kwargs):
        """Runs fn(*args, **kwargs) in a child process under this root and
        returns its result, or raises its exception."""
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(r)
                os.environ["ZEMDB_ROOT"] = self.root
                try:
                    outcome = (True, fn(*args, **kwargs))
                except BaseException as e:  # passed back to the test
                    if hasattr(e, "add_note"):
                        e.add_note("in the child of zemdb's call():\n" +
                                   "".join(traceback.format_exception(e)).rstrip())
                    outcome = (False, e)
                try:
                    data = pickle.dumps(outcome)
                except Exception as e:
                    data = pickle.dumps((False, RuntimeError(
                        "cannot pass back %r: %s" % (outcome[1], e))))
                with os.fdopen(w, "wb") as out:
                    out.write(data)
            finally:
                os._exit(0)
        os.close(w)
        with os.fdopen(r, "rb") as inp:
            data = inp.read()
        _, status = os.waitpid(pid, 0)
        if not data:
            raise RuntimeError("the child of call() ended with status %d" % status)
        ok, value = pickle.loads(data)
        if ok:
            return value
        raise value

    def run(self, argv, **kwargs):
        """subprocess.run of argv under this root."""
        kwargs.setdefault("env", self.env)
        return subprocess.run(argv, **kwargs)

    def dump(self, *roots):
        """zemdb dump of the default root node, then of each of roots."""
        text = b""
        for root in (None,) + roots:
            argv = [_tool_path()] + (["-r", root] if root else []) + ["dump"]
            done = self.run(argv, capture_output=True)
            if done.returncode != 0:
                raise DaemonError(done.stderr.decode(errors="replace").strip())
            text += done.stdout
        return text

    def load(self, text, replace=False):
        """zemdb load of text (str or bytes)."""
        if isinstance(text, str):
            text = text.encode()
        argv = [_tool_path(), "load"] + (["--replace"] if replace else [])
        done = self.run(argv, input=text, capture_output=True)
        if done.returncode != 0:
            raise DaemonError(done.stderr.decode(errors="replace").strip())


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "zemdb(nodes=(), absent=False, no_rootnode=False): options of the "
        "test's zemdbd")


@pytest.fixture
def zemdb_database(request):
    """A zemdbd of this test's own on a fresh system root (a Database)."""
    marker = request.node.get_closest_marker("zemdb")
    options = dict(marker.kwargs) if marker else {}
    db = Database(**options)
    try:
        db.start()
        yield db
    finally:
        db.remove()


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    """A test with the fixture: its body in a process of its own."""
    db = pyfuncitem.funcargs.get("zemdb_database")
    if not isinstance(db, Database):
        return None
    names = pyfuncitem._fixtureinfo.argnames
    db.call(pyfuncitem.obj, **{name: pyfuncitem.funcargs[name] for name in names})
    return True
