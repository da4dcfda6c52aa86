/* telvo extension (since 1.1.0): sizes, progress, states, error text,
 * deadlines, redirects, response caps and binary request bodies; since
 * 1.2.0 lanes, which perform requests side by side, bodies taken in pieces
 * as they arrive in bounded memory, and decoded responses; since 1.3.0
 * proxies, default options, private trust, waiting for requests and
 * completions for event loops.
 *
 * Eleven functions beside the nine of telvo.h, which keep their behaviour
 * exactly (five in 1.1; telvo_take_response_data since 1.2;
 * telvo_set_default_options, telvo_set_trusted_certificates, telvo_wait,
 * telvo_get_completion_handle and telvo_take_completions since 1.3).
 * Every convention of telvo.h holds here too (rids, threads, null texts
 * taken as "", buffers owned by the host and never kept, diagnostics only
 * on standard error, no exception or signal escapes). Everything is
 * integers, NUL-terminated texts and byte buffers, so that any foreign
 * function interface that can call the nine can call these.
 *
 * Any request, made through telvo_create_request_https or
 * telvo_create_request_ex, answers the three accessors below.
 *
 * A host that may meet a 1.0 library checks telvo_get_version() (or looks
 * the functions up by name) before it calls the other four.
 */
#ifndef TELVO_TELVO_EXT_H
#define TELVO_TELVO_EXT_H

#include <stdint.h>

#include "telvo/telvo.h"

/* Keys of telvo_get_request_info. */
#define TELVO_INFO_STATE 1
#define TELVO_INFO_HEADERS_SIZE 2
#define TELVO_INFO_BODY_SIZE 3
#define TELVO_INFO_BYTES_RECEIVED 4
#define TELVO_INFO_BYTES_EXPECTED 5
#define TELVO_INFO_BYTES_SENT 6
#define TELVO_INFO_BYTES_TO_SEND 7
#define TELVO_INFO_QUEUED_US 8
#define TELVO_INFO_TRANSFER_US 9
#define TELVO_INFO_REDIRECTS 10
#define TELVO_INFO_AHEAD 11
#define TELVO_INFO_LANE 12         /* since 1.2 */
#define TELVO_INFO_BYTES_TAKEN 13  /* since 1.2 */
#define TELVO_INFO_HTTP_VERSION 14 /* since 1.2 */
#define TELVO_INFO_PROXY 15        /* since 1.3 */

/* Values of TELVO_INFO_PROXY (since 1.3): what the request's last hop went
 * through. */
#define TELVO_PROXY_NONE 0        /* nothing set: direct */
#define TELVO_PROXY_DIRECT 1      /* proxy=direct: direct */
#define TELVO_PROXY_WORD 2        /* the proxy of a proxy=URL word */
#define TELVO_PROXY_ENVIRONMENT 3 /* the environment's, unless no_proxy bypassed it */
#define TELVO_PROXY_SYSTEM 4      /* the system's settings (Windows): proxy or direct */

/* Values of TELVO_INFO_STATE. */
#define TELVO_STATE_NONE 0     /* no request has the rid */
#define TELVO_STATE_QUEUED 1   /* waiting for the worker */
#define TELVO_STATE_RUNNING 2  /* its transfer runs */
#define TELVO_STATE_FINISHED 3 /* an HTTP response came, any code: status 0 */
#define TELVO_STATE_FAILED 4   /* the transfer failed: status 9201 */

/* Values of *reason of telvo_wait (since 1.3). */
#define TELVO_WAIT_TIMED_OUT 0   /* the time limit passed: nothing is ready */
#define TELVO_WAIT_ENDED 1       /* the rid's request finished or failed */
#define TELVO_WAIT_BYTES 2       /* it holds at least body_bytes untaken body bytes */
#define TELVO_WAIT_NO_REQUEST 3  /* no request has the rid (deleted before or meanwhile) */
#define TELVO_WAIT_SHUTDOWN 4    /* telvo_shutdown was called meanwhile, or the library unloads */
#define TELVO_WAIT_COMPLETIONS 5 /* count 0: ended rids wait for telvo_take_completions */

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version as major*10000 + minor*100 + patch: 10300 for
 * 1.3.0 (10200 for 1.2.0, which has no proxies; 10100 for 1.1.0, which has
 * no lanes). That of the library loaded, which may be newer than
 * the header (TELVO_VERSION_MAJOR, _MINOR, _PATCH). */
TELVO_API int32_t telvo_get_version(void);

/* Queues a request like telvo_create_request_https and returns its rid at
 * once, or 0 with nothing queued.
 *
 * body: body_size bytes, NUL bytes allowed, copied during the call; may be
 * null when body_size is 0. A null body with a body_size above 0 is refused:
 * 0, and the line "telvo: ERROR: bad request body\n". The method rule is
 * that of telvo_create_request_https: GET never sends a body, POST always
 * (an empty one too), HEAD none, another method of A-Z, '-' and '_' when
 * body_size is above 0. telvo_create_request_https(m, u, h, b) is
 * telvo_create_request_ex(m, u, h, b, strlen(b), NULL).
 *
 * options: null, or words "key=value" separated by spaces, tabs, CRs or
 * LFs. Each key at most once; values are decimal digits only (no sign, no
 * blank; leading zeros are fine) and must lie in the key's range. For an
 * unknown key, a repeated key, a word without '=' or a bad value, nothing is
 * queued, the result is 0 and one line
 * "telvo: ERROR: bad request option: <the word>\n" names the first bad word.
 *
 *   timeout_ms=N          0 .. 2147483647, default 0 (no limit): the
 *                         transfer fails with 28 once it has lasted N ms,
 *                         counted from its start (time queued not counted),
 *                         redirects included; its error text names N and
 *                         the milliseconds since the start.
 *   connect_timeout_ms=N  0 .. 2147483647, default 0 (as long as the stall
 *                         limit): connecting fails with 28 after N ms.
 *   stall_seconds=N       1 .. 86400, default 300: the transfer fails with 28
 *                         once no byte was received or sent for N seconds,
 *                         counted from the last one (from the start while
 *                         none has come), connecting included. Before a
 *                         body has begun to go out, up to 1 s more: libcurl
 *                         waits that long for "100 Continue" before a body
 *                         of over 1 MiB (an "Expect:" line of the host's
 *                         own, empty, spares that wait).
 *   max_redirects=N       0 .. 50, default 0: a 3xx response is a finished
 *                         response, as with the nine. Above 0: up to N
 *                         redirects (301, 302, 303, 307, 308) are followed,
 *                         to http and https only; a longer chain fails with
 *                         47. A 303 turns any method but HEAD into a GET
 *                         without body, a 301 or 302 turns a POST into one;
 *                         every other method keeps its method and its body;
 *                         a method turned into a GET leaves the host's
 *                         Content-Type, Content-Encoding, Content-Language
 *                         and Content-Location lines behind too.
 *                         Authorization, Proxy-Authorization, Cookie and
 *                         Host lines go only to the host, port and scheme of
 *                         the first URL; a
 *                         body is framed by libcurl on every hop (the
 *                         host's Content-Length or Transfer-Encoding line
 *                         is then not sent with it). A redirect's own page
 *                         is not kept (nor decoded). A 3xx whose Location
 *                         cannot be followed (data:, javascript:, mailto:,
 *                         a URL that cannot be read, none) is the response:
 *                         status 0, its 3xx code, REDIRECTS not counting it.
 *   lane=N                0 .. 15, default 0 (since 1.2): the lane the
 *                         request is performed in. The requests of one lane
 *                         are performed one at a time, in rid order, as all
 *                         requests are without lanes; the lanes run side by
 *                         side, so a slow or large request holds up only
 *                         those behind it in its own lane. Every request of
 *                         telvo_create_request_https is in lane 0. A 1.1
 *                         library refuses the word.
 *   window_bytes=N        0, or 65536 .. 1099511627776, default 0 (none;
 *                         since 1.2): once N or more untaken bytes wait (see
 *                         telvo_take_response_data), the transfer pauses
 *                         until the host takes some, then goes on by
 *                         itself. The bytes kept never exceed N by more
 *                         than one piece of libcurl's (64 KiB, or 256 KiB
 *                         for a transfer that began alone); decoded
 *                         bytes (decompress=1) never exceed N. Paused time
 *                         counts toward timeout_ms, not toward the stall
 *                         limit: a host slow to take is not a stalled
 *                         server.
 *   decompress=N          0 or 1, default 0 (since 1.2): 1 sends
 *                         "Accept-Encoding: gzip, deflate, br, zstd" (unless
 *                         the host's header text has an Accept-Encoding
 *                         line, which is then sent as given) and keeps the
 *                         body decoded, on every platform: gzip, deflate
 *                         (zlib-wrapped or raw), br, zstd, and up to 5 of
 *                         them stacked, in the order Content-Encoding lists
 *                         them. The library decodes the raw bytes itself,
 *                         in pieces of at most 64 KiB: with window_bytes=N
 *                         the decoded bytes kept never exceed N, and a
 *                         host that takes nothing holds the transfer with
 *                         at most N decoded bytes, the raw bytes of one
 *                         read, and the decoder's own state (zlib 32 KiB,
 *                         brotli up to its stream's window, at most 16 MiB,
 *                         zstd up to 8 MiB). Fails with 61 and a text
 *                         saying why: an unknown coding or more than 5
 *                         ("Unrecognized content encoding ..."), a corrupt
 *                         stream ("The gzip body is corrupt: ..."), one
 *                         that ends early ("The body ends inside its ...
 *                         stream"), a zstd frame asking for a window above
 *                         8 MiB. A redirect's page is never decoded; a
 *                         HEAD's or a 304's empty body is not failed. The
 *                         header text stays the server's (Content-Encoding
 *                         and Content-Length as sent).
 *   proxy=URL             since 1.3: the request goes through this proxy,
 *                         whatever the environment or the system says.
 *                         URL: http://, https://, socks4a://, socks5:// or
 *                         socks5h://, then optional credentials
 *                         "user:password@", percent-encoded (sent to the
 *                         proxy alone, Basic for HTTP proxies; never to an
 *                         origin, never in an error text or a diagnostic
 *                         line, where they read "***"), a host, an optional
 *                         port (libcurl's default without: 1080, 443 for
 *                         https://) and an optional "/"; at most 2048
 *                         bytes. HTTPS goes through a CONNECT tunnel,
 *                         HTTP is sent to the proxy in absolute form; the
 *                         redirect rules hold per hop. A CONNECT answered
 *                         with anything but 2xx (407 too) fails with 56,
 *                         "CONNECT tunnel failed, response 407"; a plain
 *                         HTTP request the proxy answers with 407 fails
 *                         with 56 too, "Proxy refused the request,
 *                         response 407" (other codes are the response).
 *   proxy=direct          since 1.3: no proxy, whatever the environment or
 *                         the system says. Without a proxy word (and none
 *                         in the defaults), libcurl's environment variables
 *                         apply (http_proxy, https_proxy, all_proxy,
 *                         no_proxy); without those, on Windows, the
 *                         current user's proxy settings (see the guide).
 *   max_response_bytes=N  0 .. 9223372036854775807, default 0 (no cap): a
 *                         body longer than N fails with 63, at once when
 *                         Content-Length announces it, else when it grows
 *                         past N; the body never holds more than N bytes.
 *                         Every body byte received counts, taken or not,
 *                         and decoded where decompress=1 (an encoded
 *                         response fails when its decoded bytes would pass
 *                         N, and keeps the first N);
 *                         a followed redirect's page does not. A HEAD
 *                         request is not held to it.
 *
 * Failures caused by these options are ordinary failures: status 9201, the
 * code, the "curl_easy_perform() failed" line. */
TELVO_API int32_t telvo_create_request_ex(const char* method, const char* url, const char* headers,
                                          const void* body, uint64_t body_size,
                                          const char* options);

/* One figure about the request, by key (TELVO_INFO_*); -1 when no request
 * has the rid, the key is unknown or the value is not known (yet). Never
 * writes to standard error. Cheap: no call waits for the transfer, and
 * figures that grow during a transfer never read smaller than before.
 *
 *   STATE           TELVO_STATE_*; TELVO_STATE_NONE (0) when no request has
 *                   the rid, the only key that then answers other than -1.
 *   HEADERS_SIZE    once finished or failed: the length of the header text
 *                   (telvo_get_https_response_headers needs a buffer one byte
 *                   larger; 0 for a failed request, which keeps none).
 *   BODY_SIZE       once finished or failed: the length of the body kept,
 *                   the bytes not taken (telvo_get_https_response_data
 *                   needs one byte more).
 *   BYTES_RECEIVED  body bytes received so far, taken or not, in any state
 *                   (0 while queued; BODY_SIZE plus BYTES_TAKEN once
 *                   finished or failed).
 *   BYTES_EXPECTED  the Content-Length of the response once its header has
 *                   arrived (of the last response of a redirect chain); -1
 *                   before, for a response without one, and for one
 *                   decoded (decompress=1), whose length is the encoded.
 *   BYTES_SENT      request body bytes sent so far (0 while queued).
 *   BYTES_TO_SEND   the size of the request body that will be sent, in any
 *                   state (0 when the method rule sends none).
 *   QUEUED_US       microseconds from submission to the start of the
 *                   transfer (so far, while queued); fixed at the moment
 *                   STATE turns RUNNING, never changing after.
 *   TRANSFER_US     microseconds from the start to the end of the transfer
 *                   (so far, while running; 0 while queued).
 *   REDIRECTS       redirects followed so far (0 while queued).
 *   AHEAD           while queued, how many requests are queued ahead of this
 *                   one in its lane (0 when it is next); -1 once it has
 *                   started.
 *   LANE            the request's lane, 0 .. 15, in any state (since 1.2).
 *   BYTES_TAKEN     body bytes taken with telvo_take_response_data so far
 *                   (since 1.2).
 *   HTTP_VERSION    the HTTP version of the response kept, once its header
 *                   has arrived: 10, 11, 20 (HTTP/2) or 30; -1 before
 *                   (since 1.2).
 *   PROXY           once the transfer has started: what its last hop went
 *                   through, TELVO_PROXY_*; -1 while queued (since 1.3).
 *                   The error text of a failure through a proxy ends with
 *                   " (through the proxy scheme://host:port)", never with
 *                   its credentials. */
TELVO_API int64_t telvo_get_request_info(int32_t rid, int32_t key);

/* Copies the detailed reason of a failed request (status 9201), such as
 * libcurl's message naming the address and port that refused, followed by a
 * NUL, when its length is less than buffer_size, and returns that length.
 * Otherwise nothing is written, the line "telvo: ERROR: error text for
 * request %i does not fit in the buffer provided\n" goes to standard error
 * and the result is 0. Returns 0 without a line for a rid with no request,
 * and for a pending or finished (not failed) request. The length never
 * exceeds 1023, so a buffer of 1024 bytes always fits. */
TELVO_API uint64_t telvo_get_error_text(int32_t rid, char* buffer, uint64_t buffer_size);

/* Copies min(buffer_size, body length - offset) body bytes from offset on,
 * without NUL, and returns their count, for hosts that read a body in
 * pieces. 0 at or past the end of the body, and while the request is
 * pending; -1 when no request has the rid. Never writes to standard error.
 * The body here, as for telvo_get_https_response_data and BODY_SIZE, is the
 * body kept: offset 0 is the first byte not taken. */
TELVO_API int64_t telvo_read_response_data(int32_t rid, uint64_t offset, char* buffer,
                                           uint64_t buffer_size);

/* Since 1.2. Copies up to buffer_size bytes of the body from the first byte
 * not taken yet, without NUL, drops them from the library and returns their
 * count: 0 when no untaken byte waits (yet), -1 when no request has the
 * rid. Works in any state, for any request: while the transfer runs it
 * gives what has arrived, so a host can write a body of any size to a file
 * as it comes (with window_bytes, in bounded memory). Safe from several
 * host threads at once: no byte is ever given twice or lost. Never writes
 * to standard error. A host that never takes sees the body of 1.1. */
TELVO_API int64_t telvo_take_response_data(int32_t rid, char* buffer, uint64_t buffer_size);

/* Since 1.3. Sets option words, those of telvo_create_request_ex
 * (proxy= included), as the defaults of every request submitted afterwards,
 * also through telvo_create_request_https; a request's own words win, key by
 * key. Each call replaces the defaults of the last; a null or blank text
 * clears them. Returns 1, or 0 with the defaults unchanged and one line
 * "telvo: ERROR: bad request option: <the word>\n" naming the first bad
 * word. The defaults hold for as long as the library stays loaded:
 * telvo_shutdown and telvo_init_service leave them. Safe from any thread;
 * a request submitted during the call gets the old defaults or the new. */
TELVO_API int32_t telvo_set_default_options(const char* options);

/* Since 1.3. Trusts the CA certificates of pem_size bytes of PEM text (one
 * or more "-----BEGIN CERTIFICATE-----" blocks; other blocks, keys say,
 * are ignored and never kept), for every HTTPS request (and https://
 * proxy) submitted afterwards, in addition to the system's store (its CA
 * file is read during the call; where OpenSSL finds the system's
 * certificates in libcurl's CA directory, as on Debian, they are looked up
 * there as chains are verified). Each call replaces the certificates of the last;
 * pem_size 0 removes them (the result is then 0, without a line). Returns
 * the number of certificates taken, or 0 with the trust unchanged and one
 * line "telvo: ERROR: bad trusted certificates: <why>\n" for text that
 * holds no certificate or a broken one. Held as the defaults are. */
TELVO_API int32_t telvo_set_trusted_certificates(const char* pem, uint64_t pem_size);
/* Since 1.3: knowing that requests ended without polling. A host thread
 * waits with telvo_wait; an event loop watches the object of
 * telvo_get_completion_handle and drains telvo_take_completions. A host
 * that calls neither of the three pays nothing for them: the worker then
 * neither locks nor calls the OS on their account. */

/* Blocks the calling thread until one of the count requests of rids is
 * ready, and returns its rid with *reason (reason may be null): ENDED once
 * it has finished or failed; BYTES, where body_bytes is above 0, once at
 * least body_bytes of its body wait untaken (telvo_take_response_data);
 * NO_REQUEST when no request has the rid, also when it is deleted during
 * the wait. The rids are looked at in their order, and the first that is
 * ready answers (an ended one ENDED, even with bytes waiting). Returns 0
 * with TIMED_OUT once timeout_ms milliseconds passed with none ready (0:
 * only looks, at once; negative: no limit), and 0 with SHUTDOWN when
 * telvo_shutdown is called during the wait or the library unloads (then
 * at once, also for later waits); -1 with TIMED_OUT for a count below 0
 * or a null rids with count above 0. It wakes only when something it
 * waits for changes, never at intervals. Any number of threads may wait at
 * once, on the same requests or others; a rid may repeat.
 *
 * count 0 (rids may be null) waits instead until ended requests wait to be
 * reported by telvo_take_completions: 0 with COMPLETIONS; body_bytes is
 * then not used. Like telvo_get_completion_handle, this starts the
 * reporting. Never writes to standard error. While the worker stays busy,
 * such a wait and the object of telvo_get_completion_handle learn of ends
 * in batches, of up to 32 ends or about 200 microseconds, and at once
 * when the worker has nothing left to do but wait. */
TELVO_API int32_t telvo_wait(const int32_t* rids, int32_t count, uint64_t body_bytes,
                             int32_t timeout_ms, int32_t* reason);

/* The object of the operating system that an event loop watches: on Linux
 * an eventfd descriptor (close-on-exec), readable while ended requests
 * wait to be reported by telvo_take_completions; on Windows an event
 * HANDLE (manual-reset), signalled likewise. poll/epoll/select, Python's
 * loop.add_reader, libuv's uv_poll, WaitForSingleObject or
 * WaitForMultipleObjects and .NET's WaitHandle can watch it. The host must
 * only watch it: never read, write, signal, reset or close it; taking the
 * completions lowers it. The same value on every call, valid until the
 * library unloads; -1 when the OS gives none. The first call starts the
 * reporting, as telvo_take_completions does. A child of a fork has a
 * descriptor of its own from its first call there (the one inherited
 * stays the parent's: the child must not watch it); the ends the parent
 * had not reported at the fork, of the requests the child keeps, and
 * those of the requests pending at the fork (failed there with 43) are
 * the child's to report. */
TELVO_API int64_t telvo_get_completion_handle(void);

/* Copies up to capacity rids of requests that ended (finished or failed)
 * since the reporting started, not reported yet, to rids, in the order
 * they ended, and returns their count: 0 when none waits. Each ended
 * request is reported once; one deleted before it is reported is not
 * reported. The reporting starts with the first call of this function, of
 * telvo_get_completion_handle or of telvo_wait with count 0: every request
 * that ends after that call has returned is reported (so a host that then
 * finds a request pending learns its end here); one that ended before is
 * not. One queue per process: a host that drains it from
 * two places shares its reports between them. The cost of a call does not
 * grow with the number of requests in flight. -1 for a capacity below 0
 * or a null rids with capacity above 0. Never writes to standard error. */
TELVO_API int32_t telvo_take_completions(int32_t* rids, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* TELVO_TELVO_EXT_H */
