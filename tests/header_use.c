/* A C99 program that uses every declaration of the public header. It is built with
 * -std=c99 -pedantic-errors, so the header must be plain C; each function is stored in
 * a pointer of the exact type it must have, so a changed signature fails the build. */
#include <stdio.h>
#include <string.h>

#include "tarvik.h"

static int reports = 0;

static void on_tick(const char *phase, int percent, double value) {
  (void)phase;
  (void)percent;
  (void)value;
  ++reports;
}

int main(void) {
  int (*init_fn)(void) = tarvik_init;
  void (*cleanup_fn)(void) = tarvik_cleanup;
  void (*set_tick_fn)(tarvik_tick_fn) = tarvik_set_tick;
  void (*cancel_fn)(void) = tarvik_cancel;
  double (*ping_fn)(const char *, int, int) = tarvik_ping;
  double (*download_fn)(const char *, int, int) = tarvik_download;
  double (*upload_fn)(const char *, int, int) = tarvik_upload;
  int (*run_all_fn)(const char *, int, int) = tarvik_run_all;
  const char *(*result_json_fn)(void) = tarvik_result_json;
  const char *(*last_error_fn)(void) = tarvik_last_error;
  tarvik_tick_fn tick = on_tick;
  char text[64];
  int failures = 0;

  if (init_fn() != 0) ++failures;
  set_tick_fn(tick);
  set_tick_fn(NULL);
  cleanup_fn();
  if (strcmp(result_json_fn(), "{}") != 0) ++failures;
  if (strcmp(last_error_fn(), "") != 0) ++failures;
  /* Argument checks only: nothing here reaches the network. */
  if (ping_fn(NULL, 9, 1) != -1.0) ++failures;
  if (download_fn("", 9, 100) != -1.0) ++failures;
  if (upload_fn(NULL, 9, 0) != -1.0) ++failures;
  if (run_all_fn("", 9, 100) != -1) ++failures;
  if (strcmp(last_error_fn(), "Invalid host") != 0) ++failures;
  if (strcmp(last_error_fn(), TARVIK_ERR_INVALID_HOST) != 0) ++failures;
  cancel_fn();
  if (ping_fn("127.0.0.1", 9, 1) != -1.0 || strcmp(last_error_fn(), "Cancelled by user") != 0)
    ++failures;
  if (strcmp(last_error_fn(), TARVIK_ERR_CANCELLED) != 0) ++failures;
  /* The catalogue's formats are printf formats, and each begins with its prefix. */
  snprintf(text, sizeof text, TARVIK_ERR_CONNECT_FAILED, "host", 9);
  if (strcmp(text, "Connect failed to host:9") != 0) ++failures;
  if (strncmp(text, TARVIK_ERR_CONNECT_FAILED_PREFIX, strlen(TARVIK_ERR_CONNECT_FAILED_PREFIX)) !=
      0)
    ++failures;
  snprintf(text, sizeof text, TARVIK_ERR_CONNECT_TIMEOUT, 3000, "host", 9);
  if (strcmp(text, "Connect timeout after 3000 ms to host:9") != 0) ++failures;
  if (strncmp(text, TARVIK_ERR_CONNECT_TIMEOUT_PREFIX, strlen(TARVIK_ERR_CONNECT_TIMEOUT_PREFIX)) !=
      0)
    ++failures;
  if (reports != 0) ++failures;
  /* The list macro: a row for each text of the catalogue, each message beginning with
   * what it is matched on. */
  {
#define HEADER_USE_ROW(NAME, word, match) {#word, TARVIK_ERR_##NAME, match},
    static const struct {
      const char *word;
      const char *message;
      const char *match;
    } rows[] = {TARVIK_FAILURES(HEADER_USE_ROW)};
#undef HEADER_USE_ROW
    size_t i;
    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
      if (strncmp(rows[i].message, rows[i].match, strlen(rows[i].match)) != 0) ++failures;
    }
    if (strcmp(rows[0].word, "invalid_host") != 0 || strcmp(rows[0].match, "Invalid host") != 0)
      ++failures;
  }
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
