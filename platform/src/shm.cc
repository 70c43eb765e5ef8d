// shm.cc - the shared segment of the data directory (filled in below).
#include "services.h"

namespace kd::plat {
void SharedDetach() {}
}  // namespace kd::plat
