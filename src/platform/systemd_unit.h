// The systemd unit file of a service, for the Linux service backend and its
// tests.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/service.h"

namespace fernwick::platform {

// The unit file for `config`: a Type=notify service running `executable`
// (quoted when it has to be) with its state folder norvane/fernwick,
// restarted after a crash or kill, wanted by multi-user.target. An error for
// an executable path that a unit file cannot hold (a control character).
base::Result<std::string> SystemdUnit(const ServiceConfig& config);

}  // namespace fernwick::platform
