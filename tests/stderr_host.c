/* A host whose standard error is fully buffered, as the Windows C runtime
 * has it when the stream goes to a pipe or a file. It sets the service up,
 * then waits for its standard input to close before it shuts down; the test
 * reads the library's line in between. */
#include <stdio.h>
#include <telvo/telvo.h>

int main(void) {
  static char buffer[1 << 16];
  setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
  if (telvo_init_service() != 1) return 3;
  while (getchar() != EOF) {
  }
  telvo_shutdown();
  return 0;
}
