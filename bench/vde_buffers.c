/* A preload for the delay element of the delayed-link benchmark (vde_switch and
 * wirefilter): every unix datagram socket gets 8 MiB send and receive buffers. A burst
 * of a 1 Gbit/s stream does not fit the default ones, and inside a network namespace
 * net.core.wmem_default cannot be raised, so the element itself would drop packets.
 *
 * libvdeplug loads its plugins with RTLD_DEEPBIND, which binds their calls to libc's
 * own socket() past any preload. The dlopen() here drops that flag, so that the
 * plugins' sockets come through socket() below as well.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>

enum { ELEMENT_BUFFER_BYTES = 8 * 1024 * 1024 };

typedef int (*socket_fn)(int, int, int);
typedef void *(*dlopen_fn)(const char *, int);

/* ISO C has no conversion from an object pointer to a function pointer; copying the
 * bytes is the form that POSIX dlsym() users are given. */
static void *next_symbol(const char *name, size_t size, void *function) {
  void *found = dlsym(RTLD_NEXT, name);
  memcpy(function, &found, size);
  return found;
}

int socket(int domain, int type, int protocol) {
  static socket_fn real_socket;
  if (real_socket == NULL) next_symbol("socket", sizeof real_socket, &real_socket);
  const int fd = real_socket(domain, type, protocol);
  if (fd >= 0 && domain == AF_UNIX && (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_DGRAM) {
    const int size = ELEMENT_BUFFER_BYTES;
    /* The FORCE variants pass over net.core.[rw]mem_max; they need CAP_NET_ADMIN. */
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  return fd;
}

void *dlopen(const char *file, int mode) {
  static dlopen_fn real_dlopen;
  if (real_dlopen == NULL) next_symbol("dlopen", sizeof real_dlopen, &real_dlopen);
  return real_dlopen(file, mode & ~RTLD_DEEPBIND);
}
