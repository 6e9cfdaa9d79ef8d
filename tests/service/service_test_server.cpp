// Runs the remote-control service alone on 127.0.0.1 for the client-library tests: prints
// "port N" once it listens, serves until its standard input closes, then stops.
//   service_test_server [--restricted]
#include <cstdio>
#include <cstring>

#include "engine/EngineControl.h"
#include "service/HTTPServer.h"
#include "service/Registration.h"

int main(int argc, char** argv) {
    theEngineControl.MarkDriverInitialized(
        !(argc > 1 && std::strcmp(argv[1], "--restricted") == 0));
    ServiceSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    if (!StartHTTPServer(settings)) return 1;
    std::printf("port %d\n", HTTPServerPort());
    std::fflush(stdout);
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), stdin) != nullptr) {
    }
    StopHTTPServer();
    return 0;
}
