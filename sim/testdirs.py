"""Scratch directories for the twins' own tests."""
import os
import tempfile


def scratch_dir(prefix):
    """A new directory under the build tree's test-tmp when CTest runs the test (it sets
    VELM_BINARY_DIR), else in the system's temporary directory; the caller removes it."""
    base = os.environ.get("VELM_BINARY_DIR")
    if base:
        base = os.path.join(base, "test-tmp")
        os.makedirs(base, exist_ok=True)
    return tempfile.mkdtemp(prefix=prefix, dir=base)
