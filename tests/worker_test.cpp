// Lanes as a host sees them: one at a time and in rid order within a lane,
// side by side across lanes, each request's rules acting on it alone, and
// deletes and the shutdown reaching every lane.
#include <gtest/gtest.h>
#include <telvo/telvo_ext.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "raw_server.h"

namespace telvo_test {
namespace {

using Clock = std::chrono::steady_clock;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::string lane(int n) { return "lane=" + std::to_string(n); }

// The requests the server got that carry the header line X-Seq, by it.
std::vector<Received> by_sequence(const std::vector<Received>& seen) {
  std::vector<Received> tagged;
  for (const Received& r : seen)
    if (r.has_header("X-Seq")) tagged.push_back(r);
  std::sort(tagged.begin(), tagged.end(), [](const Received& a, const Received& b) {
    return std::stoi(a.header("X-Seq")) < std::stoi(b.header("X-Seq"));
  });
  return tagged;
}

TEST(Lanes, WithinALaneOneAtATimeInRidOrder) {
  constexpr int kRequests = 5;
  server().clear_log();
  std::vector<int32_t> rids;
  for (int i = 0; i < kRequests; ++i)
    rids.push_back(submit_get(server().url("/delay/80"), lane(7), "X-Seq: " + std::to_string(i)));
  // Another lane starts at once, ahead of nothing.
  const int32_t other = submit_get(server().url("/delay/80"), lane(8), "X-Seq: 99");
  EXPECT_LE(info(other, TELVO_INFO_AHEAD), 0);
  // Those behind the first of lane 7 count only their own lane ahead.
  for (int i = 1; i < kRequests; ++i) {
    const int64_t ahead = info(rids[i], TELVO_INFO_AHEAD);
    EXPECT_TRUE(ahead == i || ahead == i - 1) << i << ": " << ahead;
  }
  for (int32_t rid : rids) ASSERT_EQ(wait_done(rid), kFinished);
  ASSERT_EQ(wait_done(other), kFinished);

  const std::vector<Received> seen = by_sequence(server().received("/delay/80"));
  ASSERT_EQ(seen.size(), size_t{kRequests + 1});
  // In rid order, each only once the one before had its answer (80 ms).
  for (int i = 1; i < kRequests; ++i) {
    EXPECT_EQ(seen[i].header("X-Seq"), std::to_string(i));
    EXPECT_GE(seen[i].arrived - seen[i - 1].arrived, std::chrono::milliseconds(75)) << i;
  }
  // The other lane's came before lane 7's first had its answer.
  EXPECT_LT(seen[kRequests].arrived - seen[0].arrived, std::chrono::milliseconds(75));
  for (int32_t rid : rids) {
    EXPECT_EQ(info(rid, TELVO_INFO_LANE), 7);
    telvo_delete_request(rid);
  }
  EXPECT_EQ(info(other, TELVO_INFO_LANE), 8);
  telvo_delete_request(other);
}

// A request of lane 0 behind nothing but a slow one of lane 1 finishes
// while that one still runs: the lanes do not wait for each other.
TEST(Lanes, ASlowLaneHoldsUpNoOther) {
  const int32_t slow = submit_get(server().url("/delay/3000"), lane(1));
  ASSERT_GT(slow, 0);
  for (int i = 0; i < 3; ++i) {
    const int32_t quick = submit_get(server().url("/hello"), "");
    ASSERT_EQ(wait_done(quick, 2500ms), kFinished) << i;
    EXPECT_EQ(body_of(quick), "hello world");
    EXPECT_EQ(info(slow, TELVO_INFO_STATE), TELVO_STATE_RUNNING) << i;
    telvo_delete_request(quick);
  }
  EXPECT_EQ(wait_done(slow), kFinished);
  EXPECT_EQ(body_of(slow), "late");
  telvo_delete_request(slow);
}

// Every lane fails in a way of its own while the others run beside it;
// none of them changes another's bytes.
TEST(Lanes, EachRequestsRulesActOnItAlone) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(refused_port()) + "/";
  const struct {
    std::string url;
    std::string options;
    int32_t status;
    int32_t code;
    std::string body;
  } cases[] = {
      {server().url("/stall"), "stall_seconds=1", kNotAvailable, 28, ""},
      {server().url("/delay/3000"), "timeout_ms=300", kNotAvailable, 28, ""},
      {server().url("/bytes/5000"), "max_response_bytes=100", kNotAvailable, 63, ""},
      {refused, "", kNotAvailable, 7, ""},
      {server().url("/redirect/3"), "max_redirects=1", kNotAvailable, 47, ""},
      {server().url("/drip/200000/150"), "stall_seconds=1", kFinished, 200, pattern_bytes(200000)},
      {server().url("/chunked/3000000"), "", kFinished, 200, pattern_bytes(3000000)},
      {server().url("/redirect/1"), "max_redirects=2", kFinished, 200, "hello world"},
  };
  CaptureStderr();
  std::vector<int32_t> rids;
  for (size_t i = 0; i < std::size(cases); ++i)
    rids.push_back(
        submit_get(cases[i].url, cases[i].options + " " + lane(static_cast<int>(i) + 1)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].url + " " + cases[i].options);
    ASSERT_EQ(wait_done(rids[i]), cases[i].status);
    EXPECT_EQ(telvo_get_https_response_code(rids[i]), cases[i].code);
    if (cases[i].status == kFinished) {
      EXPECT_TRUE(body_of(rids[i]) == cases[i].body);
    }
  }
  GetCapturedStderr();
  server().release_stalls();
  for (int32_t rid : rids) telvo_delete_request(rid);
}

// Deleting a running request ends its transfer alone; the others' bodies
// arrive whole, byte for byte.
TEST(Lanes, ADeleteAbortsOnlyItsOwnTransfer) {
  constexpr int kLanes = 6;
  std::vector<int32_t> rids;
  for (int i = 0; i < kLanes; ++i)
    rids.push_back(submit_get(server().url("/drip/80000/100"), lane(i)));
  // All running, some bytes in.
  const auto deadline = Clock::now() + 5s;
  while (info(rids[2], TELVO_INFO_BYTES_RECEIVED) <= 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  telvo_delete_request(rids[2]);
  EXPECT_EQ(telvo_get_request_status(rids[2]), kNotAvailable);
  for (int i = 0; i < kLanes; ++i) {
    if (i == 2) continue;
    ASSERT_EQ(wait_done(rids[i]), kFinished) << i;
    EXPECT_TRUE(body_of(rids[i]) == pattern_bytes(80000)) << i;
    telvo_delete_request(rids[i]);
  }
}

// Deleting a running request wakes the worker: the next request of its
// lane starts at once, not when the worker next looks at the clock (up to
// a second later while the deleted one was silent).
TEST(Lanes, ADeleteOfARunningRequestStartsTheNextOfItsLaneAtOnce) {
  server().clear_log();
  const int32_t stalled = submit_get(server().url("/stall"), lane(6));
  const int32_t next = submit_get(server().url("/hello"), lane(6));
  ASSERT_TRUE(server().wait_for("/stall", 10s));
  std::this_thread::sleep_for(50ms);  // the worker waits for the sockets by now
  const auto deleted = Clock::now();
  telvo_delete_request(stalled);
  ASSERT_TRUE(server().wait_for("/hello", 10s));
  const auto took = Clock::now() - deleted;
  EXPECT_LT(took, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_EQ(wait_done(next), kFinished);
  server().release_stalls();
  telvo_delete_request(next);
}

// Two large downloads side by side both move on while both run, also
// while a third transfer waits for its response: then one transfer that
// paused for its turn goes on a turn, and the round must go on to the next.
TEST(Lanes, TwoLargeDownloadsBothMoveOnWhileTheyRun) {
  const int32_t waiting = submit_get(server().url("/delay/3000"), lane(3));
  const int32_t first = submit_get(server().url("/bytes/100000000"), lane(1));
  const int32_t second = submit_get(server().url("/bytes/100000000"), lane(2));
  const auto running = [](int32_t rid) {
    return info(rid, TELVO_INFO_STATE) == TELVO_STATE_RUNNING;
  };
  const auto pending = [](int32_t rid) { return telvo_get_request_status(rid) == kPending; };
  bool both = false;
  int64_t was_first = 0, was_second = 0;
  const auto deadline = Clock::now() + 30s;
  while (!both && Clock::now() < deadline && pending(first) && pending(second)) {
    const int64_t now_first = info(first, TELVO_INFO_BYTES_RECEIVED);
    const int64_t now_second = info(second, TELVO_INFO_BYTES_RECEIVED);
    both = running(first) && running(second) && was_first > 0 && was_second > 0 &&
           now_first > was_first && now_second > was_second;
    was_first = now_first;
    was_second = now_second;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(both) << "received " << was_first << " and " << was_second;
  for (int32_t rid : {waiting, first, second}) telvo_delete_request(rid);
}

// A small request goes first past the downloads beside it, but a host
// that keeps one lane busy with small requests, each submitted as soon as
// it has seen the last one end (spinning on its status), must not stop the
// downloads: they go on meanwhile.
TEST(Lanes, DownloadsGoOnWhileSmallRequestsKeepComing) {
  const int32_t first = submit_get(server().url("/bytes/100000000"), lane(1));
  const int32_t second = submit_get(server().url("/bytes/100000000"), lane(2));
  const auto received = [](int32_t rid) { return info(rid, TELVO_INFO_BYTES_RECEIVED); };
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && (received(first) <= 0 || received(second) <= 0))
    std::this_thread::sleep_for(1ms);
  const int64_t from_first = received(first), from_second = received(second);
  int smalls = 0;
  while (Clock::now() < deadline && smalls < 5000 &&
         (received(first) < from_first + 1000000 || received(second) < from_second + 1000000)) {
    const int32_t quick = submit_get(server().url("/hello"), lane(0));
    while (telvo_get_request_status(quick) == kPending && Clock::now() < deadline) {
    }
    ASSERT_EQ(telvo_get_request_status(quick), kFinished) << smalls;
    telvo_delete_request(quick);
    ++smalls;
  }
  EXPECT_GE(received(first), from_first + 1000000) << smalls << " small requests";
  EXPECT_GE(received(second), from_second + 1000000) << smalls << " small requests";
  for (int32_t rid : {first, second}) telvo_delete_request(rid);
}

// The shutdown ends the transfers of every lane at once and fails what is
// still queued; the next init serves every lane again.
TEST(Lanes, ShutdownReachesEveryLaneAndInitServesThemAgain) {
  std::vector<int32_t> running, queued;
  for (int i = 0; i < 16; ++i) running.push_back(submit_get(server().url("/stall"), lane(i)));
  for (int i = 0; i < 16; i += 5) queued.push_back(submit_get(server().url("/hello"), lane(i)));
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline && std::any_of(running.begin(), running.end(), [](int32_t rid) {
           return info(rid, TELVO_INFO_STATE) != TELVO_STATE_RUNNING;
         }))
    std::this_thread::sleep_for(5ms);
  CaptureStderr();
  const auto started = Clock::now();
  telvo_shutdown();
  const auto took = Clock::now() - started;
  for (int32_t rid : running) {
    EXPECT_EQ(wait_done(rid), kNotAvailable);
    EXPECT_EQ(telvo_get_https_response_code(rid), 42);  // aborted
  }
  for (int32_t rid : queued) {
    EXPECT_EQ(wait_done(rid), kNotAvailable);
    EXPECT_EQ(telvo_get_https_response_code(rid), 43);  // no handle any more
  }
  GetCapturedStderr();
  EXPECT_LT(took, 5s);  // a bound on a hang, not a speed figure
  server().release_stalls();
  ASSERT_EQ(telvo_init_service(), 1);
  for (int n : {0, 9, 15}) {
    const int32_t rid = submit_get(server().url("/hello"), lane(n));
    EXPECT_EQ(wait_done(rid), kFinished) << n;
    EXPECT_EQ(body_of(rid), "hello world");
    telvo_delete_request(rid);
  }
  for (int32_t rid : running) telvo_delete_request(rid);
  for (int32_t rid : queued) telvo_delete_request(rid);
}

// Large bodies in four lanes take turns on the one worker (each pausing
// once it has stored its share of a turn) while small requests come and go
// in lane 0: every body comes whole, kept, taken through a window, decoded
// or chunked. Where the test server cannot encode (the Windows build, whose
// libcurl decodes nothing either), the one to decode comes as it is.
TEST(Lanes, LargeBodiesSideBySideEachComeWhole) {
  constexpr size_t kLarge = 6000000;
  const std::string to_decode = encodes("gzip") ? "/encoded/gzip/3000000" : "/bytes/3000000";
  const int32_t kept = submit_get(server().url("/bytes/6000000"), lane(1));
  const int32_t windowed =
      submit_get(server().url("/bytes/6000000"), lane(2) + " window_bytes=65536");
  const int32_t decoded = submit_get(server().url(to_decode), lane(3) + " decompress=1");
  const int32_t chunked = submit_get(server().url("/chunked/6000000"), lane(4));
  std::string taken;
  std::thread taker([&] {
    std::vector<char> buffer(10000);
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      const bool ended = telvo_get_request_status(windowed) != kPending;
      const int64_t got = telvo_take_response_data(windowed, buffer.data(), buffer.size());
      if (got > 0) taken.append(buffer.data(), static_cast<size_t>(got));
      if (got <= 0 && ended) break;
      if (got <= 0) std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const int32_t quick = submit_get(server().url("/hello"), "");
    ASSERT_EQ(wait_done(quick), kFinished) << i;
    EXPECT_EQ(body_of(quick), "hello world") << i;
    telvo_delete_request(quick);
  }
  taker.join();
  for (int32_t rid : {kept, windowed, decoded, chunked}) EXPECT_EQ(wait_done(rid), kFinished);
  EXPECT_TRUE(body_of(kept) == pattern_bytes(kLarge));
  EXPECT_TRUE(taken == pattern_bytes(kLarge));
  EXPECT_TRUE(body_of(decoded) == pattern_bytes(3000000));
  EXPECT_TRUE(body_of(chunked) == pattern_bytes(kLarge));
  for (int32_t rid : {kept, windowed, decoded, chunked}) telvo_delete_request(rid);
}

// A connection left open by one lane serves the next request of another.
TEST(Lanes, ShareTheConnectionsLeftOpen) {
  TestServer keeping(TestServer::Scheme::Http, "", "", true);
  std::vector<int> ports;
  for (int n : {2, 5, 0, 11}) {
    const int32_t rid = submit_get(keeping.url("/hello"), lane(n));
    ASSERT_EQ(wait_done(rid), kFinished);
    telvo_delete_request(rid);
  }
  for (const Received& r : keeping.received()) ports.push_back(r.remote_port);
  // Closes the connection, which the server would otherwise wait 30 s for.
  telvo_shutdown();
  ASSERT_EQ(telvo_init_service(), 1);
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_TRUE(std::all_of(ports.begin(), ports.end(), [&](int p) { return p == ports[0]; }));
}

TEST(Lanes, KeysTellTheLaneAndTheHttpVersion) {
  const int32_t slow = submit_get(server().url("/delay/300"), lane(4));
  const int32_t behind = submit_get(server().url("/hello"), lane(4));
  EXPECT_EQ(info(behind, TELVO_INFO_HTTP_VERSION), -1);
  EXPECT_EQ(info(behind, TELVO_INFO_LANE), 4);
  ASSERT_EQ(wait_done(behind), kFinished);
  EXPECT_EQ(info(behind, TELVO_INFO_HTTP_VERSION), 11);
  const int32_t nine = telvo_create_request_https("GET", server().url("/hello").c_str(), "", "");
  ASSERT_EQ(wait_done(nine), kFinished);
  EXPECT_EQ(info(nine, TELVO_INFO_LANE), 0);
  RawServer old([](RawConnection& connection) {
    connection.send("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold");
  });
  const int32_t ten = submit_get(old.url("/"), lane(4));
  ASSERT_EQ(wait_done(ten), kFinished);
  EXPECT_EQ(info(ten, TELVO_INFO_HTTP_VERSION), 10);
  for (int32_t rid : {slow, behind, nine, ten}) telvo_delete_request(rid);
}

TEST(Lanes, ABadLaneIsRefusedAsAnyBadOption) {
  for (const char* options :
       {"lane=16", "lane=-1", "lane=x", "lane=", "lane=1 lane=2", "lane=99999999999999999999"}) {
    CaptureStderr();
    EXPECT_EQ(submit_get(server().url("/hello"), options), 0) << options;
    const std::string err = GetCapturedStderr();
    const std::string text = options;
    const std::string word = text.find(' ') != std::string::npos ? "lane=2" : text;
    EXPECT_EQ(err, "telvo: ERROR: bad request option: " + word + "\n") << options;
  }
}

}  // namespace
}  // namespace telvo_test
