"""The zemdb module against real daemons, one per test, through its fixture."""

import errno
import os

import pytest

import zemdb
from zemdb.pytest_plugin import Database, DaemonError


def test_add_get_set_delete(zemdb_database):
    def cycle():
        zemdb.add_attribute("net.eth0.mtu", "1500")
        area = zemdb.get_value("net.eth0.mtu")
        zemdb.set_value("net.eth0.mtu", b"9000")
        exact = zemdb.get_value("net.eth0.mtu")
        present = zemdb.check_presence("net.eth0")
        zemdb.delete_attribute("net.eth0.mtu")
        return area, exact, present, zemdb.check_presence("net.eth0.mtu")

    area, exact, present, after = zemdb_database.call(cycle)
    assert area == b"1500" + bytes(252)
    assert exact == b"9000"
    assert present is True
    assert after is False


@pytest.mark.parametrize("value", [b"", b"\0", b"\x00\x11\x22\x33\x44\x55",
                                   b"a\0b\0\0", bytes(range(256)) * 256],
                         ids=["empty", "nul", "mac", "nuls", "64KiB"])
def test_values_come_back_exactly(zemdb_database, value):
    def roundtrip():
        zemdb.add_attribute("bin.v", type=6)
        zemdb.set_value("bin.v", value)
        return zemdb.get_value("bin.v")

    assert zemdb_database.call(roundtrip) == value


@pytest.mark.parametrize("action, error, status", [
    (lambda: zemdb.get_value("no.such"), zemdb.ZemdbNotFound, zemdb.NOT_FOUND),
    (lambda: zemdb.set_value("no.such", b"x"), zemdb.ZemdbFailure, zemdb.FAILURE),
    (lambda: zemdb.delete_attribute("no.such"), zemdb.ZemdbFailure, zemdb.FAILURE),
    (lambda: zemdb.add_attribute("one"), zemdb.ZemdbFailure, zemdb.FAILURE),
    (lambda: zemdb.add_attribute("a.b", type=3), zemdb.ZemdbFailure, zemdb.FAILURE),
    (lambda: zemdb.set_rootnode("hw.product.zem.none"), zemdb.ZemdbFailure,
     zemdb.FAILURE),
])
def test_statuses_are_exceptions(zemdb_database, action, error, status):
    with pytest.raises(error) as raised:
        zemdb_database.call(action)
    assert raised.value.status == status
    assert isinstance(raised.value, zemdb.ZemdbError)


def test_exists_and_its_key(zemdb_database):
    def twice():
        zemdb.add_attribute("a.b", "v")
        zemdb.add_attribute("a.b", "w")

    with pytest.raises(zemdb.ZemdbExists) as raised:
        zemdb_database.call(twice)
    assert raised.value.key == "a.b"
    assert str(raised.value) == "a.b: already present"


def test_small_buffer_is_enomem(zemdb_database):
    def small():
        zemdb.add_attribute("a.b", "a long value")
        return zemdb.get_value("a.b", size=4)

    with pytest.raises(zemdb.ZemdbFailure) as raised:
        zemdb_database.call(small)
    assert raised.value.errno == errno.ENOMEM


def test_not_found_is_a_key_error(zemdb_database):
    with pytest.raises(KeyError):
        zemdb_database.call(zemdb.get_value, "no.such")


@pytest.mark.zemdb(absent=True)
def test_absent_database_is_unsupported(zemdb_database):
    with pytest.raises(zemdb.ZemdbUnsupported):
        zemdb_database.call(zemdb.add_attribute, "a.b", "v")
    assert zemdb_database.call(zemdb.check_presence, "a.b") is False


@pytest.mark.zemdb(nodes=["hw.product.zem.alt"])
def test_root_node(zemdb_database):
    def under_alt():
        zemdb.set_rootnode("hw.product.zem.alt")
        zemdb.add_attribute("board.serial", "X1234")
        return zemdb.get_value("board.serial")

    assert zemdb_database.call(under_alt).rstrip(b"\0") == b"X1234"
    assert zemdb_database.call(zemdb.check_presence, "board.serial") is False
    assert zemdb_database.dump("hw.product.zem.alt") == (
        b'root hw.product.zem.alt\nnode board\nattr board.serial 0 256 "X1234"\n')


def test_each_test_has_its_own_database_first(zemdb_database):
    assert zemdb_database.dump() == b""
    zemdb_database.call(zemdb.add_attribute, "left.behind", "x")


def test_each_test_has_its_own_database_second(zemdb_database):
    assert zemdb_database.dump() == b""
    assert zemdb_database.call(zemdb.check_presence, "left.behind") is False


def test_load_and_a_program_under_the_root(zemdb_database):
    zemdb_database.load("net.mtu = 1500\n")
    done = zemdb_database.run(["sh", "-c", 'echo "$ZEMDB_ROOT"'], capture_output=True)
    assert done.stdout.decode().strip() == zemdb_database.root
    assert zemdb_database.call(zemdb.get_value, "net.mtu") == b"1500"
    # Loaded again, the same line changes nothing; another value is set.
    zemdb_database.load("net.mtu = 1500\n")
    zemdb_database.load("net.mtu = 9000\n")
    assert zemdb_database.call(zemdb.get_value, "net.mtu") == b"9000"
    with pytest.raises(DaemonError, match="under the attribute net.mtu"):
        zemdb_database.load("net.mtu.x = 1\n")


def test_the_fixture_leaves_nothing():
    db = Database().start()
    root, pid = db.root, db.pid
    assert os.path.isdir(os.path.join(root, "var/run/zemdbd/tree"))
    db.remove()
    assert not os.path.exists(root)
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_a_daemon_that_does_not_start_says_why():
    db = Database(nodes=["bad..name"])
    try:
        with pytest.raises(DaemonError, match="bad..name"):
            db.start()
    finally:
        db.remove()


def test_fru_names_and_stamps():
    assert zemdb.fru_names() == ("ulk", "ovn")
    stamp = zemdb.build_stamp()
    assert stamp.magic == "@KVO"
    assert stamp.name == "LIBZEMDB"
    assert stamp.image_kind == "Release Image"
    assert stamp.version.startswith("%d.%d%s%d." % (
        stamp.major, stamp.minor, stamp.letter, stamp.release))
    assert stamp.version.endswith(".%d" % stamp.build)
    assert stamp.ident.startswith("@(#)LIBZEMDB release " + stamp.version)
    zero = zemdb.zero_stamp()
    assert zero.magic == "" and zero.major == 0 and zero.build == 0


def test_the_body_runs_under_its_own_root(zemdb_database):
    # The fixture's test is a process of its own: the library is called
    # here directly, under this test's root.
    assert os.environ["ZEMDB_ROOT"] == zemdb_database.root
    assert os.getpid() != zemdb_database.parent_pid
    zemdb.add_attribute("direct.call", "yes")
    assert zemdb.get_value("direct.call").rstrip(b"\0") == b"yes"


def test_a_failure_in_the_body_is_reported(pytester, monkeypatch):
    # The run in a directory of its own finds this module where we did.
    monkeypatch.setenv("PYTHONPATH", os.path.dirname(os.path.dirname(
        os.path.abspath(zemdb.__file__))))
    pytester.makeconftest('pytest_plugins = ["zemdb.pytest_plugin"]')
    pytester.makepyfile(
        "import zemdb\n"
        "def test_fails(zemdb_database):\n"
        "    zemdb.add_attribute('a.b', 'v')\n"
        "    assert zemdb.check_presence('a.c'), 'no a.c here'\n")
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*no a.c here*"])
