// The application's duties around its client program and other copies of the server: refusing a
// second server (IsAlreadyRunning), starting the client the command line asked for
// (LaunchClient), ending that client when a client asks the server to close (KillClients), and
// the polling watchdog that unregisters a client silent for longer than "ExchangeTimeout"
// (Pollingthread, CheckClientPolling, ClientDisconnected).
//
// Single instance: one server per settings file and per run directory. Exclusive flocks on the
// lock file beside the settings file (its path followed by ".lock", the settings file's symbolic
// links followed) and on "PellixServer.lock" in the run directory ($PELLIX_RUN_DIR, else
// /run/pellix): a second server with the same settings file finds the first whatever its run
// directory. The kernel drops the locks when the process ends, however it ends, and the
// descriptors are not inherited by programs the server starts. (One server per bridged interface
// is the driver's claim, host/InterfaceClaim.h.)
//
// Thread safety: IsAlreadyRunning, LaunchClient, KillClients, StartPollingThread and
// StopPollingThread run on the application's thread. The watchdog thread runs CheckClientPolling
// and ClientDisconnected; the removal itself is atomic with respect to the registration
// operations of the connection threads (UnregisterSilentClient). The launched client's pid and
// pidfd are the application thread's own; a detached reaper thread started with the client, with
// a pidfd of its own, collects it when it ends.
#pragma once

#include <cstdint>
#include <string>

struct CommandLineOptions;

// The polling period of the watchdog, in milliseconds.
inline constexpr int kPollingPeriodMs = 11000;

// The run directory: $PELLIX_RUN_DIR when set and not empty, else /run/pellix.
std::string RunDirectory();
// The lock file of the settings file `settingsPath`: its real path (or its folder's real path and
// its name, when it does not exist yet) followed by ".lock".
std::string SettingsLockPath(const std::string& settingsPath);
// Takes the single-instance locks (made once, kept for the life of the process); true when
// another server holds one, and *why (when given) then says which. A lock file that cannot be
// made or opened is traced and counts as no other server.
bool IsAlreadyRunning(std::string* why = nullptr);

// Starts the client program when `options` ask for it (option L or S and a client path): the
// path resolved once against the working directory, run without a shell in its own folder with
// "/Run" and, with option S, "/S". As root, a program that others could replace is not started.
// Every outcome is traced; the server runs on without a client on failure.
void LaunchClient(const CommandLineOptions& options);
// Ends the client that LaunchClient started, through its pidfd, and reaps it (unless it ended
// and was reaped before). No other process is touched.
void KillClients();
// The pid of the client LaunchClient started, or -1.
int LaunchedClientPid();

// One watchdog check: unregisters a client whose last exchange is more than `timeoutMs` old.
void CheckClientPolling(uint32_t timeoutMs);
// What follows the removal of a client (`removed`): the disconnection line, the client field,
// the flows stopped. True when a client was removed.
bool ClientDisconnected(bool removed);
// Starts the watchdog thread: a check at once, then every kPollingPeriodMs while the status
// dialog runs (pModalDialog set), with the time-out read from nExchangeTimeout at each check.
// False when the thread cannot start.
bool StartPollingThread();
// Wakes the watchdog thread and joins it. Harmless when it is not running.
void StopPollingThread();
