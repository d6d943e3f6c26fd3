// sutura_test_server DIR [--port N] [--delay-ms N] [--port-file FILE]
//
// Serves the files under DIR on http://127.0.0.1:PORT/ with the test server,
// for scripts (the benchmark, the sample run). PORT is an ephemeral port
// unless --port is given; it is printed on standard output as one line and,
// with --port-file, written to FILE (whole, by a rename) once the server
// listens. --delay-ms waits that long before every answer. The server runs
// until it gets SIGTERM, SIGINT or SIGHUP, then stops cleanly with status 0.
// Standard input is not read, so it can run in the background of a script.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/tools/HttpTestServer.h"

namespace {

int Usage()
{
    std::cerr << "usage: sutura_test_server DIR [--port N] [--delay-ms N] [--port-file FILE]\n";
    return 2;
}

bool ParseNumber(const char* text, long max, long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= 0 && value <= max;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir;
    std::string port_file;
    long port = 0;
    long delay_ms = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--port" && has_value) {
            if (!ParseNumber(argv[++i], 65535, port)) return Usage();
        } else if (arg == "--delay-ms" && has_value) {
            if (!ParseNumber(argv[++i], 3600 * 1000, delay_ms)) return Usage();
        } else if (arg == "--port-file" && has_value) {
            port_file = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            Usage();
            return 0;
        } else if (!arg.empty() && arg[0] != '-' && dir.empty()) {
            dir = arg;
        } else {
            return Usage();
        }
    }
    if (dir.empty()) return Usage();

    // The signals are taken by sigwait below; the server's threads inherit
    // the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    testtools::HttpTestServer server;
    if (!server.AddDirectory("/", dir)) {
        std::cerr << "sutura_test_server: not a folder: " << dir << "\n";
        return 1;
    }
    server.SetRequestDelay(static_cast<int>(delay_ms));
    if (!server.Start(static_cast<uint16_t>(port))) {
        std::cerr << "sutura_test_server: cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    if (!port_file.empty()) {
        const std::string partial = port_file + ".partial";
        {
            std::ofstream out(partial, std::ios::trunc);
            out << server.Port() << "\n";
            if (!out.flush()) {
                std::cerr << "sutura_test_server: cannot write " << partial << "\n";
                return 1;
            }
        }
        std::error_code error;
        std::filesystem::rename(partial, port_file, error);
        if (error) {
            std::cerr << "sutura_test_server: cannot write " << port_file << ": " << error.message() << "\n";
            return 1;
        }
    }
    std::cout << server.Port() << std::endl;

    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    server.Stop();
    return 0;
}
