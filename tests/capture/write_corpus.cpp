// Makes the capture corpus anew: every session of sessions.cpp run with the
// simulator and captured to DIR/NAME.pcapng.
//   capture_write_corpus DIR
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "tests/capture/sessions.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  dvd::test::TempPath();
  dvd::plat::SetClockScale(dvd::test::kScale);
  for (const dvd::test::Session& s : dvd::test::CorpusSessions()) {
    const std::string file = std::string(argv[1]) + "/" + s.name + ".pcapng";
    std::remove(file.c_str());
    const dvd::test::Outcome o = dvd::test::RunSession(s, nullptr, "corpus", file);
    std::printf("%s: %zu pages, statuses:", file.c_str(), o.pages.size());
    for (const dvd::test::Triple& t : o.statuses) {
      std::printf(" %u/%llu/%lld", t.message, static_cast<unsigned long long>(t.wParam),
                  static_cast<long long>(t.lParam));
    }
    std::printf("\n");
  }
  return 0;
}
