"""Finding and loading ``libtarvik.so``, and declaring the C signatures.

The library is looked for, in this order:

1. the path given to :func:`load`, or else the path in the ``TARVIK_LIBRARY``
   environment variable; when one of these is given and cannot be loaded,
   that is an error and nothing else is tried, so that a wrong setting is
   never hidden by another copy of the library;
2. ``libtarvik.so*`` next to this package, where an installation that ships
   both puts it;
3. the system's library path: ``libtarvik.so.1`` through the dynamic loader
   (which honours ``LD_LIBRARY_PATH``), then what
   ``ctypes.util.find_library("tarvik")`` finds.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from pathlib import Path
from typing import List, Optional

#: The major version of the C interface that this binding is written for.
LIBRARY_SONAME = "libtarvik.so.1"

#: The C type of the progress callback: void (*)(const char *, int, double).
TICK_FN = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int, ctypes.c_double)

#: The null callback, which removes the registered one.
NO_TICK = TICK_FN()

_load_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_library_path: Optional[str] = None


def _declare(lib: ctypes.CDLL) -> None:
    """Gives every exported function its argument and result types.

    Without these, ctypes would take every result for an int and would pass
    Python floats and strings in whatever way it guesses.
    """
    c_char_p, c_int, c_double = ctypes.c_char_p, ctypes.c_int, ctypes.c_double
    signatures = {
        "tarvik_init": ([], c_int),
        "tarvik_cleanup": ([], None),
        "tarvik_set_tick": ([TICK_FN], None),
        "tarvik_cancel": ([], None),
        "tarvik_ping": ([c_char_p, c_int, c_int], c_double),
        "tarvik_download": ([c_char_p, c_int, c_int], c_double),
        "tarvik_upload": ([c_char_p, c_int, c_int], c_double),
        "tarvik_run_all": ([c_char_p, c_int, c_int], c_int),
        "tarvik_result_json": ([], c_char_p),
        "tarvik_last_error": ([], c_char_p),
    }
    for name, (argtypes, restype) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = restype


def _candidates_next_to_package() -> List[str]:
    """Library files in this package's folder, the plain name first."""
    folder = Path(__file__).resolve().parent
    found = sorted(folder.glob("libtarvik.so*"), key=lambda p: (len(p.name), p.name))
    return [str(p) for p in found]


def _candidates_on_system() -> List[str]:
    names = [LIBRARY_SONAME]
    found = ctypes.util.find_library("tarvik")
    if found and found not in names:
        names.append(found)
    return names


def _open(path: str) -> ctypes.CDLL:
    lib = ctypes.CDLL(path)
    try:
        _declare(lib)
    except AttributeError as exc:
        raise OSError(f"{path} is not the tarvik library: {exc}") from None
    return lib


def load(path: Optional[str] = None) -> str:
    """Loads the tarvik library and returns the path or name it was loaded from.

    Every function of this package loads the library on first use, so calling
    this is needed only to choose the file. With ``path`` (or the
    ``TARVIK_LIBRARY`` environment variable) that file is loaded or an
    ``OSError`` is raised; otherwise the package's folder and then the system's
    library path are searched.

    The library is loaded once per process. A second call without a path, or
    with the path already loaded, returns that path; a call with another path
    raises ``RuntimeError``, since two copies of the library would keep two
    separate states.
    """
    global _library, _library_path
    with _load_lock:
        explicit = path if path is not None else os.environ.get("TARVIK_LIBRARY") or None
        if _library is not None:
            if path is not None and os.path.realpath(path) != os.path.realpath(str(_library_path)):
                raise RuntimeError(f"the tarvik library is already loaded from {_library_path}")
            return str(_library_path)
        if explicit is not None:
            try:
                _library = _open(explicit)
            except OSError as exc:
                raise OSError(f"cannot load the tarvik library from {explicit}: {exc}") from None
            _library_path = explicit
            return explicit
        failures = []
        for candidate in _candidates_next_to_package() + _candidates_on_system():
            try:
                _library = _open(candidate)
            except OSError as exc:
                failures.append(f"{candidate}: {exc}")
                continue
            _library_path = candidate
            return candidate
        tried = "; ".join(failures) if failures else "nothing found"
        raise OSError(
            "cannot find the tarvik library (set TARVIK_LIBRARY or call "
            f"tarvik.load(path)); tried: {tried}")


def is_loaded() -> bool:
    """True once the library has been loaded in this process."""
    return _library is not None


def library() -> ctypes.CDLL:
    """The loaded library, loading it first if needed."""
    if _library is None:
        load()
    assert _library is not None
    return _library
