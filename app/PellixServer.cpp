#include "app/PellixServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "app/ClientWatch.h"
#include "app/DialogServiceEvents.h"
#include "app/HeadlessDialog.h"
#include "app/LogList.h"
#include "app/ServerLog.h"
#include "app/Settings.h"
#include "app/StatusDialogModel.h"
#include "app/StatusWindow.h"
#include "engine/EngineControl.h"
#include "engine/EngineEvents.h"
#include "engine/GlobalContext.h"
#include "host/Clock.h"
#include "host/Event.h"
#include "host/OsVersion.h"
#include "platform/NICBindingHelper.h"
#include "platform/Trace.h"
#include "service/HTTPServer.h"
#include "service/Registration.h"

CPellixServer theApp;
std::string szScriptDir;
std::string szDailyTraceFileName;

namespace {

constexpr const char* kCaption = "Pellix Server";
// Characters of the working directory InitServeur accepts.
constexpr size_t kMaxWorkingDirectory = 260;

// Writes the start line into the daily trace file: appended to the day's file, or a new file.
void WriteDailyTraceLine() {
    const char* path = szDailyTraceFileName.c_str();
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    }
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        LogLine(
            "InitServeur - Pellix Server was unable to create the trace file %s (error code %d)",
            path, errno);
        return;
    }
    const host::LocalTime now = host::LocalTimeNow();
    char line[160];
    int length = std::snprintf(line, sizeof line, "%02dh%02dmn%02ds %s\r\n", now.hour, now.minute,
                               now.second, kStartBanner);
    if (write(fd, line, static_cast<size_t>(length)) != length) {
        WriteTrace(TRACE_GENERAL, "InitServeur - the start line of %s was not written (error %d)",
                   path, errno);
    }
    close(fd);
}

// The restricted-mode question.
std::string RestrictedModeQuestion() {
    return std::string("The Pellix Server can't dialog with the Driver '") + "Pellix" +
           "'.\nPlease check the Driver's installation as described in the Pellix User Guide.\n" +
           "Please mail this message to your Pellix support for assistance.\n" +
           "\nFor the moment, you can only use Pellix in 'restricted mode'.\n" +
           "The restricted mode allows you to configure, create or modify filters and\n" +
           "laws using Pellix Client but you will not be able to run any IP Flow.\n" +
           "Select 'Yes' to continue in the restricted mode or 'No' to stop the software.\n" +
           "\nWould you like to continue in the restricted mode?\n";
}

}  // namespace

void OnServiceCloseRequested() {
    theApp.m_bClosing = true;
    if (CHeadlessDialog* dialog = pModalDialog.load()) dialog->EndDialog();
}

int CPellixServer::InitServeur() {
    // 1-2. The "Script" directory under the working directory.
    char directory[kMaxWorkingDirectory + 1];
    if (getcwd(directory, sizeof directory) == nullptr) {
        WriteOperatorTrace(TRACE_GENERAL,
                           "InitServeur - the working directory cannot be read (error %d)", errno);
        return 0;
    }
    szScriptDir = directory;
    if (szScriptDir.empty() || szScriptDir.back() != '/') szScriptDir += '/';
    szScriptDir += "Script/";
    struct stat existing {};
    if (mkdir(szScriptDir.c_str(), 0755) == 0) {
        LogLine("InitServeur - Pellix Server creates the directory %s", szScriptDir.c_str());
    } else if (errno == EEXIST && stat(szScriptDir.c_str(), &existing) == 0 &&
               S_ISDIR(existing.st_mode)) {
        // The directory of an earlier start: used as it is, nothing to report.
    } else {
        LogLine("InitServeur - Pellix Server was unable to create the directory %s (error code %d)",
                szScriptDir.c_str(), errno);
    }
    // 3. The service counters start from zero.
    theEngineControl.ResetModel();
    dwLastExchangeTime = 0;
    // 4-6. The day's trace file gets one start line.
    const host::LocalTime today = host::LocalTimeNow();
    char name[32];
    std::snprintf(name, sizeof name, "Trace%04d%02d%02d.txt", today.year, today.month, today.day);
    szDailyTraceFileName = szScriptDir + name;
    WriteDailyTraceLine();
    // 7. The engine's start: the adapter list, from the bridge built over the driver now (a
    // missing driver is told to the user; start-up goes on), the generators' events and threads
    // and the bridge's events. InitInstance decides on what it learned.
    engine_ = theEngineControl.Start();
    return 1;
}

bool CPellixServer::InitInstance() {
    m_bClosing = false;
    WriteOperatorTrace(TRACE_GENERAL, "Starting Pellix Server");
    // The operator's log lines go to the status window's log list (and the trace); timed lines
    // only while the dialog runs.
    RegisterLogListSink();
    // What the service reports reaches the status dialog while it runs.
    RegisterDialogServiceEvents();

    CLocalCmdLine(this).ParseCommandLine(argc_, argv_);

    // A second server ends here, before it reads or writes any setting or touches any interface.
    std::string other;
    if (IsAlreadyRunning(&other)) {
        WriteOperatorTrace(TRACE_GENERAL,
                           "This server ends without touching any interface or "
                           "setting: %s",
                           other.c_str());
        ServerMessageBox(kCaption, "An other instance of Pellix Server is already running!");
        return false;
    }

    // The running configuration and the settings.
    theEngineControl.ResetConfiguration();
    SetDefaultSettings();
    ReadRegistrySettings();
    // The network bindings an earlier run took from the host and did not give back (it ended
    // abnormally) are given back before the record is emptied; the operator is told what.
    {
        std::string left;
        fGetRegistryNICBinding(&left);
        const int failed = RestoreRecordedNicBindings();
        for (const NicBindingEntry& entry : ParseNicBindingList(left)) {
            WriteOperatorTrace(TRACE_GENERAL,
                               "An earlier run ended without giving back interface %s: its "
                               "transports [%s] %s",
                               entry.adapterBindName.c_str(), entry.transportList.c_str(),
                               failed == 0 ? "are given back" : "may not all be given back");
        }
    }
    WriteTrace(TRACE_GENERAL, "*** PX v7.0 sLawParameters = %d bytes",
               static_cast<int>(sizeof(sLawParameters)));

    host::OsVersionInfo os;
    if (!host::GetOsVersionInfo(&os)) {
        LogLine("(app) Can't get the current OS (OS err %d)", errno);
        return false;
    }
    {
        // The system the server runs on: Linux and its kernel's release.
        char line[128];
        std::snprintf(line, sizeof line, "(app) System: Linux %.64s", os.release.c_str());
        AddLogLine(line);
        WriteTrace(TRACE_GENERAL, "%s", line);
    }
    LogLine("ProductVersion %s", kProductVersion);
    WriteTrace(TRACE_GENERAL, "ProductVersion %s", kProductVersion);

    std::srand(static_cast<unsigned>(std::time(nullptr)));
    theEngineControl.MarkDriverInitialized(false);

    if (InitServeur() == 0) return false;
    LogLine("Current PXSr path is '%s'", szScriptDir.c_str());
    // The engine's event delivery runs since its start: the log lines queued so far are written
    // before the start-up's own trace lines that follow.
    FlushEngineEvents();

    std::memset(szApplicationName, 0, sizeof szApplicationName);
    // An event of the generators that could not be made ended the engine's start (its log line
    // names it).
    if (!engine_.eventsMade) return false;
    if (!engine_.generatorsRunning) {
        WriteOperatorTrace(TRACE_GENERAL,
                           "The law-table generator threads could not all be started");
    }

    // Full mode was marked by the start; without the driver's device or the bridge's events it is
    // the restricted mode.
    if (engine_.restricted &&
        !ServerQuestionBox(kCaption, RestrictedModeQuestion().c_str(), true)) {
        WriteOperatorTrace(TRACE_GENERAL, "DriverInit failed: stopping");
        return false;
    }
    WriteTrace(TRACE_INFO, "DriverInit OK");

    CHeadlessDialog dialog;
    pModalDialog = &dialog;
    TheLogListSink().SetDialogRunning(true);
    // The dialog's model: what the service reports reaches it, and the CPU meter it owns
    // exists, while it runs.
    TheDialogServiceEvents().SetDialogRunning(true);

    // The remote-control service: a port that cannot be bound is reported and the server runs
    // on without it.
    ServiceSettings service;
    service.port = nPortNumber.load();
    if (StartHTTPServer(service)) {
        WriteOperatorTrace(TRACE_GENERAL,
                           "The service listens on TCP port %d of every address of this host "
                           "(SOAP over HTTP, no authentication; one client at a time)",
                           service.port);
    } else {
        WriteOperatorTrace(TRACE_GENERAL, "HTTPServer thread failed");
    }
    if (!StartPollingThread()) {
        WriteOperatorTrace(TRACE_GENERAL, "Pollingthread failed");
        StopHTTPServer();
        TheDialogServiceEvents().SetDialogRunning(false);
        pModalDialog = nullptr;
        return false;
    }

    // The monotonic clock serves as the fine timer: there is no resolution to set.
    WriteTrace(TRACE_GENERAL, "Timer resolution: nothing to set on this platform");
    bUseTimeGetTime = true;

    WriteTrace(TRACE_INFO, "Starting User Interface");
    // The dialog's start: the previous context, the counters and the client (not in restricted
    // mode), the refresh timer, the first texts. The window runs it once it is built.
    auto initDialog = [this] {
        theStatusModel.OnInitDialog(theEngineControl.IsDriverInitialized(),
                                    [this] { LaunchClient(*this); });
    };
    int signal = 0;
    bool clientAskedToClose = false;
    if (HasDisplay() && OpenStatusDisplay()) {
        // The close signals and the client's request to end still end the headless wait, which
        // then asks the window to end: a signal is a stop (the window ends without asking, its
        // open boxes closed), the client's request is the window's close. The wait starts again
        // after each request, so that a request the window refused ("No" to the close question)
        // leaves the next one heard.
        std::atomic<bool> windowClosed{false};
        std::atomic<bool> clientRequest{false};
        std::thread closeWaiter([&] {
            for (;;) {
                const int received = dialog.DoModal();
                if (windowClosed.load()) return;
                dialog.Rearm();
                // A window that closed meanwhile ended the wait with EndDialog after it set
                // windowClosed: seen here, or the next DoModal returns at once.
                if (windowClosed.load()) return;
                if (received != 0) {
                    signal = received;
                    theStatusModel.OnExitServer();
                } else if (!theStatusModel.ExitRequested()) {
                    clientRequest = true;
                    theStatusModel.RequestClose();
                }
            }
        });
        RunStatusWindow(theStatusModel, initDialog);
        windowClosed = true;
        dialog.EndDialog();
        closeWaiter.join();
        // Ended by a client's close request: the client this server started ends with it.
        clientAskedToClose = signal == 0 && clientRequest.load() && m_bClosing.load();
    } else {
        WriteOperatorTrace(TRACE_GENERAL,
                           "%s: the server runs without a window until SIGINT, SIGTERM or SIGHUP",
                           HasDisplay() ? "No status window" : "No display");
        initDialog();
        // The one-second timer of the window runs all the same.
        signal = dialog.DoModal([] { theStatusModel.TimerTick(); });
        theStatusModel.StopRefreshTimer();
        clientAskedToClose = signal == 0 && m_bClosing.load();
    }
    if (signal != 0) m_bClosing = true;

    // No request operation and no watchdog check may reach the engine while it stops. The
    // connection threads are waited for only after the settings are written and the interfaces
    // given back: a thread still reading cannot delay those.
    BeginHTTPServerStop();
    StopPollingThread();
    if (clientAskedToClose) KillClients();
    // Nothing reaches the dialog once it is gone.
    TheDialogServiceEvents().SetDialogRunning(false);
    pModalDialog = nullptr;
    TheLogListSink().SetDialogRunning(false);
    Shutdown();
    EndHTTPServerStop();
    completed_ = true;
    return false;
}

void CPellixServer::Shutdown() {
    if (bUseTimeGetTime.load()) {
        WriteTrace(TRACE_GENERAL, "Timer resolution: nothing to restore on this platform");
    }
    WriteRegistrySettings();
    WriteTrace(TRACE_INFO, "Stopping the bridge");
    // Stops every flow (its capture files closed whole), inactivates the sides (their threads
    // joined and their adapters given back), joins the generators and the trace writer, closes
    // the bridge and frees the law value files.
    theEngineControl.Shutdown();
    RestoreRecordedNicBindings();
    WriteOperatorTrace(TRACE_GENERAL, "Stopping PellixServer");
}

int CPellixServer::ExitInstance() {
    // The value-file locks live as long as their buffers (the process): nothing to release.
    // A start-up that ended before the bridge was closed closes it here, so that its threads
    // are joined before the process ends.
    if (!completed_) theEngineControl.Shutdown();
    CloseTraceFile();
    return completed_ ? 0 : 1;
}

int PellixServerMain(int argc, char** argv) {
    // "-h", "--help" and "--version" answer and end before anything of the server runs.
    if (InformationRequest(argc, argv, kProductVersion, stdout)) {
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // An option the server does not know ends it before anything runs, as a mistyped option of a
    // command does: a root server started by mistake would take port 8080 and the settings.
    if (const char* unknown = FirstUnknownOption(argc, argv)) {
        std::fprintf(stderr, "PellixServer: unknown option '%s' (PellixServer --help lists them)\n",
                     unknown);
        return 2;
    }
    // A write to a pipe or socket whose reader has gone (stderr, a client's connection) must fail,
    // not end the server.
    IgnoreBrokenPipes();
    // Blocked before any thread starts, so that every thread inherits the mask and only the
    // modal run receives the close signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    theApp.SetCommandLine(argc, argv);
    theApp.InitInstance();
    return theApp.ExitInstance();
}
