// A service of a test's own, beside the library's, with a test server: for
// the internal tests that look at the registry and the worker directly.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service.h"
#include "test_server.h"

namespace telvo {

class OwnService : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK); }
  static void TearDownTestSuite() { curl_global_cleanup(); }
  void SetUp() override { service_.replace_handle(curl_easy_init()); }

  // Waits up to 10 s for the request to end.
  RequestStatus final_status(int32_t rid) {
    for (int i = 0; i < 10000; ++i) {
      const RequestStatus status = service_.status_of(rid);
      if (status != RequestStatus::Queued && status != RequestStatus::Running) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return service_.status_of(rid);
  }

  telvo_test::TestServer server_;
  Service service_;
};

}  // namespace telvo
