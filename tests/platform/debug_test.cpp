// The debugger output stand-in and its test hook.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/platform/test_support.h"

namespace dvd {
namespace {

struct Collected {
  std::mutex mutex;
  std::multiset<std::string> texts;
};

void Collect(void* context, const char* text) {
  auto* c = static_cast<Collected*>(context);
  std::lock_guard<std::mutex> lock(c->mutex);
  c->texts.insert(text);
}

uint32_t Emit(void* arg) {
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (int i = 0; i < 200; ++i) {
    plat::OutputDebugString(
        ("thread " + std::to_string(id) + " line " + std::to_string(i)).c_str());
  }
  return 0;
}

TEST(DebugHook, SeesEveryTextFromConcurrentThreads) {
  Collected c;
  plat::SetDebugHook(Collect, &c);
  plat::Handle threads[4];
  for (int i = 0; i < 4; ++i) {
    threads[i] =
        plat::CreateThread(Emit, reinterpret_cast<void*>(static_cast<intptr_t>(i)), nullptr);
  }
  for (plat::Handle t : threads) {
    plat::WaitForSingleObject(t, plat::kInfinite);
    plat::CloseHandle(t);
  }
  plat::SetDebugHook(nullptr, nullptr);
  plat::OutputDebugString("after removal");
  EXPECT_EQ(c.texts.size(), 800u);
  EXPECT_EQ(c.texts.count("thread 3 line 199"), 1u);
  EXPECT_EQ(c.texts.count("after removal"), 0u);
}

// $DOVADUVI_DEBUG_OUTPUT is read once per process, so each case runs in a
// fresh child process (death-test machinery, exit code 0 = success).
void EmitTwiceAndExit() {
  plat::OutputDebugString("first\n");
  plat::OutputDebugString("second\n");
  std::exit(0);
}

TEST(DebugOutput, FilePathIsAppendedTo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test body again: it finds the file the parent chose.
  if (const char* chosen = std::getenv("DOVADUVI_DEBUG_OUTPUT")) {
    if (std::string(chosen).find("/dvd-debug-") != std::string::npos) EmitTwiceAndExit();
  }
  test::TempDir dir;
  const std::string path = dir.File("dvd-debug-output.txt");
  test::WriteAll(path, "old\n");
  test::ScopedEnv env("DOVADUVI_DEBUG_OUTPUT", path.c_str());
  EXPECT_EXIT(EmitTwiceAndExit(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(test::ReadAll(path), "old\nfirst\nsecond\n");
}

TEST(DebugOutput, StderrWhenAsked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::ScopedEnv env("DOVADUVI_DEBUG_OUTPUT", "stderr");
  EXPECT_EXIT(EmitTwiceAndExit(), ::testing::ExitedWithCode(0), "first\nsecond\n");
}

TEST(DebugOutput, SilentByDefaultAndForRelativePaths) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* value : {static_cast<const char*>(nullptr), "relative.txt", "stdout"}) {
    test::ScopedEnv env("DOVADUVI_DEBUG_OUTPUT", value);
    // The matcher runs on the child's stderr: it must stay empty.
    EXPECT_EXIT(EmitTwiceAndExit(), ::testing::ExitedWithCode(0), "^$");
  }
}

}  // namespace
}  // namespace dvd
