// Moves the calling process into a network namespace of its own, with only a loopback
// interface. Host names that the resolver would send to a name server then fail at
// once, and no query ever leaves the machine.
#ifndef TARVIK_TESTS_HOSTILE_PRIVATE_NETWORK_H
#define TARVIK_TESTS_HOSTILE_PRIVATE_NETWORK_H

#include <string>

namespace tarvik_hostile {

// Call before any thread exists. False with the reason when the process may not make
// a namespace (it needs CAP_SYS_ADMIN); the process then stays where it was.
bool enter_private_network(std::string *why);

}  // namespace tarvik_hostile

#endif
