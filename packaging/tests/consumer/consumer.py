"""A Python program from outside the project that uses an installed tarvik package.

It prints the package's version, the result snapshot of a fresh library and the file
the library was loaded from, then the message and kind of a call whose host has a
label of more than 63 characters, which the resolver refuses without asking any name
server (an empty host would not reach the library: the binding refuses it itself).
"""

import tarvik

tarvik.load()
with open("/proc/self/maps", encoding="ascii", errors="replace") as maps:
    loaded = sorted({line.split()[-1] for line in maps if "libtarvik.so" in line})
print(tarvik.__version__, tarvik.result(), " ".join(loaded))
try:
    tarvik.ping("a" * 64, 9, 1)
    print("no error for a host that cannot resolve")
except tarvik.TarvikError as error:
    print(error.message, error.kind)
