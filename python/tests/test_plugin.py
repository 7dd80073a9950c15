"""The pytest plugin as a test author meets it: outcomes, reports, errors."""

import os
import re
import signal

import pytest

import zemdb
from zemdb.pytest_plugin import Database, DaemonError


@pytest.fixture
def inner(pytester, monkeypatch):
    """A pytest run of its own, finding this module where we did."""
    monkeypatch.setenv("PYTHONPATH", os.path.dirname(os.path.dirname(
        os.path.abspath(zemdb.__file__))))
    pytester.makeconftest('pytest_plugins = ["zemdb.pytest_plugin"]')
    return pytester


def test_skip_fail_xfail_and_importorskip_are_their_own_outcomes(inner):
    inner.makepyfile(test_outcomes="""
        import pytest

        def test_skips(zemdb_database):
            pytest.skip("not today")

        def test_imports_what_is_not_there(zemdb_database):
            pytest.importorskip("no_such_module_here")

        def test_fails(zemdb_database):
            pytest.fail("on purpose")

        def test_xfails(zemdb_database):
            pytest.xfail("known")

        @pytest.mark.xfail(reason="marked", strict=True)
        def test_marked(zemdb_database):
            assert False

        def test_passes(zemdb_database):
            pass
    """)
    result = inner.runpytest_subprocess("-p", "no:cacheprovider", "-rsx")
    result.assert_outcomes(passed=1, skipped=2, failed=1, xfailed=2)
    assert "pickle" not in result.stdout.str()
    # Each skip is reported where the test skipped, as pytest reports it.
    result.stdout.fnmatch_lines([
        "SKIPPED [[]1[]] test_outcomes.py:4: not today",
        "SKIPPED [[]1[]] test_outcomes.py:7: could not import 'no_such_module_here'*",
    ])
    result.stdout.fnmatch_lines(["*Failed: on purpose*"])


def test_a_failure_points_at_the_test_line(inner):
    inner.makepyfile(test_points="""
        import zemdb

        def test_fails(zemdb_database):
            value = zemdb.check_presence("a.c")
            assert value, "no a.c here"
    """)
    result = inner.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(failed=1)
    out = result.stdout.str()
    result.stdout.fnmatch_lines([">*assert value, \"no a.c here\"",
                                 "test_points.py:5: AssertionError"])
    assert "pytest_plugin.py" not in out, out


def test_output_of_the_body_is_captured_and_shown(inner):
    inner.makepyfile(test_output="""
        def test_prints(zemdb_database):
            print("from the body")
            assert False
    """)
    result = inner.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*Captured stdout call*", "from the body"])


@pytest.mark.parametrize("exit_how, words", [
    (lambda: os._exit(3), "exited with status 3"),
    (lambda: os.kill(os.getpid(), signal.SIGKILL), "killed by signal 9 (SIGKILL)"),
], ids=["exit", "signal"])
def test_a_child_that_ends_says_how(zemdb_database, exit_how, words):
    with pytest.raises(RuntimeError) as raised:
        zemdb_database.call(exit_how)
    assert words in str(raised.value)
    assert "status 768" not in str(raised.value)


def test_a_skip_inside_call_is_a_skip(zemdb_database):
    with pytest.raises(pytest.skip.Exception, match="inside call"):
        zemdb_database.call(pytest.skip, "inside call")


def test_a_daemon_that_is_not_there_is_named(tmp_path):
    db = Database(daemon=str(tmp_path / "zemdbd"))
    try:
        with pytest.raises(DaemonError, match=re.escape(str(tmp_path / "zemdbd"))):
            db.start()
    finally:
        db.remove()


def test_no_daemon_anywhere_names_every_place(tmp_path, monkeypatch):
    from zemdb import pytest_plugin
    monkeypatch.delenv("ZEMDB_RUN_DAEMON", raising=False)
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr(zemdb, "_configured", lambda name: [])
    lib = tmp_path / "lib" / "libzemdb.so.1"
    with pytest.raises(DaemonError) as raised:
        pytest_plugin.find_daemon(library=str(lib), system_dirs=[str(tmp_path / "sbin")])
    message = str(raised.value)
    for tried in (tmp_path / "sbin" / "zemdbd", tmp_path / "zemdbd"):
        assert str(tried) in message
    assert "ZEMDB_RUN_DAEMON" in message


def test_the_build_trees_module_finds_its_own_programs():
    from zemdb import pytest_plugin
    library = os.environ.get("ZEMDB_TEST_LIBRARY")
    if not library or os.environ.get("ZEMDB_LIBRARY"):
        pytest.skip("runs from the build tree, with nothing set")
    assert os.path.samefile(zemdb.library_path(), library)
    top = os.path.dirname(os.path.dirname(os.path.dirname(library)))
    assert os.path.samefile(pytest_plugin.find_daemon(),
                            os.path.join(top, "sbin", "zemdbd", "zemdbd"))
    assert os.path.samefile(pytest_plugin.find_tool(),
                            os.path.join(top, "bin", "zemdb", "zemdb"))


def test_the_version_is_the_projects():
    want = os.environ.get("ZEMDB_TEST_VERSION")
    if not want:
        pytest.skip("the project's version is given by the build")
    assert zemdb.__version__ == want


def test_values_as_the_tool_prints_them_and_as_bytes(zemdb_database):
    zemdb_database.call(zemdb.add_attribute, "net.mtu", "1500")
    zemdb_database.call(zemdb.add_attribute, "net.mac", type=6)
    zemdb_database.call(zemdb.set_value, "net.mac", b"\x00\x02\xb3")
    assert zemdb_database.get("net.mtu") == "1500"
    assert zemdb_database.get_bytes("net.mtu") == b"1500" + bytes(252)
    assert zemdb_database.get("net.mac") == "0002b3"
    assert zemdb_database.get_bytes("net.mac") == b"\x00\x02\xb3"
    with pytest.raises(DaemonError, match="no such attribute"):
        zemdb_database.get("net.none")


def test_the_changes_a_block_made(zemdb_database):
    from zemdb.pytest_plugin import find_tool
    tool = find_tool()
    zemdb_database.load("net.mtu = 1500\n")
    with zemdb_database.changes() as changes:
        for args in (["set", "net.mtu", "9000"], ["add", "a.b", "x"]):
            assert zemdb_database.run([tool] + args).returncode == 0
        zemdb.delete_attribute("net.mtu")  # the body's own process
        assert changes == []  # filled once the block ends
    with open("/proc/self/comm") as f:
        body = "pid %d comm %s" % (os.getpid(), f.read().strip())
    tool_run = re.compile(r" pid \d+ comm zemdb$")
    assert [tool_run.sub(" by the tool", line) for line in changes[:3]] == [
        'set attr hw.product.zem.config.net.mtu 0 4 "1500" -> 0 4 "9000" by the tool',
        "add node hw.product.zem.config.a by the tool",
        'add attr hw.product.zem.config.a.b 0 256 "x" by the tool',
    ]
    assert changes[3:] == ['rm attr hw.product.zem.config.net.mtu 0 4 "9000" ' + body]
