/* Fetches one URL through an installed telvo and checks the answer:
 *   consumer URL EXPECTED_BODY   prints the library version, exits 0 on a
 *                                200 response with exactly that body, sized
 *                                and read through the extension. */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <string.h>
#include <telvo/telvo.h>
#include <telvo/telvo_ext.h>
#include <time.h>

int main(int argc, char** argv) {
  char body[4096];
  int32_t rid;
  int32_t status = 1;
  int64_t length;
  int polls;
  int ok;
  const struct timespec pause = {0, 10 * 1000 * 1000};

  if (argc != 3) {
    fprintf(stderr, "usage: consumer URL EXPECTED_BODY\n");
    return 2;
  }
  printf("telvo %s (%d.%d.%d) library %d\n", TELVO_VERSION, TELVO_VERSION_MAJOR,
         TELVO_VERSION_MINOR, TELVO_VERSION_PATCH, (int)telvo_get_version());
  if (telvo_init_service() != 1) return 1;
  rid = telvo_create_request_https("GET", argv[1], "", "");
  for (polls = 0; polls < 2000 && (status = telvo_get_request_status(rid)) == 1; ++polls)
    nanosleep(&pause, NULL);
  length = telvo_get_https_response_data(rid, NULL, body, sizeof body);
  ok = telvo_get_request_info(rid, TELVO_INFO_BODY_SIZE) == length &&
       telvo_read_response_data(rid, 0, body, sizeof body) == length;
  ok = ok && status == 0 && telvo_get_https_response_code(rid) == 200 &&
       length == (int64_t)strlen(argv[2]) && memcmp(body, argv[2], (size_t)length) == 0;
  printf("rid %d status %d code %d body %lld bytes\n", (int)rid, (int)status,
         (int)telvo_get_https_response_code(rid), (long long)length);
  telvo_delete_request(rid);
  telvo_shutdown();
  return ok ? 0 : 1;
}
