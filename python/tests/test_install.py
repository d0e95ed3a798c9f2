"""The package installs offline with pip, and the installed copy works."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from support import PYTHON_DIR, library_file, run_python


class InstallTest(unittest.TestCase):
    def test_pip_installs_the_package_with_the_library_beside_it(self) -> None:
        pip_python = os.environ.get("TARVIK_PIP_PYTHON")
        if not pip_python:
            self.skipTest("no Python with pip, setuptools and wheel was found at configure time")
        library = library_file()
        folder = Path(tempfile.mkdtemp(prefix="tarvik-install-"))
        self.addCleanup(shutil.rmtree, folder)
        # pip builds in the source folder, so it gets a copy, never the tree itself.
        source = folder / "source"
        shutil.copytree(PYTHON_DIR, source,
                        ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info",
                                                      "libtarvik.so*"))
        shutil.copy(os.path.realpath(library), source / "tarvik" / "libtarvik.so.1")
        target = folder / "site"
        done = subprocess.run(
            [pip_python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
             "--no-deps", "--no-cache-dir", "--disable-pip-version-check", "--quiet",
             "--target", str(target), str(source)],
            capture_output=True, text=True, timeout=120, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        installed = target / "tarvik"
        self.assertTrue((installed / "py.typed").is_file())
        self.assertTrue((installed / "libtarvik.so.1").is_file())
        self.assertEqual(sorted(p.name for p in target.glob("tarvik-*.dist-info")),
                         ["tarvik-1.0.0.dist-info"])

        ran = run_python("import tarvik; print(tarvik.load()); print(tarvik.result())",
                         {"TARVIK_LIBRARY": None, "LD_LIBRARY_PATH": None},
                         extra_path=[str(target)])
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual(ran.stdout.splitlines(),
                         [str((installed / "libtarvik.so.1").resolve()), "{}"])


if __name__ == "__main__":
    unittest.main()
