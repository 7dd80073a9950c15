"""zemdb_build: the build backend of ``pip install ./python``.

The module is pure Python, so its wheel is a zip of its files and their
metadata; this backend makes it with the standard library alone, so that
pip needs nothing from a package index (no setuptools download in its
isolated build environment) and the install works offline in a fresh
virtual environment.  It offers the hooks pip calls: wheels, editable
wheels (``pip install -e``) and source archives.

The distribution's metadata lives here; its version is the module's
``__version__``, read from the source without importing it.
"""

import ast
import base64
import hashlib
import io
import os
import tarfile
import time
import zipfile

NAME = "zemdb"
SUMMARY = ("The attribute database of libzemdb.so.1, and a pytest fixture "
           "of a private database")
REQUIRES_PYTHON = ">=3.9"
PACKAGE = "zemdb"
MODULES = ("__init__.py", "pytest_plugin.py")
# pytest loads the plugin by this entry point: no -p, no pytest_plugins.
ENTRY_POINTS = "[pytest11]\nzemdb.pytest_plugin = zemdb.pytest_plugin\n"
SDIST_FILES = ("pyproject.toml", "README.md", "_build/zemdb_build.py")

_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A fixed time for every archive member, so that two builds of one tree
# give the same bytes (SOURCE_DATE_EPOCH when set).
_EPOCH = int(os.environ.get("SOURCE_DATE_EPOCH") or 315532800)


def _version():
    path = os.path.join(_HERE, PACKAGE, "__init__.py")
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    for node in tree.body:
        if (isinstance(node, ast.Assign) and len(node.targets) == 1 and
                getattr(node.targets[0], "id", None) == "__version__"):
            return ast.literal_eval(node.value)
    raise RuntimeError("%s sets no __version__" % path)


def _dist_info():
    return "%s-%s.dist-info" % (NAME, _version())


def _metadata():
    readme = os.path.join(_HERE, "README.md")
    text = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\n"
            "Requires-Python: %s\nProvides-Extra: pytest\n"
            "Requires-Dist: pytest>=7; extra == \"pytest\"\n"
            % (NAME, _version(), SUMMARY, REQUIRES_PYTHON))
    if os.path.exists(readme):
        with open(readme, encoding="utf-8") as f:
            text += "Description-Content-Type: text/markdown\n\n" + f.read()
    return text


_WHEEL = ("Wheel-Version: 1.0\nGenerator: zemdb_build\nRoot-Is-Purelib: true\n"
          "Tag: py3-none-any\n")


def _meta_files():
    info = _dist_info()
    return [(info + "/METADATA", _metadata().encode()),
            (info + "/WHEEL", _WHEEL.encode()),
            (info + "/entry_points.txt", ENTRY_POINTS.encode())]


def _write_wheel(directory, files):
    """A wheel of files ((name, bytes) pairs) and their RECORD."""
    name = "%s-%s-py3-none-any.whl" % (NAME, _version())
    record_name = _dist_info() + "/RECORD"
    record = []
    stamp = time.gmtime(max(_EPOCH, 315532800))[:6]
    with zipfile.ZipFile(os.path.join(directory, name), "w",
                         zipfile.ZIP_DEFLATED) as whl:
        for member, data in files:
            entry = zipfile.ZipInfo(member, stamp)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            whl.writestr(entry, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest())
            record.append("%s,sha256=%s,%d" % (member, digest.rstrip(b"=").decode(),
                                               len(data)))
        record.append(record_name + ",,")
        entry = zipfile.ZipInfo(record_name, stamp)
        entry.external_attr = 0o644 << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        whl.writestr(entry, "\n".join(record) + "\n")
    return name


def _write_metadata(directory):
    for member, data in _meta_files():
        path = os.path.join(directory, member)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return _dist_info()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_metadata(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return _write_metadata(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = []
    for module in MODULES:
        with open(os.path.join(_HERE, PACKAGE, module), "rb") as f:
            files.append((PACKAGE + "/" + module, f.read()))
    return _write_wheel(wheel_directory, files + _meta_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The source directory on sys.path: edits take effect without a reinstall.
    pth = (_HERE + "\n").encode()
    return _write_wheel(wheel_directory, [("_zemdb_editable.pth", pth)] + _meta_files())


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, _version())
    name = base + ".tar.gz"
    members = list(SDIST_FILES) + [PACKAGE + "/" + m for m in MODULES]
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz",
                      format=tarfile.PAX_FORMAT) as tar:
        def add(member, data):
            info = tarfile.TarInfo(base + "/" + member)
            info.size, info.mtime, info.mode = len(data), _EPOCH, 0o644
            tar.addfile(info, io.BytesIO(data))
        for member in members:
            path = os.path.join(_HERE, member)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    add(member, f.read())
        add("PKG-INFO", _metadata().encode())
    return name
