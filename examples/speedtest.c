/* A minimal host program: runs the full test against a server and prints the results.
 *
 *   tarvik-example-speedtest HOST PORT [DURATION_MS]
 */
#include <stdio.h>
#include <stdlib.h>

#include <tarvik.h>

static void on_tick(const char *phase, int percent, double value) {
  fprintf(stderr, "\r%-9s %3d%% %10.1f Mbit/s", phase, percent, value);
  if (percent == 100) fputc('\n', stderr);
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s HOST PORT [DURATION_MS]\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[2]);
  const int duration_ms = argc > 3 ? atoi(argv[3]) : 5000;

  tarvik_init();
  tarvik_set_tick(on_tick);
  if (tarvik_run_all(argv[1], port, duration_ms) != 0) {
    fprintf(stderr, "\nfailed: %s\n", tarvik_last_error());
    return 1;
  }
  printf("%s\n", tarvik_result_json());
  return 0;
}
