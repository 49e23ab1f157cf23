# Writes version.cpp for the revision the source tree is at. Run on every
# build; the file (and so every program) is rewritten only when the revision
# changed, so the date is when that revision was first built. A build from a
# tree without git says "unknown". SOURCE_DATE_EPOCH, when set, fixes the date
# for reproducible builds (string(TIMESTAMP) honours it).
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P generate.cmake
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR NOT commit)
  set(commit unknown)
endif()

set(stamp "// revision ${commit}, release ${VERSION}")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" first LIMIT_COUNT 1)
  if(first STREQUAL stamp)
    return()
  endif()
endif()

string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUTPUT}.tmp" "${stamp}
// Generated at build time by pkg/version/generate.cmake.
#include \"pkg/version/version.h\"

namespace tavik::version {

const char kVersion[] = \"${VERSION}\";
const char kCommit[] = \"${commit}\";
const char kBuildDate[] = \"${date}\";

}  // namespace tavik::version
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
