// fake-platform: the test stand-in for the LazyCat system API as a process,
// for black-box tests of the service. See --help.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/lzcapi/support.hpp"
#include "tools/fake-platform/fake_platform.hpp"

namespace {

using velkor::fakeplatform::Data;
using velkor::fakeplatform::FakePlatform;
using velkor::fakeplatform::Fault;
using velkor::fakeplatform::ServerOptions;
using velkor::fakeplatform::Switches;

// Printed for --help and appended to the unknown-flag error.
constexpr std::string_view kUsage = R"(usage: fake-platform [flags]
  --port N              listen on 127.0.0.1:N without TLS (0 = a free port)
  --unix PATH           listen on the Unix socket PATH with mutual TLS; needs:
  --server-cert FILE    the server's certificate (PEM)
  --server-key FILE     the server's key (PEM)
  --client-ca FILE      the authority client certificates must chain to
  --data FILE           applications and users (JSON)
  --record FILE         append every call to FILE as a JSON line
  --control FILE        re-read FILE on every call: faults, delays, apps, users
  --fail METHOD=CODE[:MESSAGE]   answer METHOD with a gRPC error (repeatable)
  --delay-ms N          wait N ms before every reply
  --method-delay METHOD=MS       wait MS ms before replies of METHOD (repeatable)
  --never-answer        record every call, then never answer it (the caller
                        gives up); the control file's "never_answer" likewise
Prints one JSON line {"port":N,"tcp":"127.0.0.1:N","unix":"unix://PATH"} when
ready, then serves until SIGINT or SIGTERM.
)";

// Exits with status 2, so a bad flag, unreadable data or a failed start differs from the 0 of
// --help or a normal stop.
[[noreturn]] void Die(const std::string& message) {
  std::cerr << "fake-platform: " << message << '\n';
  std::exit(2);
}

// "METHOD=REST" split at the first '='.
std::pair<std::string, std::string> SplitAssignment(const std::string& flag,
                                                    const std::string& text) {
  auto eq = text.find('=');
  // eq == 0 rejects an empty method name; only the first '=' splits, so
  // "Pause=FailedPrecondition:not now" gives {"Pause", "FailedPrecondition:not now"}.
  if (eq == std::string::npos || eq == 0) Die(flag + " expects METHOD=...: " + text);
  return {text.substr(0, eq), text.substr(eq + 1)};
}

int ParseInt(const std::string& flag, const std::string& text) {
  try {
    std::size_t used = 0;
    // The whole text must be consumed: "12ms" parses 12 with used == 2, not 4, so it dies;
    // non-numeric or out-of-range text throws and falls through to Die, while "-5" is accepted.
    int value = std::stoi(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  Die(flag + " expects a number: " + text);
}

// What the command line asks for.
struct Flags {
  ServerOptions options;
  Switches switches;
  // Only the path is kept here; main loads the file after parsing, and an empty path means no
  // data.
  std::string data_file;
};

// "--fail METHOD=CODE[:MESSAGE]" as the fault it installs for METHOD.
void AddFault(const std::string& flag, const std::string& value, Switches& switches) {
  auto [method, rest] = SplitAssignment(flag, value);
  Fault fault;
  // Without a colon, substr(0, npos) takes all of `rest` as the code and the message keeps its
  // default; only the first colon splits, so the message may contain colons.
  auto colon = rest.find(':');
  auto code = velkor::lzcapi::ParseCode(rest.substr(0, colon));
  if (!code) Die("unknown gRPC code in " + value);
  fault.code = *code;
  if (colon != std::string::npos) fault.message = rest.substr(colon + 1);
  // A later --fail for the same method replaces the earlier fault.
  switches.faults[method] = fault;
}

// Applies one flag and its value; dies on an unknown flag.
void ApplyFlag(const std::string& flag, const std::string& value, Flags& flags) {
  ServerOptions& options = flags.options;
  // A flag given twice keeps its last value, while --method-delay adds one entry per method.
  if (flag == "--port") {
    options.tcp_port = ParseInt(flag, value);
  } else if (flag == "--unix") {
    options.unix_socket = value;
  } else if (flag == "--server-cert") {
    options.server_cert_file = value;
  } else if (flag == "--server-key") {
    options.server_key_file = value;
  } else if (flag == "--client-ca") {
    options.client_ca_file = value;
  } else if (flag == "--data") {
    flags.data_file = value;
  } else if (flag == "--record") {
    options.record_file = value;
  } else if (flag == "--control") {
    options.control_file = value;
  } else if (flag == "--fail") {
    AddFault(flag, value, flags.switches);
  } else if (flag == "--delay-ms") {
    flags.switches.delay = std::chrono::milliseconds(ParseInt(flag, value));
  } else if (flag == "--method-delay") {
    auto [method, ms] = SplitAssignment(flag, value);
    flags.switches.method_delays[method] = std::chrono::milliseconds(ParseInt(flag, ms));
  } else {
    Die("unknown flag " + flag + "\n" + std::string(kUsage));
  }
}

// The flags in order; nullopt once "--help" is met (the usage is then printed).
std::optional<Flags> ParseFlags(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // --help stops parsing wherever it appears and makes main exit 0 before anything starts.
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return std::nullopt;
    }
    if (flag == "--never-answer") {
      flags.switches.never_answer = true;
      continue;
    }
    // Every other flag takes the next argument as its value, so "--port=5" is not understood and
    // dies as unknown or as missing its value.
    if (i + 1 >= argc) Die("missing value after " + flag);
    ApplyFlag(flag, argv[++i], flags);
  }
  return flags;
}

// Without --data the fake starts with no applications or users; a file that fails to load ends the
// process before any listener opens.
Data LoadDataFile(const std::string& data_file) {
  if (data_file.empty()) return {};
  auto loaded = velkor::fakeplatform::LoadData(data_file);
  if (!loaded) Die(loaded.error().Message());
  return std::move(*loaded);
}

// Blocks SIGINT and SIGTERM so that this thread takes them synchronously; called
// before gRPC starts its own threads, which inherit the mask.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The same set is returned so main can pass it to sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The one JSON line telling the test where the fake listens.
void PrintReady(const ServerOptions& options, const FakePlatform& fake) {
  nlohmann::json ready = nlohmann::json::object();
  if (options.tcp_port) {
    ready["port"] = fake.Port();
    ready["tcp"] = fake.TcpAddress();
  }
  if (!options.unix_socket.empty()) ready["unix"] = fake.UnixAddress();
  // std::endl flushes at once; stdout to a pipe is fully buffered, so without the flush the
  // waiting test would not see the line.
  std::cout << ready.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  // Order matters: flags and data are checked first, signals are blocked before Start creates
  // threads, and the ready line is printed only after Start succeeds.
  std::optional<Flags> flags = ParseFlags(argc, argv);
  if (!flags) return 0;
  Data data = LoadDataFile(flags->data_file);
  sigset_t signals = BlockStopSignals();

  auto fake = FakePlatform::Start(flags->options, std::move(data), std::move(flags->switches));
  if (!fake) Die(fake.error().Message());
  PrintReady(flags->options, **fake);

  int received = 0;
  // Blocks until SIGINT or SIGTERM arrives; either one leads to the same Shutdown and exit status
  // 0.
  sigwait(&signals, &received);
  (*fake)->Shutdown();
  return 0;
}
