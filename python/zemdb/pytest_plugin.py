"""A private zemdb database for each test: the ``zemdb_database`` fixture.

Installed with the module (pip, the Debian package or ``cmake --install``),
the plugin is found through its ``pytest11`` entry point: no ``-p`` is
needed.  From a tree without that, enable it with ``pytest -p
zemdb.pytest_plugin`` or, in a conftest.py, ``pytest_plugins =
["zemdb.pytest_plugin"]``.  Each test that asks for the fixture gets a
zemdbd of its own on a fresh system root, stopped and removed after the
test; ``@pytest.mark.zemdb(nodes=[...], absent=True, no_rootnode=True)``
chooses the daemon's options.

The library fixes a process's system root at its first call, so a test
that asks for the fixture runs in a process of its own: its body is called
in a child of the pytest process with ZEMDB_ROOT set to its database, and
may call the library directly.  The child makes the test's report as
pytest would (a failed assert with its source line, ``pytest.skip()``,
``pytest.fail()``, ``pytest.xfail()`` and ``pytest.importorskip()`` where
they were called) and the report is the test's.  What the body changes in
its fixtures stays in the child.  ``db.call(fn, ...)`` runs fn in one more
child of its own and returns its result or raises its exception; programs
get ``db.env``.  (To give a whole run one database, run ``zemdb-run --
pytest`` instead.)

Values: ``db.get(key)`` is the value as ``zemdb get`` prints it (str),
``db.get_bytes(key)`` its exact bytes; ``zemdb.get_value`` in the body
reads what the library hands back (an attribute given a value at creation
holds the whole 256-byte area).  ``with db.changes() as changes:`` gives
the changes made inside the block, the lines of ``zemdb-run --changes``.

The daemon is the first of: the ``daemon`` argument, $ZEMDB_RUN_DAEMON, the
one installed (or built) with the library the module loads, ``zemdbd`` on
PATH, /usr/sbin/zemdbd; the tool for dump and load likewise ($ZEMDB_TOOL,
beside the library, ``zemdb`` on PATH).  When none is there, DaemonError
names every path tried.
"""

import contextlib
import ctypes
import os
import pickle
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

import pytest

import zemdb

_READY_TIMEOUT_S = 30
_STOP_TIMEOUT_S = 10
_PR_SET_PDEATHSIG = 1


class DaemonError(RuntimeError):
    """zemdbd did not start, was not found, or a dump or load failed."""


def _first_program(name, env, given, near, path_dirs, system_dirs):
    """The first executable of: given, $env, the paths near, name in each
    of path_dirs and system_dirs; DaemonError naming every path tried."""
    if given:
        return given
    if os.environ.get(env):
        return os.environ[env]
    tried = []
    for candidate in list(near) + [os.path.join(d, name) for d in
                                   list(path_dirs) + list(system_dirs) if d]:
        candidate = os.path.normpath(os.path.abspath(candidate))
        if candidate in tried:
            continue
        tried.append(candidate)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    raise DaemonError("no %s to run (tried %s; set %s)" % (
        name, ", ".join(tried) or "nothing", env))


def _near_library(library, installed, built):
    """Where a program installed or built with library is: installed (a
    path relative to the library's directory, or to its parent when that
    directory is the multiarch one, lib/x86_64-linux-gnu), then in the
    build tree the library belongs to (its directory is lib/libzemdb of a
    tree whose top holds CMakeCache.txt)."""
    if not library or not os.path.isabs(library):
        return []
    here = os.path.dirname(library)
    near = [os.path.join(here, installed)]
    if os.path.basename(here) == zemdb._multiarch():
        near.append(os.path.join(here, os.pardir, installed))
    top = os.path.join(here, os.pardir, os.pardir)
    if os.path.isfile(os.path.join(top, "CMakeCache.txt")):
        near.append(os.path.join(top, built))
    return near


def _library_path():
    try:
        return zemdb.library_path()
    except OSError:
        return None


def _find(name, env, given, library, configured, installed, built, system_dirs=()):
    if library is None and not given and not os.environ.get(env):
        library = _library_path()
    near = zemdb._configured(configured) + _near_library(library, installed, built)
    return _first_program(name, env, given, near, os.get_exec_path(), system_dirs)


def find_daemon(daemon=None, library=None, system_dirs=("/usr/sbin", "/sbin")):
    """The zemdbd to run: daemon, else $ZEMDB_RUN_DAEMON, else the first of:
    the one installed or built with library (default: the one the module
    loads), zemdbd on PATH, in system_dirs.  DaemonError names every path
    tried when none is there."""
    return _find("zemdbd", "ZEMDB_RUN_DAEMON", daemon, library, "DAEMON",
                 os.path.join(os.pardir, "sbin", "zemdbd"),
                 os.path.join("sbin", "zemdbd", "zemdbd"), system_dirs)


def find_tool(tool=None, library=None):
    """The zemdb tool: tool, else $ZEMDB_TOOL, else the one installed or
    built with library, else zemdb on PATH."""
    return _find("zemdb", "ZEMDB_TOOL", tool, library, "TOOL",
                 os.path.join(os.pardir, "bin", "zemdb"),
                 os.path.join("bin", "zemdb", "zemdb"))


def find_run(run=None, library=None):
    """zemdb-run: run, else $ZEMDB_RUN, else the one installed or built
    with library, else zemdb-run on PATH."""
    return _find("zemdb-run", "ZEMDB_RUN", run, library, "RUN",
                 os.path.join(os.pardir, "bin", "zemdb-run"),
                 os.path.join("bin", "zemdb-run", "zemdb-run"))


def _describe_status(status):
    """A wait status as a person reads it."""
    return _describe_status_code(os.waitstatus_to_exitcode(status))


def _end_with_parent():
    # The daemon ends when the test run does, however it ends; a terminal's
    # interrupt goes to the run, not to the database it still uses.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    os.setpgid(0, 0)


class Database:
    """A zemdbd serving a fresh system root, for one test."""

    def __init__(self, nodes=(), absent=False, no_rootnode=False, parent=None,
                 daemon=None, tool=None):
        self.root = tempfile.mkdtemp(prefix="zemdb-root.", dir=parent)
        os.chmod(self.root, 0o755)
        self.env = dict(os.environ, ZEMDB_ROOT=self.root)
        self.parent_pid = os.getpid()  # the pytest process
        self._process = None
        self._daemon = daemon
        self._tool = tool
        self._options = []
        for node in nodes:
            self._options += ["--node", node]
        if absent:
            self._options.append("--absent")
        if no_rootnode:
            self._options.append("--no-rootnode")

    @property
    def log_path(self):
        return os.path.join(self.root, "zemdbd.log")

    @property
    def pid(self):
        return self._process.pid if self._process else None

    def start(self):
        """Starts the daemon and returns once it reports that it serves."""
        daemon = find_daemon(self._daemon)
        args = [daemon, "--root", self.root, "--foreground"] + self._options
        # A name the kernel picks, so that no other process can take it
        # first; only the daemon's own message counts.
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            notify.bind("")
            name = notify.getsockname()
            if isinstance(name, bytes):
                name = name.decode("latin-1")
            notify.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
            env = dict(os.environ, NOTIFY_SOCKET="@" + name.lstrip("\0"))
            with open(self.log_path, "ab") as log:
                try:
                    self._process = subprocess.Popen(
                        args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                        env=env, preexec_fn=_end_with_parent)
                except OSError as e:
                    raise DaemonError("cannot run %s: %s" % (
                        daemon, e.strerror)) from None
            deadline = time.monotonic() + _READY_TIMEOUT_S
            notify.settimeout(0.02)
            while time.monotonic() < deadline:
                if self._process.poll() is not None:
                    raise DaemonError("zemdbd %s: %s" % (
                        _describe_status_code(self._process.returncode),
                        self._first_log_line()))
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
        returns its result, or raises its exception (pytest's skip, fail
        and xfail included)."""
        __tracebackhide__ = True
        outcome = _in_child(self.root, lambda: _outcome_of(fn, args, kwargs))
        kind = outcome[0]
        if kind == "value":
            return outcome[1]
        if kind == "raise":
            raise outcome[1]
        raise _rebuild_outcome(outcome)

    def run(self, argv, **kwargs):
        """subprocess.run of argv under this root."""
        kwargs.setdefault("env", self.env)
        return subprocess.run(argv, **kwargs)

    def _tool_run(self, args, **kwargs):
        done = self.run([find_tool(self._tool)] + args, capture_output=True, **kwargs)
        if done.returncode != 0:
            raise DaemonError(done.stderr.decode(errors="replace").strip())
        return done.stdout

    def get(self, key, root=None):
        """key's value as ``zemdb get`` prints it: text without its trailing
        NULs when it reads as text, else hex (str)."""
        out = self._tool_run((["-r", root] if root else []) + ["get", "-n", key])
        return out.decode("utf-8", errors="surrogateescape").rstrip("\n")

    def get_bytes(self, key, root=None):
        """key's value exactly, every byte stored (bytes)."""
        return self._tool_run((["-r", root] if root else []) + ["get", "--raw", key])

    @contextlib.contextmanager
    def changes(self):
        """Records the changes made to the database inside the block; the
        list it gives holds them once the block has ended, one str each as
        ``zemdb-run --changes`` writes them: ``set attr NAME 0 4 "1500" ->
        0 4 "9000" pid P comm C`` (full names, values in the dump's syntax,
        the writer last)."""
        lines = []
        work = tempfile.mkdtemp(prefix="zemdb-changes.")
        path = os.path.join(work, "changes")
        # zemdb-run follows the daemon's watch socket while its command (a
        # cat that ends when we close its input) runs, then writes them all.
        recorder = subprocess.Popen(
            [find_run(), "--attach", self.root, "--changes", path, "--",
             "sh", "-c", "echo ready && exec cat >/dev/null"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            if recorder.stdout.readline() != b"ready\n":
                recorder.stdin.close()
                recorder.wait()
                raise DaemonError("cannot record the changes: " +
                                  recorder.stderr.read().decode(errors="replace").strip())
            yield lines
        finally:
            if not recorder.stdin.closed:
                recorder.stdin.close()
            recorder.wait()
            error = recorder.stderr.read().decode(errors="replace").strip()
            recorder.stdout.close()
            recorder.stderr.close()
            ok = recorder.returncode == 0 and os.path.exists(path)
            if ok:
                with open(path, "rb") as f:
                    lines.extend(line.decode("utf-8", errors="surrogateescape")
                                 for line in f.read().splitlines())
            shutil.rmtree(work, ignore_errors=True)
        if not ok:
            raise DaemonError("cannot record the changes: " + (error or "zemdb-run %s" % (
                _describe_status_code(recorder.returncode))))

    def dump(self, *roots):
        """zemdb dump of the default root node, then of each of roots."""
        text = b""
        for root in (None,) + roots:
            text += self._tool_run((["-r", root] if root else []) + ["dump"])
        return text

    def load(self, text, replace=False):
        """zemdb load of text (str or bytes)."""
        if isinstance(text, str):
            text = text.encode()
        self._tool_run(["load"] + (["--replace"] if replace else []), input=text)


def _describe_status_code(returncode):
    """A subprocess return code as a person reads it."""
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = "unknown"
        return "was killed by signal %d (%s)" % (-returncode, name)
    return "exited with status %d" % returncode


def _outcome_of(fn, args, kwargs):
    """What fn did, in a form that passes between processes."""
    try:
        return ("value", fn(*args, **kwargs))
    except pytest.skip.Exception as e:
        return ("skip", e.msg, getattr(e, "allow_module_level", False))
    except pytest.xfail.Exception as e:
        return ("xfail", e.msg)
    except pytest.fail.Exception as e:
        return ("fail", e.msg, e.pytrace)
    except pytest.exit.Exception as e:
        return ("exit", e.msg, e.returncode)
    except BaseException as e:  # passed back to the caller
        if hasattr(e, "add_note"):
            e.add_note("in the child of zemdb's call():\n" +
                       "".join(traceback.format_exception(e)).rstrip())
        return ("raise", e)


def _rebuild_outcome(outcome):
    """The exception pytest's own call raised in the child."""
    kind = outcome[0]
    if kind == "skip":
        return pytest.skip.Exception(outcome[1], allow_module_level=outcome[2])
    if kind == "xfail":
        return pytest.xfail.Exception(outcome[1])
    if kind == "fail":
        return pytest.fail.Exception(outcome[1], pytrace=outcome[2])
    if kind == "exit":
        return pytest.exit.Exception(outcome[1], returncode=outcome[2])
    return RuntimeError("zemdb's child passed back %r" % (kind,))


def _in_child(root, body):
    """Runs body() in a child process with ZEMDB_ROOT=root: what it returns
    (anything pickle takes), or RuntimeError saying how the child ended."""
    r, w = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.environ["ZEMDB_ROOT"] = root
            result = body()
            try:
                data = pickle.dumps(result)
            except Exception as e:
                data = pickle.dumps(("raise", RuntimeError(
                    "cannot pass back %r: %s" % (result[-1], e))))
            with os.fdopen(w, "wb") as out:
                out.write(data)
        finally:
            try:
                sys.stdout.flush()
                sys.stderr.flush()
            finally:
                os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as inp:
        data = inp.read()
    _, status = os.waitpid(pid, 0)
    if not data:
        raise RuntimeError("the child of zemdb's call() %s" % _describe_status(status))
    return pickle.loads(data)


_CHILD_REPORT = pytest.StashKey()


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


def _child_report(item, testfunction, testargs):
    """Runs the test's body here, as pytest runs it, and makes its report."""
    call = pytest.CallInfo.from_call(lambda: testfunction(**testargs), when="call",
                                     reraise=(pytest.exit.Exception, KeyboardInterrupt))
    report = item.ihook.pytest_runtest_makereport(item=item, call=call)
    return ("report", item.config.hook.pytest_report_to_serializable(
        config=item.config, report=report))


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    """A test with the fixture: its body in a process of its own, whose
    report becomes the test's."""
    db = pyfuncitem.funcargs.get("zemdb_database")
    if not isinstance(db, Database):
        return None
    names = pyfuncitem._fixtureinfo.argnames
    args = {name: pyfuncitem.funcargs[name] for name in names}

    def body():
        try:
            return _child_report(pyfuncitem, pyfuncitem.obj, args)
        except pytest.exit.Exception as e:
            return ("exit", e.msg, e.returncode)
        except KeyboardInterrupt:
            return ("interrupt",)

    outcome = _in_child(db.root, body)
    if outcome[0] == "report":
        pyfuncitem.stash[_CHILD_REPORT] = outcome[1]
        return True
    if outcome[0] == "interrupt":
        raise KeyboardInterrupt()
    raise _rebuild_outcome(outcome)


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    """The report of a test whose body ran in a child: the child's, with
    the output this process captured."""
    outcome = yield
    if call.when != "call" or _CHILD_REPORT not in item.stash:
        return
    data = item.stash[_CHILD_REPORT]
    del item.stash[_CHILD_REPORT]
    ours = outcome.get_result()
    report = item.config.hook.pytest_report_from_serializable(config=item.config, data=data)
    report.sections = list(ours.sections)
    outcome.force_result(report)
