// Serves one accepted connection of the hostile server according to its plan.
#ifndef TARVIK_TESTS_HOSTILE_HOSTILE_CONNECTION_H
#define TARVIK_TESTS_HOSTILE_HOSTILE_CONNECTION_H

#include <cstdint>

#include "hostile_server.h"

namespace tarvik_hostile {

// Runs on the connection's own thread until the plan is played out, the client has
// gone, or wake_fd becomes readable; then closes the connection (with a reset if the
// plan says so). fd is a non-blocking connected socket; garbage_seed feeds the bytes
// of a garbage plan.
void serve_connection(unique_fd fd, const connection_plan &plan, int wake_fd,
                      std::uint64_t garbage_seed);

}  // namespace tarvik_hostile

#endif
