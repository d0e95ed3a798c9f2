/* A program from outside the project, built against an installed tarvik to prove that
 * the header, the library and the files that locate them fit together.
 *
 * It prints the version it was compiled with, the result snapshot of a fresh library and
 * the answer to a call with no host, which runs the library's own argument check without
 * touching the network. The test that builds it compares the output line by line.
 */
#include <stdio.h>

#include <tarvik.h>

int main(void) {
  if (tarvik_init() != 0) {
    fprintf(stderr, "tarvik_init failed\n");
    return 1;
  }
  printf("version %s %d.%d.%d\n", TARVIK_VERSION_STRING, TARVIK_VERSION_MAJOR, TARVIK_VERSION_MINOR,
         TARVIK_VERSION_PATCH);
  printf("result %s\n", tarvik_result_json());
  const double no_host = tarvik_ping("", 9, 1);
  printf("empty host %.1f \"%s\"\n", no_host, tarvik_last_error());
  tarvik_cleanup();
  return 0;
}
