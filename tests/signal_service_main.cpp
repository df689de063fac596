// The test signalling service as a program, for trying the host, a browser viewer and file
// agents by hand:
//   test-signal-service --port 8443 [--host 127.0.0.1] [--web DIR]
// Hosts get the auto-host script, file agents the agents' script ("join" -> "hello", peers
// announced to each other, "signal" relayed by uid); browsers connect to /viewer (see
// support/signal_service.h). With --web, plain HTTP GETs on the same port serve DIR (GET / is
// DIR/index.html). Every frame in and out is printed, passwords and tokens masked. Ends on
// Ctrl+C or SIGTERM.
#include <csignal>
#include <iostream>

#include <CLI/CLI.hpp>

#include "support/signal_service.h"

int main(int argc, char** argv) {
    testsupport::SignalService::Options o;
    o.port = 8443;
    o.echo = true;
    CLI::App app{"Test signalling service"};
    app.add_option("--port", o.port, "TCP port (0: any free one)");
    app.add_option("--host", o.host, "address to listen on");
    app.add_option("--web", o.web_dir, "folder served over plain HTTP")->check(CLI::ExistingDirectory);
    CLI11_PARSE(app, argc, argv);

    // Block the stop signals before the service thread starts, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        testsupport::SignalService svc(o);
        svc.use_auto_host();
        svc.use_agents();
        std::cout << "listening on " << svc.url("/") << " (hosts and agents; viewers: " << svc.url("/viewer") << ")";
        if (!o.web_dir.empty()) std::cout << ", pages on http://" << o.host << ":" << svc.port() << "/";
        std::cout << std::endl;
        int sig = 0;
        sigwait(&stop, &sig);
        std::cout << "stopping" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}
