#include "platform/os/components/Components.h"

namespace Platform::os {

std::shared_ptr<ViewController> CreateGenericViewController(const std::shared_ptr<Unit>&) { return nullptr; }

} // namespace Platform::os
