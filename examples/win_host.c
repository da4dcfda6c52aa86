/* A Windows host in plain C that takes telvo's functions at run time, as
 * scripting runtimes and plug-in hosts do: LoadLibrary and GetProcAddress,
 * with no import library and no header. Every frame it polls the requests
 * still pending and reads the results of those that are done; at the end it
 * calls telvo_shutdown and then FreeLibrary.
 *
 *   win_host URL...   fetches every URL with GET and prints one line per
 *                     response (and a short text body); exits 1 if a
 *                     transfer failed or telvo.dll could not be loaded.
 *
 * telvo.dll is loaded from this program's own folder, by its full path:
 * a bare "telvo.dll" would also be looked for in the current directory and
 * on PATH, where another file of that name may lie. */
#define WIN32_LEAN_AND_MEAN
#include <ctype.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

/* The nine functions with the exact C types of telvo.h. x64 Windows has one
 * calling convention, so none is named. */
typedef int32_t (*InitServiceFn)(void);
typedef void (*ShutdownFn)(void);
typedef int32_t (*CreateRequestFn)(const char* method, const char* url, const char* headers,
                                   const char* body);
typedef int32_t (*RequestStatusFn)(int32_t rid);
typedef void (*DeleteRequestFn)(int32_t rid);
typedef int32_t (*ResponseCodeFn)(int32_t rid);
typedef uint64_t (*ResponseHeadersFn)(int32_t rid, char* buffer, uint64_t buffer_size);
typedef int64_t (*ResponseDataFn)(int32_t rid, void* reserved, char* buffer, uint64_t buffer_size);
typedef void (*DeleteResponseFn)(void);

struct Telvo {
  HMODULE module;
  InitServiceFn init_service;
  ShutdownFn shutdown;
  CreateRequestFn create_request_https;
  RequestStatusFn get_request_status;
  DeleteRequestFn delete_request;
  ResponseCodeFn get_https_response_code;
  ResponseHeadersFn get_https_response_headers;
  ResponseDataFn get_https_response_data;
  DeleteResponseFn delete_https_response;
};

enum { kMaxRequests = 64, kFrameMillis = 16, kMaxFrames = 60 * 60 /* one minute */ };

/* Buffers grow by this factor up to the limit; each try that does not fit
 * makes the library write one ERROR line to standard error. */
#define FIRST_BUFFER ((uint64_t)16 * 1024)
#define MAX_BUFFER ((uint64_t)256 * 1024 * 1024)
#define GROWTH 8
#define SHOWN_BODY 512

/* Header lines as Windows code writes them; "\n" alone works too. */
static const char kRequestHeaders[] = "Accept: */*\r\nX-Example-Host: win_host\r\n";

struct Slot {
  const char* url;
  int32_t rid;
  int done;
};

/* GetProcAddress gives a FARPROC; the cast goes through the generic function
 * type, which compilers accept for any function pointer without a warning. */
typedef void (*AnyFunction)(void);
static AnyFunction take(HMODULE module, const char* name, int* missing) {
  AnyFunction function = (AnyFunction)GetProcAddress(module, name);
  if (function == NULL) {
    fprintf(stderr, "win_host: telvo.dll has no function %s\n", name);
    *missing = 1;
  }
  return function;
}

static int load_telvo(struct Telvo* telvo) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
  wchar_t* folder_end = length > 0 && length < MAX_PATH ? wcsrchr(path, L'\\') : NULL;
  int missing = 0;

  memset(telvo, 0, sizeof *telvo);
  if (folder_end == NULL || (size_t)(folder_end - path) + 11 > MAX_PATH) {
    fprintf(stderr, "win_host: cannot tell this program's folder\n");
    return 0;
  }
  wcscpy(folder_end + 1, L"telvo.dll");
  /* telvo.dll's own dependencies from its folder and System32 only. Before
   * Windows 8 these flags need update KB2533623; without it, plain
   * LoadLibrary with the full path. */
  telvo->module =
      LoadLibraryExW(path, NULL, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (telvo->module == NULL && GetLastError() == ERROR_INVALID_PARAMETER)
    telvo->module = LoadLibraryW(path);
  if (telvo->module == NULL) {
    fprintf(stderr, "win_host: cannot load %ls (error %lu)\n", path, GetLastError());
    return 0;
  }

  telvo->init_service = (InitServiceFn)take(telvo->module, "telvo_init_service", &missing);
  telvo->shutdown = (ShutdownFn)take(telvo->module, "telvo_shutdown", &missing);
  telvo->create_request_https =
      (CreateRequestFn)take(telvo->module, "telvo_create_request_https", &missing);
  telvo->get_request_status =
      (RequestStatusFn)take(telvo->module, "telvo_get_request_status", &missing);
  telvo->delete_request = (DeleteRequestFn)take(telvo->module, "telvo_delete_request", &missing);
  telvo->get_https_response_code =
      (ResponseCodeFn)take(telvo->module, "telvo_get_https_response_code", &missing);
  telvo->get_https_response_headers =
      (ResponseHeadersFn)take(telvo->module, "telvo_get_https_response_headers", &missing);
  telvo->get_https_response_data =
      (ResponseDataFn)take(telvo->module, "telvo_get_https_response_data", &missing);
  telvo->delete_https_response =
      (DeleteResponseFn)take(telvo->module, "telvo_delete_https_response", &missing);
  if (missing) {
    FreeLibrary(telvo->module);
    telvo->module = NULL;
    return 0;
  }
  return 1;
}

/* After telvo_shutdown: the worker thread holds its own reference to the DLL
 * and leaves shortly after its last request, and only then is the DLL
 * unmapped. Only a host that replaces the file on disk needs to wait for
 * that; this one reports it. */
static void unload_telvo(struct Telvo* telvo) {
  int waited = 0;
  FreeLibrary(telvo->module);
  telvo->module = NULL;
  while (GetModuleHandleW(L"telvo.dll") != NULL && waited < 5000) {
    Sleep(10);
    waited += 10;
  }
  if (GetModuleHandleW(L"telvo.dll") == NULL)
    printf("telvo.dll unloaded, %d ms after FreeLibrary\n", waited);
  else
    printf("telvo.dll still mapped %d ms after FreeLibrary\n", waited);
}

static int starts_with_ignoring_case(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (tolower((unsigned char)*text) != tolower((unsigned char)*prefix)) return 0;
  }
  return 1;
}

/* The header text ("Name:value\n" per line, no terminator) in a malloc'd,
 * NUL-terminated buffer; *length is 0 when there are no header lines. There
 * is no size query: the buffer grows until the text fits. */
static char* read_headers(const struct Telvo* telvo, int32_t rid, uint64_t* length) {
  uint64_t size;
  for (size = FIRST_BUFFER; size <= MAX_BUFFER; size *= GROWTH) {
    char* buffer = malloc((size_t)size + 1);
    if (buffer == NULL) break;
    *length = telvo->get_https_response_headers(rid, buffer, size);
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
    if (starts_with_ignoring_case(line, "Content-Length:")) return _atoi64(line + 15);
    line = strchr(line, '\n');
    if (line != NULL) ++line;
  }
  return -1;
}

/* The body in a malloc'd buffer followed by a NUL (the body itself may hold
 * NUL bytes: use *length). With a Content-Length the first buffer fits. */
static char* read_body(const struct Telvo* telvo, int32_t rid, long long bound, int64_t* length) {
  uint64_t size = bound >= 0 ? (uint64_t)bound + 1 : FIRST_BUFFER;
  for (; size <= MAX_BUFFER; size *= GROWTH) {
    char* buffer = malloc((size_t)size);
    if (buffer == NULL) break;
    *length = telvo->get_https_response_data(rid, NULL, buffer, size);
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

static int is_short_text(const char* body, int64_t length) {
  int64_t i;
  if (length <= 0 || length > SHOWN_BODY) return 0;
  for (i = 0; i < length; ++i) {
    const unsigned char c = (unsigned char)body[i];
    if ((c < 0x20 || c > 0x7e) && c != '\t' && c != '\r' && c != '\n') return 0;
  }
  return 1;
}

/* Everything the host does with a request that is no longer pending. */
static int handle_done(const struct Telvo* telvo, const struct Slot* slot, int32_t status) {
  const int32_t code = telvo->get_https_response_code(slot->rid);
  uint64_t header_length = 0;
  int64_t body_length = 0;
  char* headers;
  char* body;

  if (status != 0) {
    printf("rid %d failed: libcurl code %d  %s\n", (int)slot->rid, (int)code, slot->url);
    return 0;
  }
  headers = read_headers(telvo, slot->rid, &header_length);
  body = read_body(telvo, slot->rid, headers != NULL ? content_length(headers) : -1, &body_length);
  printf("rid %d: code %d, %" PRIu64 " header bytes, %" PRId64 " body bytes  %s\n", (int)slot->rid,
         (int)code, header_length, body_length, slot->url);
  if (body != NULL && is_short_text(body, body_length))
    printf("  body: %.*s\n", (int)body_length, body);
  free(headers);
  free(body);
  return 1;
}

int main(int argc, char** argv) {
  struct Telvo telvo;
  struct Slot slots[kMaxRequests];
  int count = argc - 1;
  int pending = 0;
  int failed = 0;
  int frame;
  int i;

  if (count < 1 || count > kMaxRequests) {
    fprintf(stderr, "usage: win_host URL... (at most %d)\n", kMaxRequests);
    return 2;
  }
  if (!load_telvo(&telvo)) return 1;
  if (telvo.init_service() != 1) {
    fprintf(stderr, "win_host: telvo_init_service failed\n");
    telvo.shutdown();
    unload_telvo(&telvo);
    return 1;
  }
  for (i = 0; i < count; ++i) {
    slots[i].url = argv[i + 1];
    slots[i].rid = telvo.create_request_https("GET", slots[i].url, kRequestHeaders, "");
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
      status = telvo.get_request_status(slots[i].rid);
      if (status == 1) continue; /* queued or running: look again next frame */
      if (!handle_done(&telvo, &slots[i], status)) ++failed;
      telvo.delete_request(slots[i].rid);
      slots[i].done = 1;
      --pending;
    }
    /* ... the host's own work for this frame ... */
    Sleep(kFrameMillis);
  }

  /* Deleting is safe at any moment: it cancels what is still pending. */
  for (i = 0; i < count; ++i) {
    if (!slots[i].done) {
      printf("rid %d still pending after %d frames, deleted  %s\n", (int)slots[i].rid, frame,
             slots[i].url);
      telvo.delete_request(slots[i].rid);
      ++failed;
    }
  }
  /* telvo_shutdown before FreeLibrary: it ends a running transfer, so the
   * worker can leave and the DLL be unmapped. */
  telvo.shutdown();
  unload_telvo(&telvo);
  return failed > 0 ? 1 : 0;
}
