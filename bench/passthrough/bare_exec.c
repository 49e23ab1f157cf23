/* The floor of any wrapper in runc's place: one more execve, nothing else. */
#include <unistd.h>

int main(int argc, char **argv) {
  (void)argc;
  execvp("runc", argv);
  return 127;
}
