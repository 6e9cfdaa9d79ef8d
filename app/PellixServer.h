// CPellixServer: the application object, whose InitInstance is the whole life of the server.
//
// InitInstance prepares the process in a fixed order (command line, settings, network bindings
// left by an earlier run, version lines, the "Script" directory and the daily trace file, the
// engine's start: EngineControl::Start, the same start the tests use, then full or restricted
// mode), runs the status dialog modally (headless: until SIGINT, SIGTERM, SIGHUP or a client's
// request to end), and then shuts the server down: the settings are written back, the engine is
// stopped through EngineControl::Shutdown (every flow's captures closed, every thread it started
// stopped and joined before what they use is freed, the value-file buffers freed) and the host's
// network bindings are given back.
// InitInstance always returns false; ExitInstance then gives the process's exit status.
//
// Thread safety: InitInstance, ExitInstance and InitServeur run on the application's thread.
// m_bClosing is atomic: set by the service's close request (any thread), the window's close
// (StatusDialogModel::AnswerClose, the UI thread) and a close signal.
// The other members are the application thread's own.
#pragma once

#include <atomic>
#include <string>

#include "app/CommandLine.h"
#include "engine/EngineControl.h"

// The product version compiled into the program.
inline constexpr const char* kProductVersion = "7.0.0";
// The line InitServeur writes into the daily trace file.
inline constexpr const char* kStartBanner =
    "* * * * * * * *    Start of Pellix (Server)     * * * * * * * *";

// The "Script" directory under the working directory, ending with "/", and the daily trace file
// in it. Written by InitServeur; read by the application's thread.
extern std::string szScriptDir;
extern std::string szDailyTraceFileName;

class CPellixServer : public CommandLineOptions {
  public:
    CPellixServer() = default;
    CPellixServer(const CPellixServer&) = delete;
    CPellixServer& operator=(const CPellixServer&) = delete;

    // The arguments InitInstance parses (argv[0] is the program).
    void SetCommandLine(int argc, const char* const* argv) {
        argc_ = argc;
        argv_ = argv;
    }
    // The whole life of the server; always false.
    bool InitInstance();
    // Releases what start-up made and gives the exit status: 0 after a full run and shutdown, 1
    // when start-up ended early.
    int ExitInstance();
    // Makes the "Script" directory and writes the start line to the daily trace file, then starts
    // the engine (EngineControl::Start: the bridge over the driver and its adapter list, the
    // generators' events and threads, the bridge's events), keeping what the start learned for
    // InitInstance. 0 only when the working directory cannot be read.
    int InitServeur();

    // The status dialog may end: set by the close signal and by the service's close request.
    std::atomic<bool> m_bClosing{false};

  private:
    // The shutdown that follows the modal run.
    void Shutdown();

    int argc_ = 0;
    const char* const* argv_ = nullptr;
    bool completed_ = false;  // the modal run and the shutdown were reached
    EngineStart engine_;      // what InitServeur's engine start learned
};

// The one application object.
extern CPellixServer theApp;

// The service's close request ("ns-DisconnectFromServer" with bStartBoth): sets theApp's
// m_bClosing and ends the modal run when it runs (or, when it has not started yet, as soon as it
// starts). Any thread.
void OnServiceCloseRequested();

// The program: blocks SIGINT, SIGTERM and SIGHUP before any thread starts, runs theApp's
// InitInstance and ExitInstance, and returns the exit status.
int PellixServerMain(int argc, char** argv);
