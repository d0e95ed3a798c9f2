"""Where the package finds libtarvik.so, each case in a fresh interpreter."""

from __future__ import annotations

import ctypes.util
import os
import re
import shutil
import tempfile
import unittest
from pathlib import Path
from typing import Dict, List, Optional

import tarvik
from support import PYTHON_DIR, library_file, run_python

HEADER = PYTHON_DIR.parent / "include" / "tarvik.h"


class LoadingTest(unittest.TestCase):
    def setUp(self) -> None:
        self.library = library_file()
        self.folder = Path(tempfile.mkdtemp(prefix="tarvik-loading-"))
        self.addCleanup(shutil.rmtree, self.folder)

    def _package_copy(self, with_library: bool) -> Path:
        """A copy of the package in a folder of its own, with or without the
        library beside its modules, as an installation would lay it out."""
        target = self.folder / "site"
        shutil.copytree(PYTHON_DIR / "tarvik", target / "tarvik",
                        ignore=shutil.ignore_patterns("__pycache__", "libtarvik.so*"))
        if with_library:
            shutil.copy(os.path.realpath(self.library), target / "tarvik" / "libtarvik.so.1")
        return target

    def _run(self, code: str, path: Optional[List[Path]] = None, **env: object) -> str:
        """Runs ``code`` with the package found on ``path`` (this source tree by
        default), no library settings but those in ``env``, and returns its last
        line of output."""
        update: Dict[str, Optional[str]] = {"TARVIK_LIBRARY": None, "LD_LIBRARY_PATH": None}
        update.update({name: str(value) for name, value in env.items()})
        folders = [str(p) for p in (path if path is not None else [PYTHON_DIR])]
        done = run_python(code, update, extra_path=folders)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip().splitlines()[-1]

    def test_each_place_the_library_is_looked_for(self) -> None:
        beside = self._package_copy(with_library=True)
        cases = [
            ("explicit path", f"tarvik.load({self.library!r})", {}, self.library),
            ("environment variable", "tarvik.load()", {"TARVIK_LIBRARY": self.library},
             self.library),
            ("next to the package", "tarvik.load()", {"path": [beside]},
             str(beside / "tarvik" / "libtarvik.so.1")),
        ]
        for what, call, env, expected in cases:
            with self.subTest(what):
                line = self._run(f"import tarvik; print({call}); print(tarvik.result())", **env)
                self.assertEqual(line, "{}")
                path = self._run(f"import tarvik; print({call})", **env)
                self.assertEqual(os.path.realpath(path), os.path.realpath(expected))

    def test_the_system_library_path_comes_last(self) -> None:
        alone = self._package_copy(with_library=False)
        shutil.copy(os.path.realpath(self.library), self.folder / "libtarvik.so.1")
        path = self._run("import tarvik; print(tarvik.load())", path=[alone],
                         LD_LIBRARY_PATH=self.folder)
        self.assertEqual(path, "libtarvik.so.1")

    def test_a_missing_library_is_a_clear_error(self) -> None:
        if ctypes.util.find_library("tarvik"):
            self.skipTest("a tarvik library is installed on this system")
        alone = self._package_copy(with_library=False)
        line = self._run(
            "import tarvik\n"
            "try:\n    tarvik.ping('127.0.0.1', 9, 1)\n"
            "except OSError as e:\n    print('OSError', e)\n", path=[alone])
        self.assertRegex(line, r"^OSError cannot find the tarvik library .*libtarvik\.so\.1")

    def test_a_wrong_explicit_choice_is_reported_and_not_replaced(self) -> None:
        beside = self._package_copy(with_library=True)
        cases = [
            ("missing file", str(self.folder / "nothing.so"), "cannot load the tarvik library"),
            ("another library", ctypes.util.find_library("c") or "libc.so.6",
             "is not the tarvik library"),
        ]
        for what, path, message in cases:
            with self.subTest(what):
                line = self._run(
                    "import tarvik\n"
                    "try:\n    tarvik.load()\n"
                    "except OSError as e:\n    print('OSError', e)\n",
                    path=[beside], TARVIK_LIBRARY=path)
                self.assertIn(message, line)
                self.assertIn(path, line)

    def test_a_second_library_cannot_be_loaded_into_one_process(self) -> None:
        other = self.folder / "libtarvik-copy.so"
        shutil.copy(os.path.realpath(self.library), other)
        line = self._run(
            f"import tarvik; tarvik.load({self.library!r}); tarvik.load({self.library!r})\n"
            f"try:\n    tarvik.load({str(other)!r})\n"
            "except RuntimeError as e:\n    print('RuntimeError', e)\n")
        self.assertEqual(line, f"RuntimeError the tarvik library is already loaded from {self.library}")


class VersionTest(unittest.TestCase):
    def test_the_package_version_is_the_library_version(self) -> None:
        text = HEADER.read_text(encoding="utf-8")
        match = re.search(r'#define TARVIK_VERSION_STRING "([^"]+)"', text)
        assert match is not None
        self.assertEqual(tarvik.__version__, match.group(1))


if __name__ == "__main__":
    unittest.main()
