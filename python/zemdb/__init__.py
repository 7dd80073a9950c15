"""zemdb: the attribute database of libzemdb.so.1, from Python, with ctypes.

The six functions of the library, with its statuses turned into
exceptions; its exported FRU kind names and version stamps.  Nothing is
compiled.  The library is loaded at the first call, the first of:
``$ZEMDB_LIBRARY`` (that file only), the one installed or built with this
copy of the module, the one in the prefix of a virtual environment
(``sys.prefix``/lib, or its multiarch directory), and ``libzemdb.so.1`` as the dynamic loader finds it.
When none loads, OSError names every one tried.

The library fixes a process's system root ($ZEMDB_ROOT on Linux) at the
process's first call: a process uses one database.  The pytest fixture
(``zemdb.pytest_plugin``) runs each test's calls in a process of its own.
"""

import ctypes
import errno as _errno
import os
import sys
from collections import namedtuple

try:
    from . import _paths  # written by the build and the install
except ImportError:
    _paths = None

__version__ = "1.0.0"

__all__ = [
    "OK", "FAILURE", "EXISTS", "NOT_FOUND", "UNSUPPORTED",
    "ZemdbError", "ZemdbFailure", "ZemdbExists", "ZemdbNotFound",
    "ZemdbUnsupported",
    "add_attribute", "check_presence", "get_value", "set_value",
    "delete_attribute", "set_rootnode", "fru_names", "build_stamp",
    "zero_stamp", "Stamp", "library", "library_path", "__version__",
]

OK, FAILURE, EXISTS, NOT_FOUND, UNSUPPORTED = 0, 1, 2, 3, 4

# The library's limits, as zemdb.h states them.
NAME_MAX = 256
VALUE_MAX = 256
# The largest value get_value reads; the stand-in stores at most 64 KiB.
_READ_MAX = 16 << 20


class ZemdbError(Exception):
    """A status other than ZEMDB_OK: .status, .key (or node), .errno."""

    status = FAILURE

    def __init__(self, key, status=None, errno=0):
        self.key = key
        if status is not None:
            self.status = status
        self.errno = errno
        reason = _REASONS.get(self.status, "status %d" % self.status)
        if errno:
            reason += " (%s)" % os.strerror(errno)
        super().__init__("%s: %s" % (key, reason))

    def __reduce__(self):
        return (_rebuild, (type(self), self.key, self.status, self.errno))


def _rebuild(cls, key, status, errno):
    return cls(key, status, errno)


class ZemdbFailure(ZemdbError):
    """ZEMDB_FAILURE: a bad argument, the lock, the kernel or the device."""

    status = FAILURE


class ZemdbExists(ZemdbError):
    """ZEMDB_EXISTS: the key is already present."""

    status = EXISTS


class ZemdbNotFound(ZemdbError, KeyError):
    """ZEMDB_NOT_FOUND: no such name."""

    status = NOT_FOUND

    def __str__(self):
        return Exception.__str__(self)


class ZemdbUnsupported(ZemdbError):
    """ZEMDB_UNSUPPORTED: the kernel reports the database absent."""

    status = UNSUPPORTED


_REASONS = {
    FAILURE: "failed",
    EXISTS: "already present",
    NOT_FOUND: "no such attribute",
    UNSUPPORTED: "no database on this system",
}
_CLASSES = {
    FAILURE: ZemdbFailure,
    EXISTS: ZemdbExists,
    NOT_FOUND: ZemdbNotFound,
    UNSUPPORTED: ZemdbUnsupported,
}


def _configured(name):
    """The path the build or the install recorded for name (LIBRARY, DAEMON,
    TOOL), as a list of none or one; relative ones are to this directory."""
    value = getattr(_paths, name, None) if _paths is not None else None
    if not value:
        return []
    return [os.path.join(os.path.dirname(os.path.abspath(__file__)), value)]


def _library_candidates():
    if os.environ.get("ZEMDB_LIBRARY"):
        return [os.environ["ZEMDB_LIBRARY"]]
    found = [os.path.normpath(p) for p in _configured("LIBRARY")]
    if sys.prefix != sys.base_prefix:
        for lib in ("lib", os.path.join("lib", _multiarch())):
            found.append(os.path.join(sys.prefix, lib, "libzemdb.so.1"))
    return [p for p in found if os.path.exists(p)] + ["libzemdb.so.1"]


def _multiarch():
    """The multiarch library directory's name (x86_64-linux-gnu), or ""."""
    import sysconfig
    return sysconfig.get_config_var("MULTIARCH") or ""


_library = None
_library_file = None


def _load():
    global _library, _library_file
    if _library is not None:
        return _library
    errors = []
    for candidate in _library_candidates():
        try:
            lib = ctypes.CDLL(candidate, use_errno=True)
        except OSError as e:
            errors.append(str(e))
            continue
        break
    else:
        raise OSError("cannot load libzemdb.so.1 (%s); ZEMDB_LIBRARY names "
                      "the file to load" % "; ".join(errors))
    c_str, c_void, c_size = ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t
    for fn, args in (
        ("zemdb_add_attribute", [c_str, c_void, c_size, ctypes.c_int]),
        ("zemdb_check_presence", [c_str]),
        ("zemdb_get_value", [c_str, c_void, c_size]),
        ("zemdb_set_value", [c_str, c_void, c_size]),
        ("zemdb_delete_attribute", [c_str]),
        ("zemdb_set_rootnode", [c_str]),
    ):
        getattr(lib, fn).argtypes = args
        getattr(lib, fn).restype = ctypes.c_int
    _library, _library_file = lib, _loaded_file(lib)
    return lib


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _loaded_file(lib):
    """The file the dynamic loader loaded lib from."""
    libc = ctypes.CDLL(None)
    info = _DlInfo()
    address = ctypes.cast(lib.zemdb_get_value, ctypes.c_void_p)
    if libc.dladdr(address, ctypes.byref(info)) == 0 or not info.dli_fname:
        return None
    return os.path.abspath(os.fsdecode(info.dli_fname))


def library_path():
    """The file of the libzemdb.so.1 this module uses (loading it now when
    it is not yet loaded)."""
    _load()
    return _library_file


def __getattr__(name):
    # ``zemdb.library``, the ctypes handle, is loaded at its first use, so
    # that importing the module (as pytest does for its plugin) needs no
    # library.
    if name == "library":
        return _load()
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def _name(key):
    if isinstance(key, str):
        key = key.encode()
    if not isinstance(key, bytes):
        raise TypeError("a key is str or bytes, not %s" % type(key).__name__)
    if b"\0" in key:
        raise ValueError("a key holds no NUL")
    return key


def _bytes(value):
    if isinstance(value, str):
        return value.encode()
    return bytes(value)


def _call(fn, key, *args):
    ctypes.set_errno(0)
    status = fn(_name(key), *args)
    error = ctypes.get_errno()
    if status != OK:
        raise _CLASSES.get(status, ZemdbError)(
            key if isinstance(key, str) else key.decode(errors="replace"),
            status, error)


def add_attribute(key, value=None, type=0):
    """Creates key and its chain of nodes, with value (bytes or str, cut
    to 256 bytes by the library; None: an all-zero value) and type code."""
    if value is None:
        _call(_load().zemdb_add_attribute, key, None, 0, type)
    else:
        data = _bytes(value)
        _call(_load().zemdb_add_attribute, key, data, len(data), type)


def check_presence(key):
    """True when key names an existing node or attribute."""
    return _load().zemdb_check_presence(_name(key)) == 1


def get_value(key, size=None):
    """The value's bytes.  With size, what a buffer of that many bytes
    receives (ZemdbFailure with errno ENOMEM when the value is longer).
    Without, the exact value: the library passes no length back, so it is
    read into buffers of zeros and of 0xff bytes, and where they differ the
    value has ended."""
    if size is not None:
        buf = ctypes.create_string_buffer(size)
        _call(_load().zemdb_get_value, key, buf, size)
        return buf.raw
    size = 4096
    while True:
        zeros = ctypes.create_string_buffer(size)
        ones = ctypes.create_string_buffer(b"\xff" * size, size)
        again = ctypes.create_string_buffer(size)
        try:
            _call(_load().zemdb_get_value, key, zeros, size)
            _call(_load().zemdb_get_value, key, ones, size)
            _call(_load().zemdb_get_value, key, again, size)
        except ZemdbFailure as e:
            if e.errno == _errno.ENOMEM and size < _READ_MAX:
                size *= 4
                continue
            raise
        a, b = zeros.raw, ones.raw
        length = size
        while length > 0 and a[length - 1] != b[length - 1]:
            length -= 1
        if a == again.raw and a[:length] == b[:length]:
            return a[:length]


def set_value(key, value):
    """Replaces the value of the existing attribute key by exactly value."""
    data = _bytes(value)
    _call(_load().zemdb_set_value, key, data, len(data))


def delete_attribute(key):
    """Removes the attribute or empty node key."""
    _call(_load().zemdb_delete_attribute, key)


def set_rootnode(node):
    """Makes node, the full name of an existing node, this process's root."""
    _call(_load().zemdb_set_rootnode, node)


def fru_names():
    """The library's table of FRU kind names, as a tuple of str."""
    table = (ctypes.c_char_p * 2).in_dll(_load(), "fru_zemdb_names")
    return tuple(name.decode() for name in table)


class _StampRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("magic", ctypes.c_char * 4),
        ("letter", ctypes.c_char),
        ("major", ctypes.c_uint8),
        ("minor", ctypes.c_uint16),
        ("release", ctypes.c_uint16),
        ("version", ctypes.c_char * 128),
        ("image_kind", ctypes.c_char * 32),
        ("user", ctypes.c_char * 16),
        ("build_time", ctypes.c_char * 32),
        ("ident", ctypes.c_char * 260),
        ("banner", ctypes.c_char * 512),
        ("location", ctypes.c_char * 516),
        ("host", ctypes.c_char * 32),
        ("directory", ctypes.c_char * 256),
        ("name", ctypes.c_char * 62),
        ("build", ctypes.c_uint32),
    ]


assert ctypes.sizeof(_StampRecord) == 1860

Stamp = namedtuple("Stamp", [f[0] for f in _StampRecord._fields_])


def _stamp(symbol):
    record = _StampRecord.in_dll(_load(), symbol)
    raw = bytes(record.magic)[:4]
    values = []
    for field, _ in _StampRecord._fields_:
        value = getattr(record, field)
        if field == "magic":
            value = raw.decode("latin-1")
        elif isinstance(value, bytes):
            value = value.decode("utf-8", errors="replace")
        values.append(value)
    return Stamp(*values)


def build_stamp():
    """The version stamp filled in when the library was built."""
    return _stamp("tovik_2e746730_libzemdb_sw_version")


def zero_stamp():
    """The library's all-zero stamp, sw_version."""
    return _stamp("sw_version")
