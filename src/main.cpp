// Entry point: wires the logger, configuration, client, controller and server,
// and turns the first SIGINT or SIGTERM into one orderly stop.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/client.h"
#include "common/context.h"
#include "common/descriptors.h"
#include "common/memory.h"
#include "common/service_notify.h"
#include "common/watchdog.h"
#include "config/config.h"
#include "controller/controller.h"
#include "controller/loop.h"
#include "controller/trial.h"
#include "logger/logger.h"
#include "server/server.h"

namespace {

// Kept for the life of the process; read-only after initialisation.
agent::Config g_config;

constexpr std::string_view kUsage =
    "usage: node-agent [--version | --help]\n"
    "\n"
    "The management agent of this machine: heartbeats to the control plane, applies\n"
    "the SSH keys and firewall rules it prescribes, and serves the agent API.\n"
    "Settings come from the environment only; all five are required:\n"
    "  API_SERVER_URL    base URL of the control plane\n"
    "  SIGNATURE_KEY     the agent's RSA private key (PKCS#1 PEM)\n"
    "  VERIFICATION_KEY  the control plane's RSA public key (PKCS#1 PEM)\n"
    "  PORT              TCP port of the agent API\n"
    "  NODE_NAME         this machine's name at the control plane\n"
    "DEBUG=true adds debug log lines. SIGINT or SIGTERM stops the agent in order.\n"
    "Exit status: 0 after an orderly stop or a self-update, 1 for unusable settings.\n"
    "See node-agent(8).\n";

// --version and --help answer at once, before the settings are read or
// anything starts. Any other argument is ignored: the agent takes none.
std::optional<int> AnswerInfoOption(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view arg = argv[1];
  if (arg == "--version") {
    std::cout << "node-agent " << agent::kVersion << '\n';
  } else if (arg == "--help") {
    std::cout << kUsage;
  } else {
    return std::nullopt;
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = AnswerInfoOption(argc, argv)) return *status;
  agent::TuneAllocator();
  // A log line that cannot be written is dropped: a reader of standard output
  // that went away (a restarted log collector) must not end the agent. Every
  // child starts with default dispositions again (common/process.h).
  ::signal(SIGPIPE, SIG_IGN);
  // One descriptor per client connection: the soft limit a service manager
  // gives daemons would stall accepting at about a thousand.
  agent::RaiseOpenFileLimit();
  // Before any thread starts: this removes the variables that name them.
  agent::InheritedDescriptors inherited;
  std::vector<agent::PassedDescriptor> passed = agent::TakePassedDescriptors(&inherited);
  agent::log::Init();
  if (inherited.closed > 0)
    agent::log::Warn("inherited descriptors closed", "count", inherited.closed, "err",
                     inherited.reason);
  {
    auto cfg = agent::NewConfig();
    if (!cfg) {
      agent::log::Error(cfg.error().message());
      return 1;
    }
    g_config = std::move(cfg.value());
  }
  g_config.Debug();
  // Still before any thread starts: this removes the variables that ask for it.
  agent::Watchdog watchdog(agent::Watchdog::TakeInterval());

  agent::log::Debug("starting agent");
  agent::log::Info("agent running", "version", agent::kVersion);
  auto root = agent::Context::Make();

  // From here SIGINT and SIGTERM are consumed by the watcher: blocked in this
  // thread before any other exists, so every later thread inherits the mask.
  // Only the first one is read; later ones stay pending and change nothing.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, root] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    agent::log::Info("shutdown signal received");
    if (agent::Status st = agent::NotifyServiceManager("STOPPING=1"); !st) {
      agent::log::Warn("service manager notify failed", "err", st.error());
    }
    root->cancel();
  }).detach();

  // A self-update on trial tells systemd it is ready only once it has
  // committed; an executable whose path cannot be told is on no trial.
  std::shared_ptr<agent::Trial> trial;
  if (auto exe = agent::ExecutablePath()) {
    trial = agent::Trial::Load(exe.value(), agent::kVersion);
  } else {
    agent::log::Warn("update trial unknown", "err", exe.error());
  }

  auto client = agent::APIClient::New(g_config);
  agent::Controller::Options opts;
  opts.trial = trial;
  auto controller = agent::Controller::New(g_config, std::move(client), std::move(opts));
  auto server = agent::Server::New(g_config, *controller, {controller.get()});
  server->RegisterHandlers();
  if (trial) server->OnListening([trial] { trial->ApiListening(); });
  // Terminal sessions an earlier agent kept are back before the API listens.
  server->AdoptTerminals(std::move(passed));

  controller->ReportTo(watchdog);
  server->ReportTo(watchdog);

  watchdog.Start(
      root,
      [](const std::optional<std::string>& overdue) {
        if (overdue)
          agent::log::Warn("watchdog notices withheld", "part", *overdue);
        else
          agent::log::Info("watchdog notices resumed");
      },
      [](const std::string& err) {
        agent::log::Warn("service manager notify failed", "err", err);
      });

  std::latch services(2);
  std::thread([&] {
    controller->Run(root);
    services.count_down();
  }).detach();
  std::thread([&] {
    server->Start(root);
    services.count_down();
  }).detach();
  services.wait();

  root->cancel();
  watchdog.Stop();
  // The server stops its I/O threads before its state goes.
  server.reset();
  // A triggered pass still running ends with the process: the controller's
  // destructor would wait for it, and static destructors must not run under it.
  std::_Exit(0);
}
