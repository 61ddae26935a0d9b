// A small server for the load benchmark (scripts/bench-http): the web Server
// without use cases on 127.0.0.1, access log on standard output, until
// SIGINT or SIGTERM.
//
//   velkor-web-bench [port] [io_threads]
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/web/server.hpp"

int main(int argc, char** argv) {
  using velkor::web::Server;
  std::string port = argc > 1 ? argv[1] : "0";
  velkor::web::ServerDeps deps;
  if (argc > 2) deps.http.io_threads = std::atoi(argv[2]);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread made after this inherits it

  auto server = Server::NewServer(std::move(deps));
  std::thread watcher([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    (void)server->Shutdown();
  });
  auto result = server->Start("127.0.0.1:" + port);
  bool closed = !result && result.error().Message() == "http: Server closed";
  if (!closed) {
    std::fprintf(stderr, "%s\n", result ? "server ended" : result.error().Message().c_str());
    kill(getpid(), SIGTERM);  // ends the watcher
  }
  watcher.join();
  return closed ? 0 : 1;
}
