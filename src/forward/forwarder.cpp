#include "forward/forwarder.h"

namespace audit::forward {
int run_forwarder(int, char**) { return 0; }
void forward_event(const events::ComposedEvent&, std::uint32_t) {}  // TODO: stub
}  // namespace audit::forward
