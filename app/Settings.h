// The server's settings: what it reads from the settings file at start-up and writes back at
// shutdown, and the record of the network bindings it took from the host ("NICbinding").
//
// The settings live in the section kServerSettingsKey of the settings file (host/SettingsFile.h).
// Every value is a line "Name=value"; names are compared without regard to case:
//
//   name             held in                          default  range / length     written back
//   PortNumber       nPortNumber                      8080     1 .. 65535         yes
//   ExchangeTimeout  nExchangeTimeout (ms)            40000    1000 .. 3600000    no
//   IHMRefresh       sConfiguration.nRefreshIHM (s)   1        1 .. 3600          yes
//   Sampling         sConfiguration.nEchantillon (s)  2        0 .. 60            yes
//   InterfaceA       sConfiguration.DriverNameA       ""       127 characters     when nDriverA >=
//   0 InterfaceB       sConfiguration.DriverNameB       ""       127 characters     when nDriverB
//   >= 0 TraceLevel       nTraceLevel (mask)               1        any 32-bit value   no
//   TraceFileName    szTraceFileName                  ""       259 characters     no
//   CheckNewVersion  bCheckNewVersion                 1        non-zero is 1      yes, as 0 or 1
//   ApplicationName  szApplicationName                ""       259 characters     yes
//   RelayRealTime    bRelayRealTime                   1        non-zero is 1      no
//   NICbinding       fGetRegistryNICBinding / fSetRegistryNICBinding
//
// Numbers are decimal text (TraceLevel also takes 0x-prefixed hexadecimal). A value that is empty
// is skipped; one that is not a number, out of its range or longer than its field leaves one
// trace line and keeps its default.
//
// Thread safety: ReadRegistrySettings and WriteRegistrySettings run on the application's thread,
// once each: the read before any other thread exists, the write after the status dialog has
// ended. nPortNumber, nExchangeTimeout and bCheckNewVersion are atomics that other threads (the
// listener, the watchdog) may read at any time. szApplicationName and szTraceFileName are touched
// by the application's thread only. The "NICbinding" accessors may be called from any thread:
// they go through SettingsFile::Update, which serialises every writer of the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Defaults and bounds.
constexpr int32_t kDefaultPortNumber = 8080;
constexpr uint32_t kDefaultExchangeTimeout = 40000;
constexpr uint32_t kDefaultTraceLevel = 1;
constexpr int kSettingsTextSize = 260;  // ApplicationName, TraceFileName: 259 characters

// TCP port of the service listener. Written by ReadRegistrySettings; read by the listener start
// and WriteRegistrySettings.
extern std::atomic<int32_t> nPortNumber;
// Silence, in milliseconds, after which the watchdog removes the client. Written by
// ReadRegistrySettings; read by the watchdog.
extern std::atomic<uint32_t> nExchangeTimeout;
// Kept and written back; nothing else uses it.
extern std::atomic<bool> bCheckNewVersion;
// Whether the relay's threads run at a real-time priority from their start (and take one while
// behind); handed to the engine (EngineControl::SetRelayRealTime) by SetDefaultSettings and
// ReadRegistrySettings.
extern std::atomic<bool> bRelayRealTime;
// Application's thread only.
extern char szApplicationName[kSettingsTextSize];
extern char szTraceFileName[kSettingsTextSize];

// Puts the process-wide values above and the trace mask back to their defaults (start-up and
// tests). The values held in the running configuration take theirs from SetStartupContext.
void SetDefaultSettings();

// Reads the settings file into the values above, the trace mask and the running configuration
// (through EngineControl::UpdateSettings), opens the trace file that "TraceFileName" names and
// traces "Trace Level set to x%x Port %d". Creates the section (and the file) when missing. Returns
// 0, after a trace line, when the file exists but cannot be read; else 1.
int ReadRegistrySettings();
// Writes back "ApplicationName", "PortNumber", "InterfaceA" and "InterfaceB" (each when its side
// has an adapter), "IHMRefresh", "Sampling" and "CheckNewVersion", keeping every other value of
// the file. Returns 0 when the file cannot be written: the old file stays whole and the failure
// is reported on stderr and in the trace. Else 1.
int WriteRegistrySettings();
// Reads "NICbinding" into *text (emptied first). Returns 1 when the value is there (also when
// empty), else 0 with a trace line when the file or its section cannot be read.
int fGetRegistryNICBinding(std::string* text);
// Writes "NICbinding". Returns 1 when written, else 0 with a trace line.
int fSetRegistryNICBinding(std::string text);
