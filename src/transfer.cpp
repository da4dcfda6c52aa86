#include "transfer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "diagnostics.h"
#include "platform.h"
#include "proxy.h"
#include "request_headers.h"
#include "transfer_options.h"
#include "transfer_progress.h"

namespace telvo {
namespace {

using Clock = Transfer::Clock;

// How much sooner than libcurl's time-outs the worker ends a hop still in
// its lookup (Transfer::lookup_times_out). It looks right before libcurl
// does, on the same clock, so this only covers the moment between them.
constexpr std::chrono::milliseconds kLookupMargin{10};

// How much sooner than the request's deadline a time-out of libcurl's still
// counts as that deadline: libcurl counts whole milliseconds from the hop's
// start, which is after the transfer's.
constexpr std::chrono::milliseconds kDeadlineSlack{5};

// How long libcurl waits for a "100 Continue" before it sends a body
// anyway (it asks for one before a body of over 1 MiB on HTTP/1.1). Set
// explicitly, since the stall rule leaves this wait out: the library is the
// one waiting then, not the server.
constexpr std::chrono::milliseconds kContinueWait{1000};

// libcurl's receive buffer for a transfer that starts with no other one
// beside it. Its default (16 KiB) costs a read and a round of libcurl's
// bookkeeping per 16 KiB, about a fifth of a large body's time on
// loopback. Beside others a read is a turn's piece (libcurl hands a whole
// read on to the write callback before a pause for the turn takes
// effect), so a larger one makes every other bulk transfer wait that much
// longer per turn: 64 KiB, four of the default's pieces for one round of
// bookkeeping, while a round of seven such reads stays well under a
// millisecond. Urgent transfers do not wait for the rounds at all (see
// Worker::begin_turns). A body to be decoded (decompress=1) reads in smaller pieces: each
// decodes to several times as many bytes anyway, and a transfer paused
// for its window holds up to a read of raw bytes beside the buffer.
constexpr long kReceiveBufferAlone = 256 << 10;
constexpr long kReceiveBufferDecodedAlone = 64 << 10;
constexpr long kReceiveBufferBeside = 64 << 10;

// The most body bytes a transfer ever holds at once: its cap (the bytes
// received never pass it), or its window and one piece beyond it (a
// piece from libcurl, or a decoded one: smaller), 0 for no bound.
uint64_t most_held(const RequestOptions& options) {
  const uint64_t window = static_cast<uint64_t>(options.window_bytes);
  const uint64_t cap = static_cast<uint64_t>(options.max_response_bytes);
  const uint64_t windowed = window != 0 ? window + kReceiveBufferAlone : 0;
  if (cap == 0 || windowed == 0) return cap + windowed;
  return std::min(cap, windowed);
}

// How many times a hop is started again after connections went away before
// a byte of its answer came (Transfer::refused_unanswered).
// libcurl counts its tries per hop; a server that ends each connection
// after a few requests (a GOAWAY every third) refuses the streams of the
// other lanes on it, and 16 lanes that meet on each new connection can see
// one request refused more than libcurl's 5 times in a row. Each resend
// gives it libcurl's tries again: 4 x 6 sends.
constexpr int kResends = 3;

// CURLINFO_HTTP_VERSION as the host reads it: 10, 11, 20, 30.
int64_t http_version_of(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return 10;
    case CURL_HTTP_VERSION_1_1:
      return 11;
    case CURL_HTTP_VERSION_2_0:
      return 20;
#ifdef CURL_HTTP_VERSION_3
    case CURL_HTTP_VERSION_3:
      return 30;
#endif
    default:
      return -1;
  }
}

void store_failure(Request& request, CURLcode result, CURL* handle, const char* error_buffer,
                   bool silent, std::string_view through = {}) {
  if (!silent)
    diagnose("telvo: ERROR: curl_easy_perform() failed: %s\n\n", curl_easy_strerror(result));
  request.response_code = static_cast<int32_t>(result);
  request.response_headers.clear();
  record_failure_text(request, result, error_buffer, through);
  publish_end(handle, request);
  request.store_status(RequestStatus::Failed);
}

bool is_https(const std::string& url) {
  return url.size() >= 6 && equal_ignoring_case(std::string_view(url).substr(0, 6), "https:");
}

// A body or header that arrives for a handle that forgot its transfer has
// nowhere to go, and a connection it would open would send nothing.
size_t refuse_bytes(char*, size_t, size_t, void*) { return 0; }
curl_socket_t refuse_socket(void*, curlsocktype, curl_sockaddr*) { return CURL_SOCKET_BAD; }

}  // namespace

Transfer::Transfer(std::shared_ptr<Request> request, CURL* handle, const std::atomic<Abort>& abort,
                   const std::atomic<bool>& turn_cut, SpareBlocks* spares)
    : request_(std::move(request)),
      handle_(handle),
      abort_(abort),
      turn_cut_(turn_cut),
      body_(*request_, spares,
            request_->options.window_bytes > 0
                ? static_cast<uint64_t>(request_->options.window_bytes) + CURL_MAX_WRITE_SIZE
                : 0,
            most_held(request_->options)),
      stall_limit_(std::chrono::seconds(request_->options.stall_seconds)),
      started_(Clock::now()),
      last_byte_(started_) {}

Transfer::~Transfer() { curl_slist_free_all(header_list_); }

bool Transfer::begin(size_t lookups_stuck, bool alone) {
  alone_ = alone;
  if (handle_ == nullptr) {
    finish(CURLE_BAD_FUNCTION_ARGUMENT);
    return false;
  }
  try {
    hop_ = first_hop(*request_);
  } catch (const std::bad_alloc&) {
    finish(CURLE_OUT_OF_MEMORY);
    return false;
  }
  return start_hop(lookups_stuck);
}

bool Transfer::hop_ended(CURLcode result) {
  if (result != CURLE_OK) {
    if (resends_ < kResends && refused_unanswered(result)) {
      resend_ = true;
      return true;
    }
    finish(result);
    return false;
  }
  if (!follow_.empty()) return true;
  if (proxy_refused()) {
    // As libcurl fails a CONNECT the proxy refuses, with the same code: a
    // host then tells the proxy's refusal from the origin's answers alike
    // for http and https URLs.
    end(EndedBy::ProxyRefused, CURLE_RECV_ERROR);
    finish(CURLE_RECV_ERROR);
    return false;
  }
  if (decoder_ && !finish_decoding()) {
    finish(ended_code_ != CURLE_OK ? ended_code_ : CURLE_WRITE_ERROR);
    return false;
  }
  long code = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
  request_->response_code = static_cast<int32_t>(code);
  request_->response_headers = headers_.release();
  finish(CURLE_OK);
  return false;
}

bool Transfer::start_next_hop(size_t lookups_stuck) {
  if (std::exchange(resend_, false)) {
    ++resends_;
    return start_hop(lookups_stuck);
  }
  long code = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
  try {
    hop_ = next_hop(*request_, hop_, code, std::move(follow_));
  } catch (const std::bad_alloc&) {
    finish(CURLE_OUT_OF_MEMORY);
    return false;
  }
  follow_.clear();
  announced_ = -1;
  Progress::raise(request_->progress.redirects, ++redirects_);
  return start_hop(lookups_stuck);
}

void Transfer::end_early(CURLcode result, EndedBy why) {
  end(why, result);
  finish(result);
}

Clock::duration Transfer::allowed_silence() const {
  // libcurl's own wait for a "100 Continue" is not the server's: a hop that
  // has a body to send and has sent none of it yet gets that wait on top.
  return hop_.sends_body && published_sent_ == 0 ? stall_limit_ + kContinueWait : stall_limit_;
}

bool Transfer::stalled(Clock::time_point now) {
  // Paused for its turn it holds bytes that came: waiting for the worker's
  // turns (a bulk turn of another transfer is 16 MiB) is not the server's
  // silence.
  if (bytes_since_check_ || paused_ || paused_for_turn_) {
    last_byte_ = now;
    bytes_since_check_ = false;
  }
  return now - last_byte_ >= allowed_silence();
}

size_t Transfer::write_body(char* bytes, size_t size, size_t nmemb, void* userdata) {
  auto& transfer = *static_cast<Transfer*>(userdata);
  if (nmemb != 0 && size > SIZE_MAX / nmemb) return 0;
  const size_t n = size * nmemb;
  transfer.saw_bytes();
  if (!transfer.follow_.empty()) return n;  // a redirect's page
  if (transfer.decoder_) return transfer.decode_piece(bytes, n);
  Request& request = *transfer.request_;
  // Once the window is full the piece waits in libcurl, which sends it
  // again on resume: the bytes kept never exceed the window by more than
  // one piece.
  const uint64_t window = static_cast<uint64_t>(request.options.window_bytes);
  if (window != 0 && request.kept().size >= window) {
    transfer.pause_for_take();
    return CURL_WRITEFUNC_PAUSE;
  }
  // A body without Content-Length (or longer than announced) is held to the
  // cap here, before it is stored: the bytes received, taken or kept, never
  // exceed it.
  const uint64_t cap = static_cast<uint64_t>(request.options.max_response_bytes);
  if (cap != 0 && n > cap - transfer.received_) {
    transfer.end(EndedBy::GrewTooLong, CURLE_FILESIZE_EXCEEDED);
    return 0;
  }
  if (!transfer.body_.append(bytes, n, transfer.announced_)) return 0;  // libcurl: code 23
  transfer.received_ += n;
  request.progress.bytes_received.store(static_cast<int64_t>(transfer.received_),
                                        std::memory_order_relaxed);
  report_body_grew(request);
  transfer.end_of_turn(n);
  return n;
}

void Transfer::pause_for_take() {
  paused_ = true;
  // Before the worker next looks at the bytes taken: a take after that look
  // finds the flag and wakes it (the two orders against each other).
  request_->waits_for_take.store(true, std::memory_order_seq_cst);
}

Clock::time_point Transfer::stall_deadline() const {
  const Clock::time_point silence = last_byte_ + allowed_silence();
  const int64_t limit = request_->options.timeout_ms;
  if (!paused_ || limit == 0) return silence;
  return std::min(silence, started_ + std::chrono::milliseconds(limit));
}

bool Transfer::deadline_reached() const {
  const int64_t limit = request_->options.timeout_ms;
  return limit > 0 && Clock::now() >= started_ + std::chrono::milliseconds(limit) - kDeadlineSlack;
}

bool Transfer::paused_past_deadline(Clock::time_point now) const {
  const int64_t limit = request_->options.timeout_ms;
  return paused_ && limit > 0 && now - started_ >= std::chrono::milliseconds(limit);
}

bool Transfer::waits_for_host() const {
  if (!paused_ || paused_for_turn_ || request_->options.timeout_ms > 0) return false;
  const uint64_t window = static_cast<uint64_t>(request_->options.window_bytes);
  return request_->data_size - request_->taken.load(std::memory_order_seq_cst) >= window;
}

CURLcode Transfer::resume_if_taken(bool hold) {
  if (!paused_) return CURLE_OK;
  const uint64_t window = static_cast<uint64_t>(request_->options.window_bytes);
  const uint64_t untaken = request_->data_size - request_->taken.load(std::memory_order_seq_cst);
  if (untaken >= window) return CURLE_OK;
  paused_ = false;
  request_->waits_for_take.store(false, std::memory_order_relaxed);
  // The silence while it waited was the host's, not the server's.
  last_byte_ = Clock::now();
  bytes_since_check_ = false;
  if (hold && !multiplexed_) {
    // libcurl stays paused, with what it held; go_on_after_turn resumes it.
    paused_for_turn_ = true;
    return CURLE_OK;
  }
  paused_for_turn_ = false;  // the same resume ends that pause too
  if (decoder_holds_) {
    // What the decoder kept comes first; it may fill the window again.
    const CURLcode held = store_held();
    if (held != CURLE_OK || decoder_holds_) return held;
  }
  return curl_easy_pause(handle_, CURLPAUSE_CONT);
}

// libcurl reads a socket for as long as it has bytes, up to a hundred
// buffers in one call: beside a download that never waits, every other
// lane's transfer would wait that long for each step. So a transfer that
// has stored its turn's bytes pauses until the worker lets it go on. It
// pauses with the piece stored rather than handed back, so that libcurl
// keeps no copy to hand over again; the pause ends libcurl's reading.
void Transfer::end_of_turn(size_t stored) {
  turn_stored_ += stored;
  if (!turn_full() || paused_for_turn_) return;
  // The last bytes announced: nothing more to read.
  if (announced_ >= 0 && received_ >= static_cast<uint64_t>(announced_)) return;
  paused_for_turn_ = true;
  curl_easy_pause(handle_, CURLPAUSE_RECV);
}

CURLcode Transfer::go_on_after_turn() {
  paused_for_turn_ = false;
  // Also paused for its window: that resume goes on, and reports.
  if (paused_) return CURLE_OK;
  if (decoder_holds_) {
    const CURLcode held = store_held();
    if (held != CURLE_OK || decoder_holds_) return held;
  }
  return curl_easy_pause(handle_, CURLPAUSE_CONT);
}

// A decoded body: the raw bytes go to the decoder, and what it gives is
// stored while the window and the turn have room, in pieces of at most
// Decoder::kPieceBytes, a window's last piece cut to fit it. Once either is
// full the decoder keeps the rest (the raw bytes copied: at most what
// libcurl hands over from one read) and the transfer pauses, so that no
// decoded byte waits anywhere but in the body and no decoder ever stops
// for a pause. While it is paused so, libcurl may still hand over the rest
// of the same read: the decoder keeps that too.
size_t Transfer::decode_piece(const char* bytes, size_t n) {
  decoder_->feed(bytes, n);
  if (decoder_failed()) return 0;
  if (!decoder_holds_ && !store_decoded(true)) return 0;
  if (decoder_holds_ && !decoder_->hold()) {
    decoder_failed();
    return 0;
  }
  return n;
}

// Notes why the decoder stopped, if it did.
bool Transfer::decoder_failed() {
  switch (decoder_->failure()) {
    case DecodeFailure::None:
      return false;
    case DecodeFailure::BadEncoding:
      end(EndedBy::BadEncoding, CURLE_BAD_CONTENT_ENCODING);
      return true;
    case DecodeFailure::OutOfMemory:
      end(EndedBy::OutOfMemory, CURLE_OUT_OF_MEMORY);
      return true;
  }
  return true;
}

// Stores what the decoder gives until it needs more raw bytes. `bounded`:
// only while the window and the turn have room, then it pauses with the
// rest in the decoder. The cap holds the decoded bytes: the body stops at
// it. False: the transfer fails, for the reason noted, or with 23 where
// the body could not grow.
bool Transfer::store_decoded(bool bounded) {
  const uint64_t before = received_;
  const bool stored = store_decoded_pieces(bounded);
  // Waiters for untaken bytes are told once a store has added some, not at
  // every piece of it.
  if (received_ != before) report_body_grew(*request_);
  return stored;
}

bool Transfer::store_decoded_pieces(bool bounded) {
  Request& request = *request_;
  const uint64_t window = static_cast<uint64_t>(request.options.window_bytes);
  const uint64_t cap = static_cast<uint64_t>(request.options.max_response_bytes);
  for (;;) {
    uint64_t most = Decoder::kPieceBytes;
    if (bounded && window != 0) {
      const uint64_t kept = request.kept().size;
      if (kept >= window) {
        hold_decoding(true);
        return true;
      }
      most = std::min(most, window - kept);
    }
    if (bounded && turn_full()) {
      hold_decoding(false);
      return true;
    }
    // One byte past the cap tells that the body goes on beyond it.
    if (cap != 0) most = std::min(most, cap - received_ + 1);
    const char* piece = nullptr;
    size_t got = decoder_->pull(static_cast<size_t>(most), &piece);
    if (got == 0) {
      decoder_holds_ = false;
      return !decoder_failed();
    }
    const bool past_cap = cap != 0 && got > cap - received_;
    if (past_cap) got = static_cast<size_t>(cap - received_);
    if (!body_.append(piece, got, -1)) return false;
    received_ += got;
    turn_stored_ += got;
    request.progress.bytes_received.store(static_cast<int64_t>(received_),
                                          std::memory_order_relaxed);
    if (past_cap) {
      end(EndedBy::GrewTooLong, CURLE_FILESIZE_EXCEEDED);
      return false;
    }
  }
}

// Pauses the transfer with bytes in the decoder, for the host to take
// (its window) or for the next turn.
void Transfer::hold_decoding(bool for_take) {
  decoder_holds_ = true;
  if (for_take)
    pause_for_take();
  else
    paused_for_turn_ = true;
  // Also where libcurl is paused already (a resume that filled the window
  // again): the same state again changes nothing.
  curl_easy_pause(handle_, CURLPAUSE_RECV);
}

// Outside libcurl's callbacks, before it goes on: what the decoder kept.
CURLcode Transfer::store_held() {
  if (store_decoded(true)) return CURLE_OK;
  return ended_code_ != CURLE_OK ? ended_code_ : CURLE_WRITE_ERROR;
}

// At the end of the kept response: every coding's stream must have ended.
// libcurl does not end a transfer that is paused, so nothing should be
// held here; whatever is, is stored rather than lost.
bool Transfer::finish_decoding() {
  if (!store_decoded(false)) return false;
  if (decoder_->finish()) return true;
  decoder_failed();
  return false;
}

// At the end of the header block of a response that is not informational:
// whether the transfer follows it, and if not (it is the host's response),
// its figures, published, and its announced length, held to the cap at
// once. False ends the transfer.
bool Transfer::header_complete() {
  Request& request = *request_;
  long code = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
  // libcurl tells where a redirect leads only once its transfer is done,
  // too late to leave its page out of the body.
  if (request.options.max_redirects > 0 && leads_on(code) &&
      resolve_location(hop_.url, headers_.field("Location"), follow_)) {
    if (redirects_ < request.options.max_redirects) return true;
    follow_.clear();
    end(EndedBy::TooManyRedirects, CURLE_TOO_MANY_REDIRECTS);
    return false;
  }
  long version = 0;
  curl_easy_getinfo(handle_, CURLINFO_HTTP_VERSION, &version);
  request.progress.http_version.store(http_version_of(version), std::memory_order_relaxed);
  multiplexed_ = http_version_of(version) >= 20;
  curl_off_t length = -1;
  curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // A decoded body has a length of its own: the one announced is the
  // encoded one, and the cap holds the decoded bytes as they come. (Only
  // then is the coding looked up: the header text is searched line by line.)
  // A HEAD's response has no body to decode.
  if (request.options.decompress != 0) {
    const std::string codings = headers_.joined_field("Content-Encoding");
    if (Decoder::encodes(codings)) {
      length = -1;
      if (hop_.method != MethodKind::Head) {
        decoder_ = std::make_unique<Decoder>(codings);
        // Decoded pieces are cut to fit the window: it holds N at most.
        body_.hold_at_most(static_cast<uint64_t>(request.options.window_bytes));
      }
    }
  }
  announced_ = length;
  if (length < 0) return true;
  request.progress.bytes_expected.store(length, std::memory_order_relaxed);
  const int64_t cap = request.options.max_response_bytes;
  if (cap > 0 && length > cap && hop_.method != MethodKind::Head) {
    end(EndedBy::AnnouncedTooLong, CURLE_FILESIZE_EXCEEDED);
    return false;
  }
  return true;
}

// Called once per header line, so a reply of any number of lines is
// collected in one pass, and a stop is honoured between any two of them.
size_t Transfer::take_header_line(char* bytes, size_t size, size_t nmemb, void* userdata) {
  auto& transfer = *static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  transfer.saw_bytes();
  if (transfer.stop_requested()) {
    transfer.end(EndedBy::Libcurl, CURLE_ABORTED_BY_CALLBACK);
    return 0;
  }
  const std::string_view line(bytes, n);
  long code = 0;
  if (transfer.headers_.reads_response_code(line))
    curl_easy_getinfo(transfer.handle_, CURLINFO_RESPONSE_CODE, &code);
  try {
    if (transfer.headers_.take(line, code) && !transfer.header_complete()) return 0;
  } catch (const std::bad_alloc&) {
    transfer.end(EndedBy::OutOfMemory, CURLE_OUT_OF_MEMORY);
    return 0;
  }
  return n;
}

int Transfer::watch_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t,
                             curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(userdata);
  if (uploaded != transfer.published_sent_) {
    transfer.saw_bytes();
    transfer.published_sent_ = uploaded;
    publish_sent(*transfer.request_, uploaded);
  }
  return 0;
}

// Milliseconds left of the request's time-out (at least 1 while any is),
// 0 once it has run out; a value above any while it has none.
int64_t Transfer::time_left_ms() const {
  const int64_t limit = request_->options.timeout_ms;
  if (limit == 0) return INT64_MAX;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
  return std::max<int64_t>(limit - spent.count(), 0);
}

// Sets the handle up for the hop: the first, or the one the last response
// led to.
bool Transfer::start_hop(size_t lookups_stuck) {
  const int64_t left = time_left_ms();
  if (left == 0) {
    end_early(CURLE_OPERATION_TIMEDOUT, EndedBy::Deadline);
    return false;
  }
  if (lookups_stuck > 0 && needs_lookup(hop_.url)) {
    lookups_stuck_ = lookups_stuck;
    end_early(CURLE_COULDNT_RESOLVE_HOST, EndedBy::LookupsStuck);
    return false;
  }
  curl_slist* fresh = nullptr;
  const CURLcode built = build_request_headers(*request_, hop_, abort_, &fresh);
  if (built != CURLE_OK) {
    finish(built);
    return false;
  }
  curl_slist_free_all(std::exchange(header_list_, fresh));
  try {
    proxy_for_hop(request_->options.proxy, hop_.url, hop_proxy_);
  } catch (const std::bad_alloc&) {
    finish(CURLE_OUT_OF_MEMORY);
    return false;
  }
  request_->progress.proxy.store(static_cast<int64_t>(hop_proxy_.source),
                                 std::memory_order_relaxed);
  curl_easy_reset(handle_);
  configure(left);
  // Before libcurl starts its clocks for the hop, so never later than
  // its time-outs.
  const RequestOptions& options = request_->options;
  hop_started_ = Clock::now();
  hop_performed_ = false;
  lookup_deadline_ = hop_started_ + std::chrono::milliseconds(options.connect_timeout_ms > 0
                                                                  ? options.connect_timeout_ms
                                                                  : options.stall_seconds * 1000);
  if (options.timeout_ms > 0)
    lookup_deadline_ =
        std::min(lookup_deadline_, started_ + std::chrono::milliseconds(options.timeout_ms));
  return true;
}

// A plain HTTP hop sent to a proxy comes back with the proxy's own answer
// in place of the origin's: a 407 is the proxy's (it asks for credentials
// that only the proxy takes), any other code may be the origin's. Over
// https the proxy speaks only in the CONNECT, which libcurl fails itself.
bool Transfer::proxy_refused() const {
  if (is_https(hop_.url)) return false;
  const bool through =
      hop_proxy_.source == ProxySource::Environment ||
      ((hop_proxy_.source == ProxySource::Word || hop_proxy_.source == ProxySource::System) &&
       !hop_proxy_.url.empty());
  if (!through) return false;
  long code = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
  return code == 407;
}

// Sent again, with nothing of its answer received:
// - libcurl's own give-up after sending the request again on fresh
//   connections (CONN_MAX_RETRIES, 5 in 7.88), each time because the
//   connection went away before a byte of the answer came: a stream above
//   a GOAWAY's last stream id or refused (which the server promises it
//   never processed), or a kept-alive connection found closed. libcurl
//   sends every method again in those cases; so does a resend. Its text is
//   the same from 7.x through 8.x.
// - libcurl 7.88's 16 for a stream it put on an HTTP/2 connection that had
//   just received a GOAWAY (its session then "has nothing to do"), which
//   it does not send again itself. 16 also means a broken connection whose
//   server may have acted on the request, so only a GET or HEAD without a
//   body goes again for it.
bool Transfer::refused_unanswered(CURLcode result) const {
  if (received_ != 0 || stop_requested()) return false;
  long header_bytes = 0;
  curl_easy_getinfo(handle_, CURLINFO_HEADER_SIZE, &header_bytes);
  if (header_bytes != 0) return false;
  if (result == CURLE_HTTP2)
    return !hop_.sends_body &&
           (hop_.method == MethodKind::Default || hop_.method == MethodKind::Head);
  // 55 where libcurl noticed while sending, 56 while reading (a refused
  // stream is read).
  if (result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR) return false;
  static constexpr std::string_view kGaveUp = "Connection died, tried ";
  return std::string_view(error_buffer_).substr(0, kGaveUp.size()) == kGaveUp;
}

bool Transfer::lookup_times_out(Clock::time_point now) {
  if (!std::exchange(hop_performed_, true)) return false;
  return now >= lookup_deadline_ - kLookupMargin && lookup_pending(handle_);
}

void Transfer::configure(int64_t time_left_ms) {
  CURL* handle = handle_;
  const Request& request = *request_;
  curl_easy_setopt(handle, CURLOPT_PRIVATE, static_cast<void*>(this));
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(handle, CURLOPT_URL, hop_.url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, take_header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Where libcurl refuses (some versions do while the handle holds a
  // buffer), the default stays, which is only slower.
  if (alone_)
    curl_easy_setopt(
        handle, CURLOPT_BUFFERSIZE,
        request.options.decompress != 0 ? kReceiveBufferDecodedAlone : kReceiveBufferAlone);
  else if (request.options.decompress == 0)
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBeside);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // Schannel fails the handshake when the revocation servers cannot be
  // reached (behind many firewalls); browsers go on unless the certificate
  // is known to be revoked. Other TLS backends ignore the bit.
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
#if LIBCURL_VERSION_NUM >= 0x075700
  // Otherwise a delete, a handle change or an unload during a lookup that
  // never gets an answer would wait for the resolver's own time-out.
  if (lookup_threads_may_outlive_transfers()) curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
#endif
  // Lanes that reach one HTTP/2 server at once share its connection,
  // instead of each opening one before the first has said it multiplexes.
  if (is_https(hop_.url)) curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
  // The stall rule is applied by the worker (libcurl's low-speed check
  // averages, and cuts off a live trickle); a connection that takes as
  // long fails the same way, also where the limit is above libcurl's
  // default connect time-out.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(request.options.stall_seconds));
  curl_easy_setopt(handle, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(kContinueWait.count()));
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  // The library decodes (decompress=1) and asks for its codings itself
  // (build_request_headers): libcurl hands over the bytes as they came.
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (header_list_ != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list_);
  if (hop_.method == MethodKind::Head) curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  if (hop_.method == MethodKind::Custom)
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (hop_.sends_body) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
  }
  // After the defaults above, which it may override.
  apply_options(handle, request, hop_proxy_, time_left_ms);
}

// The error text of a failure that a callback or the transfer's own rules
// caused, which libcurl's own buffer does not describe.
void Transfer::describe(char* buffer, size_t size) const {
  const RequestOptions& options = request_->options;
  // A lookup ended by the request's deadline is told as that deadline.
  const bool deadline = ended_by_ == EndedBy::LookupTimedOut && deadline_reached();
  switch (deadline ? EndedBy::Deadline : ended_by_) {
    case EndedBy::Stall:
      std::snprintf(buffer, size, "Stalled: no byte received or sent for %lld s",
                    static_cast<long long>(options.stall_seconds));
      return;
    case EndedBy::Deadline:
      // Over hops, libcurl's own text would give the last hop's share.
      std::snprintf(
          buffer, size,
          "Operation timed out after %lld milliseconds since the request started "
          "(timeout_ms=%lld)",
          static_cast<long long>(
              std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - started_).count()),
          static_cast<long long>(options.timeout_ms));
      return;
    case EndedBy::AnnouncedTooLong:
      std::snprintf(buffer, size,
                    "Maximum file size exceeded: the response announces %lld bytes, more than "
                    "%lld",
                    static_cast<long long>(announced_),
                    static_cast<long long>(options.max_response_bytes));
      return;
    case EndedBy::GrewTooLong:
      std::snprintf(buffer, size, "Maximum file size exceeded: the body grew past %lld bytes",
                    static_cast<long long>(options.max_response_bytes));
      return;
    case EndedBy::TooManyRedirects:
      std::snprintf(buffer, size, "Maximum (%lld) redirects followed",
                    static_cast<long long>(options.max_redirects));
      return;
    case EndedBy::LookupTimedOut:
      // libcurl's own text for it.
      std::snprintf(buffer, size, "Resolving timed out after %lld milliseconds",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Clock::now() - hop_started_)
                                               .count()));
      return;
    case EndedBy::LookupsStuck:
      std::snprintf(buffer, size,
                    "Could not resolve host: the name lookups of %zu stopped requests have not "
                    "ended yet; no further lookup is started until one does",
                    lookups_stuck_);
      return;
    case EndedBy::BadEncoding:
      std::snprintf(buffer, size, "%s", decoder_ ? decoder_->error_text() : "");
      return;
    case EndedBy::ProxyRefused:
      std::snprintf(buffer, size, "Proxy refused the request, response 407");
      return;
    case EndedBy::Libcurl:
    case EndedBy::OutOfMemory:
      break;
  }
  buffer[0] = '\0';  // libcurl's text for the code
}

void Transfer::finish(CURLcode result) {
  if (ended_) return;
  ended_ = true;
  Request& request = *request_;
  if (handle_ != nullptr)
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (result != CURLE_OK && ended_code_ != CURLE_OK) {
    result = ended_code_;
    describe(error_buffer_, sizeof error_buffer_);
  } else if (result == CURLE_OPERATION_TIMEDOUT && deadline_reached()) {
    // libcurl's own time-out, which is the request's: its text counts from
    // the hop's start, and says "Connection" or "Resolving" while it connects.
    ended_by_ = EndedBy::Deadline;
    describe(error_buffer_, sizeof error_buffer_);
  }
  decoder_.reset();
  decoder_holds_ = false;
  body_.finish();
  if (result == CURLE_OK) {
    publish_end(handle_, request);
    request.store_status(RequestStatus::Succeeded);
    return;
  }
  // Nobody is left to care about a transfer stopped for a delete or an
  // unload, so only other failures are reported.
  const bool silent = result == CURLE_ABORTED_BY_CALLBACK &&
                      (request.cancelled.load(std::memory_order_relaxed) ||
                       abort_.load(std::memory_order_relaxed) == Abort::Unload);
  std::string through;
  try {
    if (hop_proxy_.source == ProxySource::Environment)
      through = " (through the proxy " + hop_proxy_.url +
                " of the environment, unless no_proxy bypasses the host)";
    else if (hop_proxy_.source == ProxySource::System && !hop_proxy_.url.empty())
      through = " (through the system's proxy " + hop_proxy_.url + ")";
    else if (!hop_proxy_.url.empty())
      through = " (through the proxy " + hop_proxy_.url + ")";
  } catch (const std::bad_alloc&) {
    through.clear();
  }
  store_failure(request, result, handle_, error_buffer_, silent, through);
}

void fail_unstarted(Request& request, CURLcode result) {
  store_failure(request, result, nullptr, nullptr, false);
}

void forget_transfer(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_PRIVATE, static_cast<void*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(nullptr));
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, refuse_bytes);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, refuse_bytes);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, refuse_socket);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, static_cast<void*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  // libcurl ending it for a time-out would wait for the lookup thread,
  // inside the worker's call: the lookup's own time-out is the only one.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT32_MAX));
}

// True until libcurl has the addresses, looked up or from its cache: the
// time of the lookup is 0 from the start of a transfer and at least 1 us
// once they are there.
bool lookup_pending(CURL* handle) {
  curl_off_t took = 0;
  return curl_easy_getinfo(handle, CURLINFO_NAMELOOKUP_TIME_T, &took) == CURLE_OK && took == 0;
}

}  // namespace telvo
