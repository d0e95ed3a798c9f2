#include "core/library_state.h"

namespace tarvik {

// constinit: the whole state is laid out by the compiler, so loading the library runs
// no code. Everything is zero except the snapshot, which starts as "{}".
constinit library_state state{};

}  // namespace tarvik
