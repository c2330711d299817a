// The server in this process on the simulator, on a free loopback port,
// through a small raw-socket client: a job's pages in order and pixel-exact
// against the simulator's pattern (cut and padded white to the client's
// size), then 404 and DELETE; the formats; a pending NextDocument answered
// at once by DELETE, and 503 once --hold has passed; one job at a time and
// only for the address that made it; a jam's pages first, then 409; bad
// requests; the access list before a byte is read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <netinet/in.h>
#include <png.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "escld/http.h"
#include "escld/scanner.h"
#include "platform/platform.h"
#include "simulator/simulator.h"

namespace {

using namespace dvdescl;
using Clock = std::chrono::steady_clock;

// Simulated times shrink by this factor: 30 seconds of scanning take 1.5. The server's own hold
// and idle times are not sped up; the tests expect a setting of 1 second to last at least 900 ms.
constexpr uint32_t kScale = 20;  // the library's clock, sped up
// The simulator's pages, and the client's page: a region of 300 x 240
// 1/300 inch at 90 dpi is 90 x 72 pixels, so each page is cut to 90
// columns and padded with 12 white rows.
constexpr uint32_t kSimW = 100, kSimH = 60;
constexpr uint32_t kW = 90, kH = 72;

struct Reply {
  int status = 0;                              // 0: no answer (the connection was closed)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

int Connect(int port, const char* from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // The same structure now becomes the destination; its family is already set.
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Walks the chunks of a body: a hexadecimal length, a line end, the data, a line end. For
// "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1, the data starts at 3 and the next length is
// read at 3 + 5 + 2 = 10. A length of 0 ends the body; a missing length line returns what has been
// gathered so far.
std::string Dechunk(const std::string& in) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t line = in.find("\r\n", at);
    if (line == std::string::npos) return out;
    const size_t n = std::strtoul(in.substr(at, line - at).c_str(), nullptr, 16);
    if (n == 0) return out;
    out += in.substr(line + 2, n);
    at = line + 2 + n + 2;
  }
}

// One request on a connection of its own, read to its end.
Reply Raw(int port, const std::string& request, const char* from = "127.0.0.1") {
  // The status is still 0 at each early return, so a failed connection and an answer that is not
  // HTTP look the same to the caller.
  Reply r;
  const int fd = Connect(port, from);
  if (fd < 0) return r;
  size_t sent = 0;
  // A send may take only part of the request. A failed one ends the loop but not the function: a
  // server that refuses a large request may answer and close before it has read everything, and
  // that answer still has to be read. MSG_NOSIGNAL turns a closed peer into an error instead of a
  // signal that would end the test program.
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string in;
  char buf[65536];
  // Reads until the server closes the connection, not by Content-Length. Requests therefore need
  // "Connection: close", or this loop would wait for as long as the server keeps the connection
  // open.
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  const size_t end = in.find("\r\n\r\n");
  if (in.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return r;
  r.status = std::atoi(in.c_str() + in.find(' ') + 1);
  size_t at = in.find("\r\n") + 2;
  // The position end is the line end of the last header, so that header is still read; the step
  // after it moves past end and stops the loop.
  while (at < end) {
    const size_t e = in.find("\r\n", at);
    const std::string line = in.substr(at, e - at);
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Header names do not depend on case in HTTP. Folding them here lets the tests look them up
    // with one spelling.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = e + 2;
  }
  r.body = in.substr(end + 4);
  if (r.headers["transfer-encoding"] == "chunked") r.body = Dechunk(r.body);
  return r;
}

Reply Get(int port, const std::string& path, const char* from = "127.0.0.1") {
  return Raw(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", from);
}

Reply Delete(int port, const std::string& path, const char* from = "127.0.0.1") {
  return Raw(port, "DELETE " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", from);
}

// Content-Length is computed from the body, so a test may post text of any size without keeping a
// number in step.
Reply Post(int port, const std::string& body, const char* from = "127.0.0.1") {
  return Raw(port,
             "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
             "text/xml\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body,
             from);
}

// Width and height are in 1/300 inch and the resolution is fixed at 90 dpi, so the default of 300
// x 240 asks for 300 * 90 / 300 = 90 by 72 pixels.
std::string Settings(const char* source, const char* mode, const char* format, int width = 300,
                     int height = 240, bool duplex = false) {
  return std::string("<scan:ScanSettings xmlns:pwg=\"") + kPwgNs + "\" xmlns:scan=\"" + kScanNs +
         "\"><pwg:Version>2.0</pwg:Version><pwg:ScanRegions><pwg:ScanRegion>"
         "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
         "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>" +
         std::to_string(width) + "</pwg:Width><pwg:Height>" + std::to_string(height) +
         "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions><pwg:InputSource>" + source +
         "</pwg:InputSource><scan:ColorMode>" + mode + "</scan:ColorMode><pwg:DocumentFormat>" +
         format +
         "</pwg:DocumentFormat><scan:XResolution>90</scan:XResolution><scan:YResolution>90</"
         "scan:YResolution><scan:Duplex>" +
         (duplex ? "true" : "false") + "</scan:Duplex></scan:ScanSettings>";
}

// The page the client must get, w x h: the simulator's page `pattern` cut
// to it, white where it is larger. RGB or grey.
std::vector<uint8_t> Expected(uint32_t pattern, bool colour, uint32_t w = kW, uint32_t h = kH) {
  const int ch = colour ? 3 : 1;
  // Starts all white; the loops below overwrite only the part that the simulator's page covers,
  // and what is left is the padding.
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * ch, 0xFF);
  const std::vector<uint8_t> sim = colour ? dvd::sim::ColourPagePixels(pattern, kSimW, kSimH)
                                          : dvd::sim::GreyPagePixels(pattern, kSimW, kSimH);
  // The two images have different row lengths, w here and kSimW in the simulator's page, so each
  // side computes its own index. With the default size, 60 rows are copied from the first 90 of
  // 100 columns, and rows 60 to 71 stay white.
  for (uint32_t y = 0; y < std::min(h, kSimH); ++y)
    for (uint32_t x = 0; x < std::min(w, kSimW); ++x)
      for (int c = 0; c < ch; ++c)  // the simulator's colour is B, G, R
        out[(y * w + x) * ch + c] = sim[(y * kSimW + x) * ch + (colour ? 2 - c : 0)];
  return out;
}

bool DecodePng(const std::string& data, bool colour, uint32_t* w, uint32_t* h,
               std::vector<uint8_t>* pixels) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  // libpng's simplified interface wants the structure zeroed and the version set before the first
  // call. The output format is chosen after the header has been read and before the buffer is
  // sized, since PNG_IMAGE_SIZE depends on it.
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return false;
  img.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  pixels->resize(PNG_IMAGE_SIZE(img));
  *w = img.width;
  *h = img.height;
  // The row stride 0 means tightly packed rows, the layout Expected() builds, so the two buffers
  // can be compared directly.
  return png_image_finish_read(&img, nullptr, pixels->data(), 0, nullptr) != 0;
}

bool JpegSize(const std::string& data, uint32_t* w, uint32_t* h, int* components) {
  jpeg_decompress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<unsigned long>(data.size()));
  // The header alone gives size and number of components; no pixels are decoded.
  const bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
  *w = info.image_width;
  *h = info.image_height;
  *components = info.num_components;
  jpeg_destroy_decompress(&info);
  return ok;
}

// Runs a real Scanner and HttpServer in this process. SetUp() only fills in the simulator's
// options; a test may change them and then calls Start(), which copies them into the
// configuration. Changes to sim_ therefore have to come before Start().
class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dvd-escl-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    // Gives each test a temporary directory of its own, set before the server starts. The feeder
    // test can then search it for page files left behind, and TearDown() removes it whole.
    setenv("TMPDIR", tmp_.c_str(), 1);
    dvd::plat::SetClockScale(kScale);
    DvdSimulatorInitOptions(&sim_);
    sim_.pattern = DVD_SIM_CLASSIC;  // the pages are held against the classic pattern
    sim_.width = kSimW;
    sim_.height = kSimH;
    sim_.pages = 3;
  }
  void TearDown() override {
    // The scanner first: ending its job wakes the server's waiting requests.
    scanner_.reset();
    http_.reset();
    // The clock scale belongs to the process, not to the fixture, so it is put back for the tests
    // that follow.
    dvd::plat::SetClockScale(1);
    const std::string cmd = "rm -rf '" + tmp_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // The defaults of 20 seconds hold and 120 seconds idle are long against the sped-up scans, so
  // neither limit interferes in tests that are not about them. Those that are pass 1 second.
  void Start(int holdSeconds = 20, std::vector<Cidr> allow = LoopbackBlocks(),
             const DvdDriver* driver = nullptr, int jobIdleSeconds = 120) {
    ScannerConfig sc;
    sc.simulate = true;
    sc.sim = sim_;
    sc.driver = driver;
    sc.holdSeconds = holdSeconds;
    sc.jobIdleSeconds = jobIdleSeconds;
    sc.uuid = "0c9f6d3a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
    scanner_.reset(new Scanner(sc));
    HttpConfig hc;
    Listen l;
    l.host = "127.0.0.1";
    // Port 0 lets the kernel choose a free port, so test runs do not collide. The number is known
    // only once the server is listening, which is why FirstPort() is read after Start().
    l.port = 0;
    hc.listen = {l};
    hc.allow = allow;
    http_.reset(new HttpServer(hc, scanner_.get()));
    // The wakers keep a plain pointer to the server. TearDown() destroys the scanner first, so the
    // pointer stays valid for as long as the scanner can call them.
    HttpServer* h = http_.get();
    scanner_->SetWakers([h] { h->WakeAll(); }, [h] { h->WakeExpired(); });
    std::string error;
    ASSERT_TRUE(http_->Start(&error)) << error;
    ASSERT_TRUE(scanner_->Start(&error)) << error;
    port_ = http_->FirstPort();
    const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
    while (Get(port_, "/eSCL/ScannerCapabilities").status != 200) {
      ASSERT_LT(Clock::now(), until) << "the scanner did not connect";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // POST until it is taken (503 while the job before ends).
  std::string StartJob(const std::string& settings) {
    // Only 503 is tried again. Another status, or 20 seconds without success, gives an empty
    // string, which the callers check before they use it as a path.
    const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      const Reply r = Post(port_, settings);
      if (r.status == 201) {
        EXPECT_EQ(r.headers.count("location"), 1u);
        return r.headers.at("location");
      }
      EXPECT_EQ(r.status, 503) << r.body;
      if (r.status != 503 || Clock::now() > until) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string Status() { return Get(port_, "/eSCL/ScannerStatus").body; }

  std::string tmp_;
  DvdSimulatorOptions sim_;
  // Members are destroyed in reverse order, which would take the server away before the scanner
  // that calls it. TearDown() resets both explicitly for that reason.
  std::unique_ptr<Scanner> scanner_;
  std::unique_ptr<HttpServer> http_;
  int port_ = 0;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ServerTest, FeederPagesComeInOrderAtTheClientsSizeThenNoMore) {
  Start();
  // 300 x 240 at 90 dpi: the page cut to 90 columns, 12 white rows below;
  // 360 x 150: 8 white columns to its right, cut to 45 rows.
  const struct {
    bool colour;
    int width, height;
    uint32_t w, h;
  } cases[] = {{true, 300, 240, kW, kH}, {false, 360, 150, 108, 45}};
  for (const auto& c : cases) {
    const std::string job = StartJob(
        Settings("Feeder", c.colour ? "RGB24" : "Grayscale8", "image/png", c.width, c.height));
    ASSERT_NE(job, "");
    for (uint32_t page = 1; page <= 3; ++page) {
      Reply r = Get(port_, job + "/NextDocument");
      ASSERT_EQ(r.status, 200) << "page " << page << ": " << r.body;
      EXPECT_EQ(r.headers["content-type"], "image/png");
      uint32_t w = 0, h = 0;
      std::vector<uint8_t> pixels;
      ASSERT_TRUE(DecodePng(r.body, c.colour, &w, &h, &pixels));
      ASSERT_EQ(w, c.w);
      ASSERT_EQ(h, c.h);
      EXPECT_TRUE(pixels == Expected(page, c.colour, c.w, c.h))
          << "page " << page << " colour " << c.colour;
    }
    // After the last page 404 tells the client that the job has no more. The job itself still
    // exists: the status lists it as completed with three images, and DELETE is answered with 200.
    EXPECT_EQ(Get(port_, job + "/NextDocument").status, 404);
    const std::string status = Status();
    EXPECT_TRUE(Has(status, "<pwg:JobState>Completed</pwg:JobState>")) << status;
    EXPECT_TRUE(Has(status, "<pwg:ImagesCompleted>3</pwg:ImagesCompleted>")) << status;
    EXPECT_EQ(Delete(port_, job).status, 200);
  }
  // No page file is left behind.
  EXPECT_EQ(std::system(("test -z \"$(find '" + tmp_ + "' -type f)\"").c_str()), 0);
}

TEST_F(ServerTest, DuplexPagesComeFrontBackFrontBack) {
  // The option counts sheets here: two sheets scanned on both sides give four pages, numbered
  // through as patterns 1 to 4.
  sim_.pages = 2;
  Start();
  const std::string job = StartJob(Settings("Feeder", "RGB24", "image/png", 300, 240, true));
  ASSERT_NE(job, "");
  // The order the scanner gives them: sheet 1 front and back, sheet 2 ...
  for (uint32_t page = 1; page <= 4; ++page) {
    Reply r = Get(port_, job + "/NextDocument");
    ASSERT_EQ(r.status, 200) << "page " << page;
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(DecodePng(r.body, true, &w, &h, &pixels));
    EXPECT_TRUE(pixels == Expected(page, true)) << "page " << page;
  }
  EXPECT_EQ(Get(port_, job + "/NextDocument").status, 404);
  EXPECT_EQ(Delete(port_, job).status, 200);
}

TEST_F(ServerTest, AClientThatVanishesLosesItsJob) {
  // One second of idle time; the hold time keeps its 20 seconds, so it cannot be what ends the
  // job.
  Start(20, LoopbackBlocks(), nullptr, 1);
  const std::string job = StartJob(Settings("Feeder", "RGB24", "image/png"));
  ASSERT_NE(job, "");
  // The client asks for none of its pages. Its job holds the scanner until
  // --job-idle has passed, then the next client's job is taken.
  const Clock::time_point posted = Clock::now();
  EXPECT_EQ(Post(port_, Settings("Platen", "RGB24", "image/png"), "127.0.0.2").status, 503);
  const Clock::time_point until = posted + std::chrono::seconds(10);
  Reply next;
  while ((next = Post(port_, Settings("Platen", "RGB24", "image/png"), "127.0.0.2")).status ==
         503) {
    ASSERT_LT(Clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(next.status, 201);
  // The wait must really have lasted about the idle second. The bound is 900 ms because the job
  // was made shortly before the clock was read, so part of its second may already have gone.
  EXPECT_GE(Clock::now() - posted, std::chrono::milliseconds(900));
  EXPECT_EQ(Get(port_, job + "/NextDocument").status, 404);
  EXPECT_EQ(Get(port_, next.headers["location"] + "/NextDocument", "127.0.0.2").status, 200);
  EXPECT_EQ(Delete(port_, next.headers["location"], "127.0.0.2").status, 200);
}

TEST_F(ServerTest, EachFormatHasTheClientsPixelSize) {
  Start();
  const struct {
    const char* format;
    const char* mode;
  } cases[] = {{"image/jpeg", "RGB24"}, {"image/jpeg", "Grayscale8"}, {"application/pdf", "RGB24"}};
  for (const auto& c : cases) {
    const std::string job = StartJob(Settings("Platen", c.mode, c.format));
    ASSERT_NE(job, "");
    Reply r = Get(port_, job + "/NextDocument");
    ASSERT_EQ(r.status, 200) << c.format;
    EXPECT_EQ(r.headers["content-type"], c.format);
    // JPEG loses detail, so only the size and the number of components are compared, three for
    // colour and one for grey. For the PDF the header, the image's dimensions, the page count and
    // the end marker are looked up in its text.
    if (std::strcmp(c.format, "image/jpeg") == 0) {
      uint32_t w = 0, h = 0;
      int components = 0;
      ASSERT_TRUE(JpegSize(r.body, &w, &h, &components));
      EXPECT_EQ(w, kW);
      EXPECT_EQ(h, kH);
      EXPECT_EQ(components, std::strcmp(c.mode, "RGB24") == 0 ? 3 : 1);
    } else {
      EXPECT_EQ(r.body.compare(0, 8, "%PDF-1.4"), 0);
      EXPECT_TRUE(Has(r.body, "/Width 90 /Height 72"));
      EXPECT_TRUE(Has(r.body, "/Count 1"));
      EXPECT_TRUE(Has(r.body, "%%EOF"));
    }
    // The flatbed gives one page.
    EXPECT_EQ(Get(port_, job + "/NextDocument").status, 404);
    EXPECT_EQ(Delete(port_, job).status, 200);
  }
}

TEST_F(ServerTest, DeleteAnswersAPendingNextDocumentAtOnce) {
  sim_.scanSeconds = 30;  // 1.5 s a page at the sped-up clock
  // The hold of 1 second is shorter than the 1.5 seconds between pages, so the request for the
  // second page runs out before that page is there.
  Start(1);
  const std::string job = StartJob(Settings("Feeder", "RGB24", "image/png"));
  ASSERT_NE(job, "");
  EXPECT_EQ(Get(port_, job + "/NextDocument").status, 200);
  // Nothing within --hold: 503, and the client asks again.
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(Get(port_, job + "/NextDocument").status, 503);
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(900));
  // Sent from a second thread because Get() blocks until the answer is complete. About 1 second of
  // the page's 1.5 has passed already, and the pause of 200 ms gives the request time to reach the
  // server while the page is still being scanned.
  std::future<Reply> pending =
      std::async(std::launch::async, [this, job] { return Get(port_, job + "/NextDocument"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Clock::time_point deleted = Clock::now();
  EXPECT_EQ(Delete(port_, job).status, 200);
  // Left alone, the request would be held for some 800 ms more. An answer within 500 ms, and with
  // 404 instead of a page or 503, shows that the DELETE ended the wait.
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
  EXPECT_EQ(pending.get().status, 404);
  EXPECT_LT(Clock::now() - deleted, std::chrono::milliseconds(500));
  EXPECT_EQ(Get(port_, job + "/NextDocument").status, 404);
}

TEST_F(ServerTest, OneJobAtATimeAndOnlyForTheAddressThatMadeIt) {
  Start();
  const std::string job = StartJob(Settings("Feeder", "RGB24", "image/png"));
  ASSERT_NE(job, "");
  // A second job is answered with 503, which means try again later; touching someone else's job is
  // answered with 403, which no waiting will change.
  EXPECT_EQ(Post(port_, Settings("Platen", "RGB24", "image/png"), "127.0.0.2").status, 503);
  EXPECT_EQ(Get(port_, job + "/NextDocument", "127.0.0.2").status, 403);
  EXPECT_EQ(Delete(port_, job, "127.0.0.2").status, 403);
  // Anyone reads the status and the capabilities meanwhile.
  EXPECT_EQ(Get(port_, "/eSCL/ScannerStatus", "127.0.0.2").status, 200);
  EXPECT_EQ(Get(port_, "/eSCL/ScannerCapabilities", "127.0.0.2").status, 200);
  // The refused requests from the other address have not disturbed the job: its owner still gets a
  // page and can delete it.
  const Reply page = Get(port_, job + "/NextDocument");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(Delete(port_, job).status, 200);
  // The other client's turn.
  const std::string next = StartJob(Settings("Platen", "RGB24", "image/png"));
  EXPECT_NE(next, "");
  EXPECT_EQ(Delete(port_, next).status, 200);
}

TEST_F(ServerTest, AJamServesThePagesBeforeItThenConflictUntilDeleted) {
  sim_.jamAt = 2;
  sim_.clearAfterMs = 20000;  // 1 s: the job still waits for the client
  Start();
  const std::string job = StartJob(Settings("Feeder", "RGB24", "image/png"));
  ASSERT_NE(job, "");
  const Reply first = Get(port_, job + "/NextDocument");
  ASSERT_EQ(first.status, 200);
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(DecodePng(first.body, true, &w, &h, &pixels));
  EXPECT_TRUE(pixels == Expected(1, true));
  // 409 tells the client that the job broke off. A 404 here would look like the normal end of the
  // pages, and a stack of three would pass for a finished scan of one.
  EXPECT_EQ(Get(port_, job + "/NextDocument").status, 409);
  const std::string status = Status();
  EXPECT_TRUE(Has(status, "<pwg:State>Stopped</pwg:State>")) << status;
  EXPECT_TRUE(Has(status, "<scan:AdfState>ScannerAdfJam</scan:AdfState>")) << status;
  // The client gives up; the scanner serves the next job.
  EXPECT_EQ(Delete(port_, job).status, 200);
  // The jam takes about a second to clear; StartJob() repeats its POST on 503 until the scanner is
  // ready again.
  const std::string next = StartJob(Settings("Platen", "RGB24", "image/png"));
  ASSERT_NE(next, "");
  EXPECT_EQ(Get(port_, next + "/NextDocument").status, 200);
  EXPECT_EQ(Delete(port_, next).status, 200);
}

TEST_F(ServerTest, BadRequestsAreRefusedAndTheServerGoesOn) {
  Start();
  // Well formed, but no job has been made yet. The 404 therefore comes from looking up the job,
  // not from a path the router does not know.
  const std::string id = "/eSCL/ScanJobs/0c9f6d3a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
  // Ends after the last header's line end, without the blank line that closes the headers. Each
  // case adds that itself, which leaves room for further headers such as Content-Length or the
  // long X-Pad.
  const std::string head = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  auto post = [&](const std::string& body) {
    return "POST /eSCL/ScanJobs" + head + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  // Sent through Raw() and not the helpers, since those always build a sound request. The body of
  // 70000 bytes and the header of 9000 exceed the server's limits, each with its own status: 413
  // for the body, 431 for the headers.
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"unknown path", "GET /eSCL/Nothing" + head + "\r\n", 404},
      {"outside the root", "GET /index.html" + head + "\r\n", 404},
      {"wrong method", "PUT /eSCL/ScannerStatus" + head + "\r\n", 405},
      {"unknown job", "GET " + id + "/NextDocument" + head + "\r\n", 404},
      {"unknown job deleted", "DELETE " + id + head + "\r\n", 404},
      {"dot dot", "GET /eSCL/../eSCL/ScannerStatus" + head + "\r\n", 404},
      {"escaped dot dot", "GET /eSCL/%2e%2e/eSCL/ScannerStatus" + head + "\r\n", 404},
      {"double slash", "GET /eSCL//ScannerStatus" + head + "\r\n", 404},
      {"absolute URI", "GET http://127.0.0.1/eSCL/ScannerStatus" + head + "\r\n", 404},
      {"malformed XML", post("<scan:ScanSettings"), 400},
      {"doctype", post("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"), 400},
      {"oversize body", post(std::string(70000, ' ')), 413},
      {"long headers",
       "GET /eSCL/ScannerStatus" + head + "X-Pad: " + std::string(9000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    Reply r = Raw(port_, c.request);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], "GET, HEAD");
    }
  }
  // After all the refusals the server still answers, and a complete job from POST to DELETE goes
  // through.
  EXPECT_EQ(Get(port_, "/eSCL/ScannerStatus").status, 200);
  const std::string job = StartJob(Settings("Platen", "RGB24", "image/png"));
  ASSERT_NE(job, "");
  EXPECT_EQ(Get(port_, job + "/NextDocument").status, 200);
  EXPECT_EQ(Delete(port_, job).status, 200);
}

TEST_F(ServerTest, APeerOutsideTheAccessListGetsNoAnswer) {
  Cidr one;
  ASSERT_TRUE(ParseCidr("127.0.0.1/32", &one));
  // The single allowed address is the one Start() polls from; without it the fixture could never
  // come up.
  Start(20, {one});
  // Status 0 means that not even an error page was sent, so a refused peer does not learn what is
  // listening.
  EXPECT_EQ(Get(port_, "/eSCL/ScannerStatus", "127.0.0.2").status, 0);
  EXPECT_EQ(Get(port_, "/eSCL/ScannerStatus", "127.0.0.1").status, 200);
}

TEST_F(ServerTest, AnUnplugTakesTheScannerDownUntilItIsBack) {
  dvd::sim::Options o;
  o.job.pages = 3;
  o.job.width = kSimW;
  o.job.height = kSimH;
  // The test needs the simulator object itself to pull the plug, so it makes its own and passes
  // the driver to Start(). The options are built apart from sim_ but use the same page size.
  dvd::sim::Simulator sim(o);
  Start(20, LoopbackBlocks(), sim.Driver());
  sim.Unplug();
  const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
  // The loss is noticed in the background, so the state is polled. The HTTP server keeps running
  // throughout: it reports Down and answers a new job with 503.
  while (!Has(Status(), "<pwg:State>Down</pwg:State>")) {
    ASSERT_LT(Clock::now(), until) << Status();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Post(port_, Settings("Platen", "RGB24", "image/png")).status, 503);
  sim.Replug();
  while (!Has(Status(), "<pwg:State>Idle</pwg:State>")) {
    ASSERT_LT(Clock::now(), until + std::chrono::seconds(20)) << Status();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string job = StartJob(Settings("Platen", "RGB24", "image/png"));
  ASSERT_NE(job, "");
  Reply r = Get(port_, job + "/NextDocument");
  ASSERT_EQ(r.status, 200);
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(DecodePng(r.body, true, &w, &h, &pixels));
  EXPECT_EQ(w, kW);
  EXPECT_EQ(Delete(port_, job).status, 200);
  // The simulator is a local of this test and is gone before TearDown() runs. The later reset
  // there finds an empty pointer and does nothing.
  scanner_.reset();  // before the simulator goes
}

TEST(AccessListTest, BlocksHoldTheirAddresses) {
  const struct {
    const char* block;
    const char* address;
    bool holds;
  } cases[] = {{"127.0.0.0/8", "127.0.0.2", true},
               {"127.0.0.1/32", "127.0.0.2", false},
               {"192.168.1.0/24", "192.168.1.77", true},
               {"192.168.1.0/24", "192.168.2.1", false},
               {"10.0.0.0/9", "10.127.255.255", true},
               {"10.0.0.0/9", "10.128.0.0", false},
               {"fe80::/10", "fe80::1", true},
               {"fe80::/10", "fec0::1", false},
               {"::1", "::1", true},
               {"::1", "127.0.0.1", false},
               {"0.0.0.0/0", "8.8.8.8", true}};
  for (const auto& c : cases) {
    Cidr block, address;
    ASSERT_TRUE(ParseCidr(c.block, &block)) << c.block;
    // A bare address is parsed as a block too, which yields the family and bytes that CidrHolds()
    // takes.
    ASSERT_TRUE(ParseCidr(c.address, &address)) << c.address;
    EXPECT_EQ(CidrHolds(block, address.family, address.bytes), c.holds)
        << c.address << " in " << c.block;
  }
  // A slash must be followed by a number, at most 32 for IPv4 and 128 for IPv6. Host names are
  // refused: nothing is looked up.
  for (const char* bad : {"", "1.2.3", "1.2.3.4/33", "::1/129", "1.2.3.4/", "1.2.3.4/x", "host"}) {
    Cidr c;
    EXPECT_FALSE(ParseCidr(bad, &c)) << bad;
  }
  Listen l;
  EXPECT_TRUE(ParseListen("[::1]:0", &l));
  EXPECT_EQ(l.host, "::1");
  EXPECT_TRUE(ParseListen("127.0.0.1:8090", &l));
  EXPECT_EQ(l.port, 8090);
  // A listen address needs both a numeric host and a port up to 65535. IPv6 needs brackets,
  // because in "::1:80" the port could not be told from the last group of the address.
  for (const char* bad : {"127.0.0.1", "::1:80", "[::1]", "localhost:80", "1.2.3.4:70000"})
    EXPECT_FALSE(ParseListen(bad, &l)) << bad;
}

}  // namespace
