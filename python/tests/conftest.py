# The module's own tests use its fixture.
pytest_plugins = ["zemdb.pytest_plugin", "pytester"]
