/* A host in plain C with a frame-style main loop: every frame it polls the
 * requests still pending, handles those that are done, and goes on with its
 * own work; it never waits on the network.
 *
 *   c_host URL...     fetches every URL with GET, prints one line per
 *                     response; exits 1 if a transfer failed.
 *
 * Copy read_headers() and read_body(): there is no size query, so a result is
 * read into a buffer that grows until it fits, or one bounded by the
 * response's Content-Length. */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE /* MADV_HUGEPAGE */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <telvo/telvo.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <time.h>
#endif

enum { kMaxRequests = 64, kFrameMillis = 16, kMaxFrames = 60 * 60 /* one minute */ };

/* Buffers grow by this factor up to the limit; each try that does not fit
 * makes the library write one ERROR line to stderr. */
#define FIRST_BUFFER ((uint64_t)16 * 1024)
#define MAX_BUFFER ((uint64_t)256 * 1024 * 1024)
#define GROWTH 8

struct Slot {
  const char* url;
  int32_t rid;
  int done;
};

static void sleep_millis(long millis) {
#ifdef _WIN32
  Sleep((DWORD)millis);
#else
  struct timespec pause;
  pause.tv_sec = millis / 1000;
  pause.tv_nsec = (millis % 1000) * 1000000L;
  nanosleep(&pause, NULL);
#endif
}

static int starts_with_ignoring_case(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (tolower((unsigned char)*text) != tolower((unsigned char)*prefix)) return 0;
  }
  return 1;
}

/* The header text ("Name:value\n" per line, no terminator) in a malloc'd,
 * NUL-terminated buffer; *length is 0 when there are no header lines. */
static char* read_headers(int32_t rid, uint64_t* length) {
  uint64_t size;
  for (size = FIRST_BUFFER; size <= MAX_BUFFER; size *= GROWTH) {
    char* buffer = malloc((size_t)size + 1);
    if (buffer == NULL) break;
    *length = telvo_get_https_response_headers(rid, buffer, size);
    if (*length > 0 || size * GROWTH > MAX_BUFFER) {
      buffer[*length] = '\0';
      return buffer;
    }
    free(buffer);
  }
  *length = 0;
  return NULL;
}

/* The value of a "Content-Length" line, or -1. */
static long long content_length(const char* headers) {
  const char* line = headers;
  while (line != NULL && *line != '\0') {
    if (starts_with_ignoring_case(line, "Content-Length:")) return atoll(line + 15);
    line = strchr(line, '\n');
    if (line != NULL) ++line;
  }
  return -1;
}

/* A buffer for the copy of a body; free() releases it. Most of the time a
 * fresh buffer of many MiB costs is the page faults that the copy takes, one
 * per 4 KiB page: on Linux, huge pages make that one per 2 MiB. */
static char* body_buffer(uint64_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const size_t huge = (size_t)2 << 20;
  if (size >= 8 * huge) {
    void* buffer = NULL;
    if (posix_memalign(&buffer, huge, (size_t)size) != 0) return NULL;
    madvise(buffer, (size_t)size & ~(huge - 1), MADV_HUGEPAGE); /* advice only */
    return buffer;
  }
#endif
  return malloc((size_t)size);
}

/* The body in a buffer followed by a NUL (the body itself may hold NUL
 * bytes: use *length). With a Content-Length the first buffer fits. */
static char* read_body(int32_t rid, long long bound, int64_t* length) {
  uint64_t size = bound >= 0 ? (uint64_t)bound + 1 : FIRST_BUFFER;
  for (; size <= MAX_BUFFER; size *= GROWTH) {
    char* buffer = body_buffer(size);
    if (buffer == NULL) break;
    *length = telvo_get_https_response_data(rid, NULL, buffer, size);
    if (*length > 0 || size * GROWTH > MAX_BUFFER) {
      if (*length <= 0) buffer[0] = '\0';
      return buffer;
    }
    free(buffer);
    if (bound == 0) break; /* empty, as the server said */
  }
  *length = 0;
  return NULL;
}

/* Everything the host does with a request that is no longer pending. */
static int handle_done(const struct Slot* slot, int32_t status) {
  const int32_t code = telvo_get_https_response_code(slot->rid);
  uint64_t header_length = 0;
  int64_t body_length = 0;
  char* headers;
  char* body;

  if (status != 0) {
    printf("rid %d failed: libcurl code %d  %s\n", (int)slot->rid, (int)code, slot->url);
    return 0;
  }
  headers = read_headers(slot->rid, &header_length);
  body = read_body(slot->rid, headers != NULL ? content_length(headers) : -1, &body_length);
  printf("rid %d: code %d, %llu header bytes, %lld body bytes  %s\n", (int)slot->rid, (int)code,
         (unsigned long long)header_length, (long long)body_length, slot->url);
  free(headers);
  free(body);
  return 1;
}

int main(int argc, char** argv) {
  struct Slot slots[kMaxRequests];
  int count = argc - 1;
  int pending = 0;
  int failed = 0;
  int frame;
  int i;

  if (count < 1 || count > kMaxRequests) {
    fprintf(stderr, "usage: c_host URL... (at most %d)\n", kMaxRequests);
    return 2;
  }
  if (telvo_init_service() != 1) {
    fprintf(stderr, "c_host: telvo_init_service failed\n");
    telvo_shutdown();
    return 1;
  }
  for (i = 0; i < count; ++i) {
    slots[i].url = argv[i + 1];
    slots[i].rid = telvo_create_request_https("GET", slots[i].url, "Accept: */*", "");
    slots[i].done = slots[i].rid == 0;
    if (slots[i].rid == 0)
      ++failed;
    else
      ++pending;
  }

  for (frame = 0; pending > 0 && frame < kMaxFrames; ++frame) {
    for (i = 0; i < count; ++i) {
      int32_t status;
      if (slots[i].done) continue;
      status = telvo_get_request_status(slots[i].rid);
      if (status == 1) continue; /* queued or running: look again next frame */
      if (!handle_done(&slots[i], status)) ++failed;
      telvo_delete_request(slots[i].rid);
      slots[i].done = 1;
      --pending;
    }
    /* ... the host's own work for this frame ... */
    sleep_millis(kFrameMillis);
  }

  /* Deleting is safe at any moment: it cancels what is still pending. */
  for (i = 0; i < count; ++i) {
    if (!slots[i].done) {
      printf("rid %d still pending after %d frames, deleted  %s\n", (int)slots[i].rid, frame,
             slots[i].url);
      telvo_delete_request(slots[i].rid);
      ++failed;
    }
  }
  telvo_shutdown();
  return failed > 0 ? 1 : 0;
}
