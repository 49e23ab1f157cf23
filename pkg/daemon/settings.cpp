/*
 * Defaults: checkpoint service off, 128 restore directories, 30-second resume limit.
 */
#include "pkg/daemon/settings.h"

namespace tavik::daemon {

std::string workDir = layout::kWorkDirDefault;
bool disableCheckpoint = true;
long long restoreDirLimit = 128;
std::chrono::milliseconds resumeLimit = std::chrono::seconds(30);

}  // namespace tavik::daemon
