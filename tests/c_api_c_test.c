/* The public header used from plain C99, with every function called once. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "telvo/telvo.h"

static int failures = 0;

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

static void sleep_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

int main(void) {
  char buffer[8];
  int32_t rid;
  int i;

  memset(buffer, '#', sizeof buffer);
  CHECK(telvo_init_service() == 1);
  CHECK(telvo_get_request_status(0) == 9201);
  CHECK(telvo_get_https_response_code(-5) == -3);
  CHECK(telvo_get_https_response_headers(0, buffer, sizeof buffer) == 0);
  CHECK(telvo_get_https_response_data(0, NULL, buffer, sizeof buffer) == -1);
  CHECK(buffer[0] == '#');

  /* Port 1 on loopback: nothing listens, so the connection is refused. */
  rid = telvo_create_request_https("GET", "http://127.0.0.1:1/", "", "");
  CHECK(rid == 1);
  for (i = 0; i < 10000 && telvo_get_request_status(rid) == 1; ++i) sleep_ms(1);
  CHECK(telvo_get_request_status(rid) == 9201);
  CHECK(telvo_get_https_response_code(rid) == 7);
  CHECK(telvo_get_https_response_data(rid, NULL, buffer, sizeof buffer) == 0);
  telvo_delete_https_response();
  telvo_delete_request(rid);
  CHECK(telvo_get_https_response_code(rid) == -3);
  telvo_shutdown();

  return failures == 0 ? 0 : 1;
}
