// Loading and unloading the library as a plug-in host does, with a
// transfer in flight: the unload must end it promptly and really unmap.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "test_server.h"

namespace telvo_test {
namespace {

using namespace std::chrono_literals;

struct Library {
  explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle == nullptr) return;
    init = reinterpret_cast<int32_t (*)()>(dlsym(handle, "telvo_init_service"));
    shutdown = reinterpret_cast<void (*)()>(dlsym(handle, "telvo_shutdown"));
    create = reinterpret_cast<int32_t (*)(const char*, const char*, const char*, const char*)>(
        dlsym(handle, "telvo_create_request_https"));
    status = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(handle, "telvo_get_request_status"));
  }
  void* handle;
  int32_t (*init)() = nullptr;
  void (*shutdown)() = nullptr;
  int32_t (*create)(const char*, const char*, const char*, const char*) = nullptr;
  int32_t (*status)(int32_t) = nullptr;
};

bool still_mapped() { return dlopen(TELVO_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

TEST(Unload, EndsTheTransferInFlightAndUnmaps) {
  TestServer server;
  for (int cycle = 0; cycle < 3; ++cycle) {
    Library library(TELVO_LIBRARY_PATH);
    ASSERT_NE(library.handle, nullptr) << dlerror();
    ASSERT_NE(library.create, nullptr);
    ASSERT_EQ(library.init(), 1);
    const std::string stall = server.url("/stall");
    EXPECT_EQ(library.create("GET", stall.c_str(), "", ""), 1) << "a fresh load starts at rid 1";
    EXPECT_EQ(library.create("GET", server.url("/hello").c_str(), "", ""), 2);  // stays queued
    ASSERT_TRUE(server.wait_for("/stall", 5s));
    // The host breaks the rule and never shuts down: unload copes anyway.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(dlclose(library.handle), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_FALSE(still_mapped());
    server.release_stalls();
    server.clear_log();
  }
  EXPECT_TRUE(server.received("/hello").empty()) << "queued requests die with the library";
}

TEST(Unload, IdleLibraryUnloadsAfterShutdown) {
  Library library(TELVO_LIBRARY_PATH);
  ASSERT_NE(library.handle, nullptr) << dlerror();
  ASSERT_EQ(library.init(), 1);
  library.shutdown();
  ASSERT_EQ(dlclose(library.handle), 0);
  EXPECT_FALSE(still_mapped());
}

}  // namespace
}  // namespace telvo_test
