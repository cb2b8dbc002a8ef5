/* Object-call counting is not wired in yet: every case reports "-". */
#include "bench.h"

namespace kivbench {
void reset_call_count() {}
double call_count_per_op(int) { return -1; }
} // namespace kivbench
