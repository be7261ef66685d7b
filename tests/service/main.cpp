// lmr-test-service: the test sync service as a stand-alone program.
#include "tests/service/server/server.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <pthread.h>

namespace {

void usage() {
    std::cerr << "usage: lmr-test-service --state DIR [--port N] [--token T] [--ca-out FILE]\n"
                 "                        [--port-file FILE] [--request-log FILE]\n"
                 "Serves the test sync service on https://127.0.0.1:N (a free port when N is 0 or\n"
                 "missing), prints \"LISTENING <port>\" once ready, and stops on SIGINT or SIGTERM.\n";
}

}  // namespace

int main(int argc, char** argv) {
    LmrTest::ServiceOptions options;
    std::string portFile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the value after the current option and moves i past it, so the loop resumes at the
        // next option. With "--port 8080" at i = 1 it returns argv[2] and leaves i at 2. Without a
        // following argument it exits with 2, before any server exists.
        auto next = [&](const char* name) -> std::string {
            if (i + 1 >= argc) {
                std::cerr << name << " needs a value\n";
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--state")
            options.stateDir = next("--state");
        else if (a == "--port")
            options.port = static_cast<unsigned short>(std::stoul(next("--port")));
        else if (a == "--token")
            options.token = next("--token");
        else if (a == "--ca-out")
            options.caOut = next("--ca-out");
        else if (a == "--port-file")
            portFile = next("--port-file");
        else if (a == "--request-log")
            options.requestLogFile = next("--request-log");
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            std::cerr << "unknown argument " << a << "\n";
            usage();
            return 2;
        }
    }
    if (options.stateDir.empty()) {
        usage();
        return 2;
    }

    // Signals are taken by sigwait below, never by the serving threads.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so this must come before
    // server.start(). sigwait also needs the signals blocked, or their default action would end
    // the process without server.stop().
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a connection the client has closed then fails with an error instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        LmrTest::Server server(options);
        server.start();
        // Written only after start(), when the port is known, and renamed into place so that a
        // waiting reader finds either no file or a complete one.
        if (!portFile.empty()) {
            FILE* f = std::fopen((portFile + ".tmp").c_str(), "w");
            if (!f || std::fprintf(f, "%u\n", server.port()) < 0 || std::fclose(f) != 0 ||
                std::rename((portFile + ".tmp").c_str(), portFile.c_str()) != 0) {
                std::cerr << "cannot write " << portFile << "\n";
                return 1;
            }
        }
        // std::endl flushes, so a parent reading a pipe gets the line at once; the port file is
        // already in place by then.
        std::cout << "LISTENING " << server.port() << std::endl;
        std::cerr << "lmr-test-service: " << server.baseUrl() << "/data/api, CA " << server.caPemPath()
                  << ", token in " << options.stateDir << "/token" << std::endl;
        int sig = 0;
        sigwait(&signals, &sig);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "lmr-test-service: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
