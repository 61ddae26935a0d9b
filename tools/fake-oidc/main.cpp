// fake-oidc: the stand-in sign-in provider as a process, for black-box tests
// and local runs. Prints one JSON line with its endpoints, then serves until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tools/fake-oidc/fake_oidc.hpp"

namespace {

int Usage() {
  std::cerr << "usage: fake-oidc [--host H] [--port N] [--client-id ID] [--client-secret S]\n"
               "                 [--claims JSON]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velkor::fakeoidc::Options options;
  velkor::fakeoidc::Behaviour behaviour;
  // Every flag takes the following argument as its value, so the index moves by two per flag.
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // A flag with no value after it ends the run with the usage text.
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (flag == "--host") {
      options.host = value;
    } else if (flag == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (flag == "--client-id") {
      options.client_id = value;
    } else if (flag == "--client-secret") {
      options.client_secret = value;
    } else if (flag == "--claims") {
      // Parsing without exceptions yields a discarded value for bad JSON, which is then turned
      // into the usage exit.
      behaviour.claims = nlohmann::json::parse(value, nullptr, false);
      if (behaviour.claims.is_discarded()) return Usage();
    } else {
      return Usage();
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit the signal mask, so blocking here keeps SIGINT and SIGTERM off the server
  // thread, and sigwait below can take them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server thread starts

  auto provider = velkor::fakeoidc::Provider::Start(options);
  if (!provider) {
    std::cerr << provider.error().Message() << "\n";
    return 1;
  }
  (*provider)->SetBehaviour(behaviour);
  nlohmann::json ready = {{"base_url", (*provider)->BaseURL()},
                          {"port", (*provider)->Port()},
                          {"authorization_endpoint", (*provider)->AuthURL()},
                          {"token_endpoint", (*provider)->TokenURL()},
                          {"userinfo_endpoint", (*provider)->UserInfoURL()},
                          {"client_id", options.client_id}};
  // std::endl flushes, so a parent reading the pipe sees the line as soon as the provider is
  // serving.
  std::cout << ready.dump() << std::endl;

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives; only then does the provider stop.
  sigwait(&signals, &sig);
  (*provider)->Stop();
  return 0;
}
