#include <cstdio>

int main() {
  std::printf("Version:    %s\nCommit:     %s\nBuild Date: %s\n", TAVIK_VERSION, TAVIK_COMMIT, TAVIK_BUILD_DATE);
  return 0;
}
