// Time to write one page in each output format of dovaduvi-scan: the
// library's bitmap page file given is copied to a page file of its own
// (not timed) and handed to the output layer as the tool hands a page over;
// the time is that of AddPage and Finish. Prints one line a format:
//
//   FORMAT SECONDS BYTES
//
//   dvd_format_bench PAGE.bmp DPI [REPEATS]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "tools/scan/options.h"
#include "tools/scan/output/output.h"

namespace {

bool Copy(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  return static_cast<bool>(out);
}

uint64_t Size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PAGE.bmp DPI [REPEATS]\n", argv[0]);
    return 2;
  }
  const std::string bmp = argv[1];
  const int dpi = std::atoi(argv[2]);
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  char root[] = "/tmp/dvd-format-bench-XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  struct Format {
    const char* name;
    int32_t format;
    bool multi;
  };
  const Format formats[] = {{"pdf", dvdscan::kOutputPdf, false},
                            {"png", dvdscan::kOutputPng, false},
                            {"tiff", dvdscan::kOutputTiff, false},
                            {"pnm", dvdscan::kOutputPnm, false},
                            {"bmp", dvdscan::kOutputBitmap, false}};
  int rc = 0;
  for (const Format& f : formats) {
    double best = 1e9;
    uint64_t bytes = 0;
    for (int r = 0; r < repeats; ++r) {
      const std::string folder = std::string(root) + "/" + f.name + std::to_string(r);
      const std::string page = std::string(root) + "/page";
      if (!Copy(bmp, page)) return 1;
      dvdscan::OutputSpec spec;
      spec.format = f.format;
      spec.multi = f.multi;
      spec.folder = folder;
      std::string error, path;
      uint64_t added = 0;
      dvdscan::DeliveredPage p;
      p.path = page;
      p.ext = "bmp";
      p.colourMode = dvdscan::kModeColor;
      p.dpi = dpi;
      const auto start = std::chrono::steady_clock::now();
      std::unique_ptr<dvdscan::PageOutput> out = dvdscan::OpenPageOutput(spec, &error);
      bool ok = out && out->AddPage(p, &path, &added, &error) && out->Finish(&error);
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!ok) {
        std::fprintf(stderr, "%s: %s\n", f.name, error.c_str());
        rc = 1;
        break;
      }
      out.reset();
      bytes = Size(folder + "/page-001." + dvdscan::OutputExtension(f.format, "bmp"));
      if (secs < best) best = secs;
    }
    std::printf("%s %.3f %llu\n", f.name, best, static_cast<unsigned long long>(bytes));
  }
  std::string cmd = std::string("rm -rf '") + root + "'";
  if (std::system(cmd.c_str()) != 0) rc = 1;
  return rc;
}
