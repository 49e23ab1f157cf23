// A move stopped by the operator (SIGINT, SIGTERM, SIGHUP) ends through the
// ordinary error path, so that the temporary directory of an import and the
// partial file of an export are removed as on any other failure.
#pragma once

#include "pkg/errors/error.h"

namespace tavik::travel {

// Installs the handlers, without SA_RESTART, so a blocked read or write
// returns and the loop around it sees the request.
void CatchInterrupts();

// The error to end with once a stop was asked for; none otherwise.
Error InterruptError();

}  // namespace tavik::travel
