// One request performed on one libcurl handle, hop by hop, from its start
// to its final status.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "decoder.h"
#include "proxy.h"
#include "redirect.h"
#include "request.h"
#include "response_body.h"
#include "response_headers.h"
#include "spare_blocks.h"

namespace telvo {

// Why the service wants the running transfers to stop.
enum class Abort : int {
  None = 0,
  HandleChange = 1,  // init or shutdown waits for the handles: a reported failure
  Unload = 2,        // the library goes away: nobody will read the result
};

// Why a callback or the transfer's own rules ended it, where libcurl's code
// and text would not tell.
enum class EndedBy {
  Libcurl,           // libcurl's code and text say it
  OutOfMemory,       // a callback ran out
  Stall,             // the stall rule
  Deadline,          // the request's time-out ran out (between hops, or paused)
  AnnouncedTooLong,  // Content-Length above max_response_bytes
  GrewTooLong,       // the body grew past max_response_bytes
  TooManyRedirects,  // one more redirect than max_redirects
  LookupsStuck,      // too many lookups of stopped requests have not ended
  LookupTimedOut,    // a time-out fell due during the lookup (lookup_times_out)
  BadEncoding,       // the body cannot be decoded (the decoder's text)
  ProxyRefused,      // a plain HTTP hop's proxy answered 407
};

// The worker alone makes and drives a transfer; libcurl's callbacks find it
// through their user data, the worker through the handle (CURLOPT_PRIVATE).
// The handle is borrowed for the transfer's length. Every way of ending
// stores the results and the final status, once.
class Transfer {
 public:
  using Clock = std::chrono::steady_clock;

  // `handle` null: the transfer fails with 43 (no handle is held). The
  // body's first block may be one of `spares`. Once `turn_cut` is set, a
  // turn ends at its next piece (see begin_turn).
  Transfer(std::shared_ptr<Request> request, CURL* handle, const std::atomic<Abort>& abort,
           const std::atomic<bool>& turn_cut, SpareBlocks* spares);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the handle up for the first hop. False: the transfer has ended
  // already (no handle, no memory, a lookup it may not start).
  // `lookups_stuck`: how many lookups of stopped requests have not ended,
  // when that many allow no more (see Worker); 0 otherwise. `alone`: no
  // other transfer runs as it starts, so libcurl may read the socket in
  // larger pieces.
  bool begin(size_t lookups_stuck, bool alone);
  // libcurl ended the hop with `result`; called before the handle leaves
  // the multi handle. True: a redirect is to be followed, or the hop sent
  // again (libcurl gave up on connections that went away unanswered), set
  // up by start_next_hop once the handle is out of the multi handle.
  bool hop_ended(CURLcode result);
  // False: the transfer has ended.
  bool start_next_hop(size_t lookups_stuck);
  // Ends the transfer before libcurl did, with `result`: stopped (a delete,
  // a handle change, an unload) or stalled (EndedBy::Stall).
  void end_early(CURLcode result, EndedBy why = EndedBy::Libcurl);

  bool stop_requested() const {
    return request_->cancelled.load(std::memory_order_relaxed) ||
           abort_.load(std::memory_order_relaxed) != Abort::None;
  }
  // The callbacks and the worker's polls only note that bytes came or went;
  // the next stall check dates it, so that they never read the clock.
  void saw_bytes() { bytes_since_check_ = true; }
  // The stall rule at `now`: true once no byte came or went for the
  // silence allowed. A transfer paused for its window is never stalled:
  // the host is the one that waits then; nor one paused for its turn,
  // which waits for the worker.
  bool stalled(Clock::time_point now);
  // When the stall rule (or, paused, the time-out) would end it, as of the
  // last check.
  Clock::time_point stall_deadline() const;
  // Paused for its window: the time-out, which counts paused time, has run
  // out (libcurl looks at it only while it reads).
  bool paused_past_deadline(Clock::time_point now) const;
  // Paused for its window and the host has taken enough: goes on. The
  // bytes libcurl held meanwhile reach write_body inside the resume; what
  // libcurl answers when it refuses one (the cap, memory), else CURLE_OK.
  // libcurl then drops the rest it held and reads on, so the caller must
  // end the transfer: end_on_resume, once out of the multi handle.
  // `hold`: the worker holds bulk transfers back this turn (see
  // Worker::begin_turns): one that is not urgent goes on from its window
  // into a pause for its turn instead, with nothing read.
  CURLcode resume_if_taken(bool hold);
  // Ends the transfer with what the resume answered; a reason write_body
  // noted (the cap) stands, as when libcurl ends a transfer for it.
  void end_on_resume(CURLcode result) { finish(result); }
  // Asked right before each curl_multi_perform where lookup threads cannot
  // be left alone: whether the hop still waits for its host name's lookup
  // while one of libcurl's time-outs is due, or nearly. libcurl would end
  // the hop itself then and wait for the lookup thread, inside the
  // worker's call; the worker ends it first (EndedBy::LookupTimedOut).
  // False the first time of each hop, which has not been performed yet.
  bool lookup_times_out(Clock::time_point now);
  // The worker's turns (see Worker::begin_turns). At the start of a turn:
  // once it has stored `turn_bytes` of body in the turn, or any piece once
  // the turn is cut, it pauses until a later turn; 0 for no bound. `go`:
  // one paused so goes on now. What libcurl answered if it refused a byte
  // it held (see resume_if_taken).
  CURLcode begin_turn(size_t turn_bytes, bool go) {
    turn_bytes_ = turn_bytes;
    turn_stored_ = 0;
    return paused_for_turn_ && go ? go_on_after_turn() : CURLE_OK;
  }
  // Paused for its turn's bound, with bytes waiting.
  bool paused_for_turn() const { return paused_for_turn_; }
  // In its first bytes: a request that has not received more of its body
  // than a small answer holds, for the first moments of its life, and not
  // waiting for the host. The worker lets such a transfer go first, past
  // the bulk transfers beside it; a long wait for a server (a long poll)
  // is not urgent for long, and a large body soon is bulk.
  bool urgent(Clock::time_point now) const {
    return received_ < kUrgentBytes && now - started_ < kUrgentFor && !paused_;
  }
  // When urgent() turns false by the clock alone.
  Clock::time_point urgent_until() const { return started_ + kUrgentFor; }
  // Paused until the host takes, or for its turn: it needs no turn now.
  bool paused() const { return paused_ || paused_for_turn_; }
  // Paused for its window with no time-out to watch, and the host has not
  // taken enough for it to go on: nothing but a take moves it on.
  bool waits_for_host() const;
  bool ended() const { return ended_; }

  CURL* handle() const { return handle_; }
  const Request& request() const { return *request_; }
  const Hop& hop() const { return hop_; }

  // libcurl's callbacks, with the transfer as their user data.
  static size_t write_body(char* bytes, size_t size, size_t nmemb, void* transfer);
  static size_t take_header_line(char* bytes, size_t size, size_t nmemb, void* transfer);
  static int watch_progress(void* transfer, curl_off_t, curl_off_t, curl_off_t,
                            curl_off_t uploaded);

 private:
  static constexpr uint64_t kUrgentBytes = uint64_t{64} << 10;
  static constexpr std::chrono::milliseconds kUrgentFor{5};

  Clock::duration allowed_silence() const;
  void pause_for_take();
  void end_of_turn(size_t stored);
  bool turn_full() const {
    return turn_bytes_ != 0 && !multiplexed_ &&
           (turn_stored_ >= turn_bytes_ || turn_cut_.load(std::memory_order_relaxed));
  }
  CURLcode go_on_after_turn();
  size_t decode_piece(const char* bytes, size_t n);
  bool store_decoded(bool bounded);
  bool store_decoded_pieces(bool bounded);
  void hold_decoding(bool for_take);
  CURLcode store_held();
  bool finish_decoding();
  bool decoder_failed();
  bool header_complete();
  bool start_hop(size_t lookups_stuck);
  bool refused_unanswered(CURLcode result) const;
  bool proxy_refused() const;
  void configure(int64_t time_left_ms);
  int64_t time_left_ms() const;
  void end(EndedBy why, CURLcode code) {
    ended_by_ = why;
    ended_code_ = code;
  }
  void finish(CURLcode result);
  // Whether the request's timeout_ms has run out (within libcurl's rounding).
  bool deadline_reached() const;
  void describe(char* buffer, size_t size) const;

  const std::shared_ptr<Request> request_;
  CURL* const handle_;
  const std::atomic<Abort>& abort_;
  const std::atomic<bool>& turn_cut_;
  ResponseHeaders headers_;
  ResponseBody body_;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = "";

  // The stall rule: measured from the last byte received or sent, or from
  // the start while none has been.
  const Clock::duration stall_limit_;
  const Clock::time_point started_;
  Clock::time_point last_byte_;
  bool bytes_since_check_ = false;

  // The request line being sent, and the redirects followed before it.
  Hop hop_;
  // What the hop goes through (its URL is also what error texts name).
  ProxySetting hop_proxy_;
  int64_t redirects_ = 0;
  // The hop is sent again (start_next_hop), and how many times it was:
  // see refused_unanswered.
  bool resend_ = false;
  int resends_ = 0;
  // The target of the response being received when the transfer follows
  // it: its body is not the host's, so it is neither kept nor capped.
  std::string follow_;
  int64_t announced_ = -1;  // the kept response's Content-Length, or -1
  // The progress callback's upload figure as it last saw it.
  curl_off_t published_sent_ = 0;
  uint64_t received_ = 0;  // body bytes received, taken or kept
  bool paused_ = false;    // for the window, until the host takes
  // The turn's bound, the body bytes stored in the turn, and whether it
  // paused for the bound. An HTTP/2 response has none: its stream shares
  // a connection that libcurl reads in frames, and each pause would send
  // the server a window update.
  size_t turn_bytes_ = 0;
  size_t turn_stored_ = 0;
  bool paused_for_turn_ = false;
  bool multiplexed_ = false;
  // The kept response's decoder, when decompress=1 and it is encoded. It
  // is fed the raw bytes; while the window or the turn is full it keeps
  // what it has not decoded yet (`decoder_holds_`) and the transfer is
  // paused, so that libcurl holds raw bytes only.
  std::unique_ptr<Decoder> decoder_;
  bool decoder_holds_ = false;

  // The hop's start, and the soonest one of libcurl's time-outs (the
  // request's, the connection's) may end it: lookup_times_out.
  Clock::time_point hop_started_;
  Clock::time_point lookup_deadline_;
  bool hop_performed_ = false;

  EndedBy ended_by_ = EndedBy::Libcurl;
  CURLcode ended_code_ = CURLE_OK;
  size_t lookups_stuck_ = 0;  // for the text of EndedBy::LookupsStuck
  bool alone_ = false;        // as it began
  bool ended_ = false;
};

// Ends a request for which no transfer could be made, as a transfer fails.
void fail_unstarted(Request& request, CURLcode result);

// Makes a handle stopped during a name lookup forget everything of its
// transfer (which goes now), so that it can stay in its multi handle until
// the lookup ends: removing it before would wait for libcurl's lookup
// thread, which cannot be left alone (lookup_threads_may_outlive_transfers).
// Once the lookup ends its transfer fails at once, sending nothing.
void forget_transfer(CURL* handle);

// True while libcurl waits for the handle's host name to be looked up.
bool lookup_pending(CURL* handle);

}  // namespace telvo
