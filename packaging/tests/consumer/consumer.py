"""A Python program from outside the project that uses an installed tarvik package.

It prints the package's version, the result snapshot of a fresh library and the file
the library was loaded from, then the message for a call with no host, which the
library's own argument check gives without touching the network.
"""

import tarvik

tarvik.load()
with open("/proc/self/maps", encoding="ascii", errors="replace") as maps:
    loaded = sorted({line.split()[-1] for line in maps if "libtarvik.so" in line})
print(tarvik.__version__, tarvik.result(), " ".join(loaded))
try:
    tarvik.ping("", 9, 1)
    print("no error for an empty host")
except tarvik.TarvikError as error:
    print(error.message)
