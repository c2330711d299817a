// The announcer on its own, driven line by line from stdin: "publish"
// (the scanner is there), "withdraw" (it is gone), "quit". Each line the
// announcer says goes to stdout, so that a test can wait for it.
//
//   escl-mdns-announce --name N --port P [--tls] [--loopback] [--feeder]
//                      [--duplex] [--mono] [--ty T] [--note T] [--uuid U]
//                      [--icon URL]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "escld/mdns.h"

int main(int argc, char** argv) {
  dvdescl::MdnsService service;
  service.name = "dovaduvi test";
  service.scanner.makeAndModel = "dovaduvi simulator";
  service.scanner.uuid = "4509a320-00a0-008f-00b6-002507510eca";
  service.scanner.formats = {"application/octet-stream", "image/jpeg", "image/png",
                             "application/pdf"};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--name")
      service.name = value, ++i;
    else if (arg == "--port")
      service.port = uint16_t(std::atoi(value)), ++i;
    else if (arg == "--ty")
      service.scanner.makeAndModel = value, ++i;
    else if (arg == "--note")
      service.scanner.note = value, ++i;
    else if (arg == "--uuid")
      service.scanner.uuid = value, ++i;
    else if (arg == "--icon")
      service.scanner.iconPath = value, ++i;
    else if (arg == "--tls")
      service.tls = true;
    else if (arg == "--feeder")
      service.scanner.feeder = true;
    else if (arg == "--duplex")
      service.scanner.duplex = true;
    else if (arg == "--mono")
      service.scanner.mono = true;
    else if (arg == "--loopback")
      service.interfaces = dvdescl::MdnsLoopbackInterfaces();
    else {
      std::fprintf(stderr, "escl-mdns-announce: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::mutex out;
  auto say = [&out](const std::string& line) {
    std::lock_guard<std::mutex> hold(out);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  dvdescl::MdnsPublisher announcer(say);
  if (!announcer.Start()) return 1;
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "publish")
      announcer.Publish(service);
    else if (line == "withdraw")
      announcer.Withdraw();
    else if (line == "name")
      say("name '" + announcer.PublishedName() + "'");
    say("done " + line);
    if (line == "quit") break;
  }
  announcer.Stop();
  say("stopped");
  return 0;
}
