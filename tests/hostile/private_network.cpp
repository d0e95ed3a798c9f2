/*
 * Gives the caller a fresh network namespace with unshare, then switches on its loopback interface
 * through an ordinary datagram socket used only as a handle for ioctl.
 */
#include "private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.h"

namespace tarvik_hostile {

bool enter_private_network(std::string *why) {
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  // A new namespace starts with its loopback interface down.
  tarvik::unique_fd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The descriptor is tested first, so a failed socket call skips the ioctl and errno still tells
  // why.
  if (!control || ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) {
    *why = std::string("read the flags of lo: ") + std::strerror(errno);
    return false;
  }
  // Adding IFF_UP to the flags just read keeps the others as they were.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) {
    *why = std::string("bring lo up: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace tarvik_hostile
