// The HAProxy manager behind the interface the apply, the diff and the proxy pages use.
#pragma once

#include <memory>

#include "api/apply.h"

namespace dodive::haproxy {
class Manager;
}

namespace dodive::api {

std::unique_ptr<HAProxyControl> NewManagerControl(haproxy::Manager& m);

}  // namespace dodive::api
