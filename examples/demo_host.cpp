// telvo-demo: fetches the URLs given on the command line, printing a
// progress line per request while it polls (a bar of bytes received of
// bytes expected, and the rate, for the running one; how many are ahead,
// for the queued ones) and a summary table with the reason of every
// failure at the end. With no URL it starts a local server on 127.0.0.1 and
// fetches a few paths from it: a small page, a large body, a body paced in
// pieces, a slow body without Content-Length, a missing page, a redirect,
// a request with a deadline its server misses on purpose, all in lane 0,
// and beside them, in lane 1, a large paced download that the demo takes
// in pieces as it comes, in a window of 1 MiB: the process's memory stays
// flat however large the body.
//
//   telvo-demo [--timeout SECONDS] [URL...]
//
// Every request follows up to 5 redirects. Exits 0 when every request
// ended as planned (finished, whatever its HTTP code, or for the planned
// deadline, failed), 1 when a transfer failed or was still pending at the
// time-out, 2 on bad arguments.
#include <httplib.h>
#include <telvo/telvo.h>
#include <telvo/telvo_ext.h>

#ifdef _WIN32
#define PSAPI_VERSION 2  // K32GetProcessMemoryInfo, in KERNEL32
#include <psapi.h>
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollPause = std::chrono::milliseconds(10);
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
constexpr const char* kOptions = "max_redirects=5";
constexpr int kBarWidth = 20;
constexpr size_t kPacedSize = 1 << 20, kPacedPiece = kPacedSize / 16;
// The download taken as it comes: 32 MiB in pieces of 256 KiB 15 ms apart.
constexpr size_t kStreamSize = size_t{32} << 20, kStreamPiece = size_t{256} << 10;
constexpr const char* kStreamOptions = "max_redirects=5 lane=1 window_bytes=1048576";

// The embedded server and what each of its paths sends.
class LocalServer {
 public:
  LocalServer() {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello from telvo-demo\n", "text/plain");
    });
    server_.Get("/large", [](const httplib::Request&, httplib::Response& response) {
      std::string body(4 * 1024 * 1024, '\0');
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
      response.set_content(body, "application/octet-stream");
    });
    // Eight pieces 150 ms apart, without Content-Length: slow enough to
    // watch it being polled.
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "text/plain", [](size_t offset, httplib::DataSink& sink) {
            const size_t piece = offset / 8;
            if (piece >= 8) {
              sink.done();
              return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            return sink.write("piece .\n", 8);
          });
    });
    // 1 MiB with Content-Length, in 16 pieces 60 ms apart: a bar that fills.
    server_.Get("/paced", [](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(kPacedSize, "application/octet-stream",
                                    [](size_t offset, size_t, httplib::DataSink& sink) {
                                      std::this_thread::sleep_for(std::chrono::milliseconds(60));
                                      const std::string piece(
                                          std::min(kPacedPiece, kPacedSize - offset), 'p');
                                      return sink.write(piece.data(), piece.size());
                                    });
    });
    server_.Get("/stream", [](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(kStreamSize, "application/octet-stream",
                                    [](size_t offset, size_t, httplib::DataSink& sink) {
                                      std::this_thread::sleep_for(std::chrono::milliseconds(15));
                                      const std::string piece(
                                          std::min(kStreamPiece, kStreamSize - offset), 's');
                                      return sink.write(piece.data(), piece.size());
                                    });
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/hello");
    });
    // Answers after 2 s: its request's deadline of 300 ms passes first.
    server_.Get("/late", [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock<std::mutex> hold(lock_);
      stopping_changed_.wait_for(hold, std::chrono::seconds(2), [this] { return stopping_; });
      response.set_content("too late\n", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~LocalServer() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    stopping_changed_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  bool running() const { return port_ > 0 && server_.is_running(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
};

enum class State { Pending, Finished, Failed, TimedOut };

struct Fetch {
  explicit Fetch(std::string where) : url(std::move(where)) {}
  std::string url;
  std::string options = kOptions;
  bool planned_failure = false;    // the demo's own deadline that its server misses
  bool taken_as_it_comes = false;  // its body is taken in pieces, not kept
  int64_t taken = 0;
  int32_t rid = 0;
  State state = State::Pending;
  int32_t code = 0;
  int64_t bytes = 0;
  int64_t redirects = 0;
  double seconds = 0;
  std::string error;  // the reason of a failure, in words
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's resident memory, or -1 where it cannot be read.
int64_t resident_bytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<int64_t>(counters.WorkingSetSize);
#else
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  long long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%lld %lld", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * 4096 : -1;
#endif
}

std::string amount(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

// The progress of a running request: a bar of bytes received of bytes
// expected, or the bytes so far when the response has no Content-Length,
// and the rate since the transfer started.
std::string progress_of(int32_t rid) {
  const int64_t received = telvo_get_request_info(rid, TELVO_INFO_BYTES_RECEIVED);
  const int64_t expected = telvo_get_request_info(rid, TELVO_INFO_BYTES_EXPECTED);
  const int64_t micros = telvo_get_request_info(rid, TELVO_INFO_TRANSFER_US);
  char text[160];
  int length;
  if (expected > 0) {
    const double done =
        std::min(1.0, static_cast<double>(received) / static_cast<double>(expected));
    const int filled = static_cast<int>(done * kBarWidth);
    char bar[kBarWidth + 1];
    for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kBarWidth] = '\0';
    length =
        std::snprintf(text, sizeof text, "[%s] %3d%% %s of %s", bar, static_cast<int>(done * 100),
                      amount(static_cast<double>(received)).c_str(),
                      amount(static_cast<double>(expected)).c_str());
  } else {
    length = std::snprintf(text, sizeof text, "%s so far",
                           amount(static_cast<double>(std::max<int64_t>(received, 0))).c_str());
  }
  if (micros > 0 && received > 0 && length > 0 && static_cast<size_t>(length) < sizeof text) {
    const double rate = static_cast<double>(received) * 1e6 / static_cast<double>(micros);
    std::snprintf(text + length, sizeof text - static_cast<size_t>(length), ", %s/s",
                  amount(rate).c_str());
  }
  return text;
}

const char* state_name(State state) {
  switch (state) {
    case State::Pending:
      return "pending";
    case State::Finished:
      return "finished";
    case State::Failed:
      return "failed";
    case State::TimedOut:
      return "timed out";
  }
  return "?";
}

// Takes what has arrived of a body taken as it comes, into one reused
// buffer (a real host writes it to a file): the library keeps at most its
// window of it.
void take_pieces(Fetch& fetch) {
  static std::vector<char> piece(256 * 1024);
  int64_t got;
  while ((got = telvo_take_response_data(fetch.rid, piece.data(), piece.size())) > 0)
    fetch.taken += got;
}

void collect(Fetch& fetch, int32_t status, Clock::time_point start) {
  if (fetch.taken_as_it_comes) take_pieces(fetch);
  fetch.seconds = seconds_since(start);
  fetch.code = telvo_get_https_response_code(fetch.rid);
  // Sized in one call: no guessing, no buffer too small. For a failure, the
  // bytes that arrived before it.
  fetch.bytes =
      std::max<int64_t>(telvo_get_request_info(fetch.rid, TELVO_INFO_BODY_SIZE), 0) + fetch.taken;
  fetch.redirects = telvo_get_request_info(fetch.rid, TELVO_INFO_REDIRECTS);
  if (status == 0) {
    fetch.state = State::Finished;
    std::printf("[%6.2fs] rid %-3d finished   HTTP %d, %lld bytes%s\n", fetch.seconds, fetch.rid,
                fetch.code, static_cast<long long>(fetch.bytes),
                fetch.redirects > 0       ? ", after a redirect"
                : fetch.taken_as_it_comes ? ", taken as it came"
                                          : "");
  } else {
    fetch.state = State::Failed;
    char text[1024];
    if (telvo_get_error_text(fetch.rid, text, sizeof text) > 0) fetch.error = text;
    std::printf("[%6.2fs] rid %-3d failed     libcurl code %d: %s\n", fetch.seconds, fetch.rid,
                fetch.code, fetch.error.c_str());
  }
  telvo_delete_request(fetch.rid);
}

void print_progress(const std::vector<Fetch>& fetches, Clock::time_point start) {
  for (const Fetch& fetch : fetches) {
    if (fetch.state != State::Pending) continue;
    const int64_t state = telvo_get_request_info(fetch.rid, TELVO_INFO_STATE);
    std::string detail;
    const char* name = "pending";
    if (state == TELVO_STATE_QUEUED) {
      name = "queued";
      const int64_t ahead = telvo_get_request_info(fetch.rid, TELVO_INFO_AHEAD);
      detail = ahead <= 0 ? "next" : std::to_string(ahead) + " ahead";
    } else if (state == TELVO_STATE_RUNNING) {
      name = "running";
      detail = progress_of(fetch.rid);
      if (fetch.taken_as_it_comes) {
        const int64_t kept = telvo_get_request_info(fetch.rid, TELVO_INFO_BYTES_RECEIVED) -
                             telvo_get_request_info(fetch.rid, TELVO_INFO_BYTES_TAKEN);
        detail += ", " + amount(static_cast<double>(kept)) + " kept, RSS " +
                  amount(static_cast<double>(resident_bytes()));
      }
    }
    std::printf("[%6.2fs] rid %-3d %-10s %-52s %s\n", seconds_since(start), fetch.rid, name,
                detail.c_str(), fetch.url.c_str());
  }
}

void print_table(const std::vector<Fetch>& fetches) {
  std::printf("\n%-5s %-10s %12s %9s  %-10s %s\n", "rid", "code", "bytes", "time", "result", "url");
  for (const Fetch& fetch : fetches) {
    char code[32];
    if (fetch.state == State::Failed)
      std::snprintf(code, sizeof code, "curl %d", fetch.code);
    else if (fetch.state == State::Finished)
      std::snprintf(code, sizeof code, "%d", fetch.code);
    else
      std::snprintf(code, sizeof code, "-");
    std::printf("%-5d %-10s %12lld %8.2fs  %-10s %s\n", fetch.rid, code,
                static_cast<long long>(fetch.bytes), fetch.seconds, state_name(fetch.state),
                fetch.url.c_str());
  }
  for (const Fetch& fetch : fetches) {
    if (fetch.state != State::Failed) continue;
    std::printf("rid %d failed: %s%s\n", fetch.rid,
                fetch.error.empty() ? "(nothing was queued)" : fetch.error.c_str(),
                fetch.planned_failure ? " (the demo's deadline, missed on purpose)" : "");
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: telvo-demo [--timeout SECONDS] [URL...]\n"
               "With no URL, fetches from a server of its own on 127.0.0.1.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double timeout = 60;
  std::vector<Fetch> fetches;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--timeout" && i + 1 < argc) {
      char* end = nullptr;
      timeout = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(timeout > 0)) return usage();
    } else if (arg == "--help" || arg == "-h" || (arg.size() > 1 && arg[0] == '-')) {
      return usage();
    } else {
      fetches.push_back(Fetch{arg});
    }
  }

  std::unique_ptr<LocalServer> server;
  if (fetches.empty()) {
    server = std::make_unique<LocalServer>();
    if (!server->running()) {
      std::fprintf(stderr, "telvo-demo: the local server did not start\n");
      return 1;
    }
    for (const char* path : {"/hello", "/large", "/paced", "/slow", "/missing", "/moved"})
      fetches.push_back(Fetch{server->url(path)});
    Fetch late{server->url("/late")};
    late.options = std::string(kOptions) + " timeout_ms=300";
    late.planned_failure = true;
    fetches.push_back(late);
    fetches.push_back(Fetch{server->url("/hello")});
    Fetch stream{server->url("/stream")};
    stream.options = kStreamOptions;
    stream.taken_as_it_comes = true;
    fetches.push_back(stream);
    std::printf("telvo-demo: local server at %s\n", server->url("").c_str());
  }
  const int32_t version = telvo_get_version();
  std::printf("telvo-demo (telvo %d.%d.%d): %zu requests, time-out %g s\n", version / 10000,
              version / 100 % 100, version % 100, fetches.size(), timeout);
  std::fflush(stdout);

  if (telvo_init_service() != 1) {
    std::fprintf(stderr, "telvo-demo: telvo_init_service failed\n");
    telvo_shutdown();
    return 1;
  }
  const Clock::time_point start = Clock::now();
  for (Fetch& fetch : fetches) {
    fetch.rid =
        telvo_create_request_ex("GET", fetch.url.c_str(), "", nullptr, 0, fetch.options.c_str());
    if (fetch.rid == 0) fetch.state = State::Failed;
    // Said before it happens: the library's ERROR line for it is no fault.
    if (fetch.planned_failure && fetch.rid != 0)
      std::printf(
          "telvo-demo: rid %d has a deadline of 300 ms that the server misses on purpose: it "
          "fails with code 28, and the library writes an ERROR line for it\n",
          fetch.rid);
    if (fetch.taken_as_it_comes && fetch.rid != 0)
      std::printf(
          "telvo-demo: rid %d downloads in lane 1, beside the others in lane 0, and is taken "
          "in pieces as it comes, in a window of 1 MiB: the process's memory stays flat\n",
          fetch.rid);
  }
  std::fflush(stdout);

  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  auto next_progress = start;
  const int64_t resident_at_start = resident_bytes();
  int64_t most_resident = resident_at_start;
  for (;;) {
    size_t pending = 0;
    most_resident = std::max(most_resident, resident_bytes());
    for (Fetch& fetch : fetches) {
      if (fetch.state != State::Pending) continue;
      if (fetch.taken_as_it_comes) take_pieces(fetch);
      const int32_t status = telvo_get_request_status(fetch.rid);
      if (status == 1)
        ++pending;
      else
        collect(fetch, status, start);
    }
    if (pending == 0 || Clock::now() >= deadline) break;
    if (Clock::now() >= next_progress) {
      print_progress(fetches, start);
      next_progress += kProgressEvery;
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(kPollPause);
  }

  for (Fetch& fetch : fetches) {
    if (fetch.state != State::Pending) continue;
    // Deleting is safe at any moment: a queued request is dropped, a
    // running transfer aborted.
    telvo_delete_request(fetch.rid);
    fetch.state = State::TimedOut;
    fetch.seconds = seconds_since(start);
  }
  // The library's INFO line after the progress lines, also through a pipe.
  std::fflush(stdout);
  telvo_shutdown();

  print_table(fetches);
  for (const Fetch& fetch : fetches) {
    if (!fetch.taken_as_it_comes || fetch.taken == 0 || resident_at_start < 0) continue;
    std::printf("rid %d: %s taken as it came; the process's memory grew by %s meanwhile\n",
                fetch.rid, amount(static_cast<double>(fetch.taken)).c_str(),
                amount(static_cast<double>(most_resident - resident_at_start)).c_str());
  }
  const auto count = [&](State state) {
    return std::count_if(fetches.begin(), fetches.end(),
                         [state](const Fetch& fetch) { return fetch.state == state; });
  };
  const auto unplanned = std::count_if(fetches.begin(), fetches.end(), [](const Fetch& fetch) {
    return fetch.state == State::TimedOut ||
           (fetch.state == State::Failed) != fetch.planned_failure;
  });
  std::printf("\n%zu requests: %ld finished, %ld failed, %ld timed out, %.2f s\n", fetches.size(),
              static_cast<long>(count(State::Finished)), static_cast<long>(count(State::Failed)),
              static_cast<long>(count(State::TimedOut)), seconds_since(start));
  return unplanned > 0 ? 1 : 0;
}
