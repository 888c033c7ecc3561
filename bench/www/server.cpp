// A test server for the benchmark: answers the page "" (and so GET /?page=) with the bytes
// of the file given as argument, on 127.0.0.1 with a free port, which it prints as "port N".
// Runs like the program's server: 8 workers, 1000 connection slots, a read time-out of 10 s,
// keep-alive off; --keep-alive turns it on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "www/http.h"
#include "www/queue.h"

namespace {

std::string page;

bool fixedPage(WWWconnection& con) {
  con << WWWconnection::outAsIs << "Content-type: text/html\r\n\r\n"
      << WWWconnection::outAsIs << page.c_str();
  return true;
}

WWWpageEntry pages[] = {{"", fixedPage, 0, nullptr}};

}  // namespace

int main(int argc, char** argv) {
  bool keepAlive = argc == 3 && std::string(argv[2]) == "--keep-alive";
  if (argc != 2 && !keepAlive) {
    std::fprintf(stderr, "usage: %s page-file [--keep-alive]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  page.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  HTTPapi server(nullptr, 1, pages, keepAlive, 10);
  if (!server.open("127.0.0.1:0", socket_t::sockKindTcp, 5)) return 1;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(server.listener()->nativeHandle(), reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("port %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  QueueManager queue(server, nullptr, 8, 1000);
  queue.runAcceptLoop();
  return 0;
}
