// The message pipeline: its steps come with the parts of the service that
// provide them.
#include "routes/pipeline.hpp"

namespace routes {

void pipeline(const MessageInfo& u) { (void)u; }

}  // namespace routes
