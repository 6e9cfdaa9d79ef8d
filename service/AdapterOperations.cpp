// Adapter operations: the driver's state, the adapter list, the alarm counters, and the choice,
// activation and inactivation of the two bridged sides, with the unbinding of the host's
// transports from an adapter chosen for a side.
//
// Thread safety: each runs on a connection thread (the status window and the start-up call some
// with no context). The sides' marks, the adapter names and the remembered adapter list are the
// engine's, changed and read through EngineControl (its control lock serialises each change,
// each one call: a refused definition marks the side undefined inside DefineSide). Outside full
// mode (no bridge) the side's marks alone are set (MarkSideInactive, MarkSideUndefined). The
// binding helper serialises itself on the process-wide configuration lock.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/AdapterList.h"
#include "engine/Dimensions.h"
#include "engine/EngineControl.h"
#include "engine/EngineEvents.h"
#include "host/InterfaceClaim.h"
#include "platform/NICBindingHelper.h"
#include "platform/NdisApi.h"
#include "platform/Trace.h"
#include "service/Operations.h"
#include "service/Registration.h"
#include "service/ServiceEvents.h"
#include "soapH.h"

namespace {

bool FullMode() {
    return theEngineControl.IsDriverInitialized() && theEngineControl.IsStarted();
}

// The text of a wire DriverName (UTF-16, 128 bytes at most).
std::string NameText(const unsigned char (&name)[128]) {
    return DriverNameToText(name);
}

// The bind name of the adapter listed under this name: the text after "\Device\" when the name
// holds one; otherwise, for an adapter of this host's list, its internal name after the
// "\DEVICE\" prefix (the interface name). Empty when there is none.
std::string BindNameOf(const std::string& name) {
    static constexpr char kDevice[] = "\\Device\\";
    size_t at = name.find(kDevice);
    if (at != std::string::npos) return name.substr(at + sizeof kDevice - 1);
    return theEngineControl.AdapterInterfaceName(name);
}

void LogAndTrace(const std::string& text) {
    WriteTrace(TRACE_GENERAL, "'%s'", text.c_str());
    TheServiceEventSink().OnTimedLogLine(text.c_str());
}

// Takes the host's transports off the adapter, recording them in "NICbinding" before anything
// is removed. True when transports were removed (the adapter is then reopened).
bool UnbindAdapter(const std::string& bindName, const std::string& friendlyName) {
    CNICBindingHelper helper;
    helper.OpenNetCfg(kNetCfgClientName, true);
    std::string list;
    const bool unbound = helper.UnbindTransports(bindName, &list, [&](const std::string& text) {
        std::string error;
        switch (AppendNicBindingRecord(bindName, text, &error)) {
            case NicBindingRecordResult::kRecorded:
                return true;
            case NicBindingRecordResult::kReadFailed:
                WriteTrace(TRACE_GENERAL, "Can't get Current registry NIC bindings");
                return false;
            case NicBindingRecordResult::kWriteFailed:
                TheServiceEventSink().OnTimedLogLine(
                    "Failed to update the registry for restoring the NIC bindings. It should be "
                    "done manually.");
                WriteTrace(TRACE_GENERAL, "Failed to update NIC Bindings %d [%s]", errno,
                           error.c_str());
                return false;
        }
        return false;
    });
    if (!unbound) {
        LogAndTrace("Pellix Server can't unbind transport from '" + friendlyName + "'.");
        return false;
    }
    if (list.empty()) {
        WriteTrace(TRACE_GENERAL, "No TP to unbind for '%s'", friendlyName.c_str());
        return false;
    }
    LogAndTrace("Pellix removed transports [" + list + "] of NIC '" + friendlyName + "'");
    return true;
}

}  // namespace

int ns_IsDriverInitialized(struct soap* soap, bool* pbIsDriverInitialized) {
    if (int refused = ClientPrologue(soap)) return refused;
    if (!pbIsDriverInitialized) return SOAP_FAULT;
    *pbIsDriverInitialized = theEngineControl.IsDriverInitialized();
    return 0;
}

int ns_GetDriverInfo(struct soap* soap, struct sGetDriverInfo* result) {
    if (int refused = ClientPrologue(soap)) return refused;
    if (!result) return SOAP_FAULT;
    if (!FullMode()) return 0;
    const bool ok = theEngineControl.GetDriverInfo(result);  // and remembers it
    result->bDriverInfoReturned = ok;
    return 0;
}

int ns_GetAlarm(struct soap* soap, struct sAlarmData* result) {
    if (int refused = ClientPrologue(soap)) return refused;
    if (!result) return SOAP_FAULT;
    if (!FullMode()) return 0;
    const bool ok = theEngineControl.ReadAlarm(result);
    result->bAlarmReturned = ok;
    return 0;
}

int ns_ActiveInterface(struct soap* soap, enum eInterface nInterfaceToActivate,
                       bool* pbInterfaceActivated) {
    const int side = static_cast<int>(nInterfaceToActivate);
    if (IsRegisteredClient(soap)) TRACE_IF(TRACE_CALL, "IN:ActiveInterface Inter %d", side);
    if (int refused = ClientPrologue(soap)) return refused;
    if (!pbInterfaceActivated) return SOAP_FAULT;
    *pbInterfaceActivated = false;
    if (!IsValidSide(side)) {
        LogLine("ns_ActiveInterface refused: side %d is neither INTERFACE-A nor INTERFACE-B", side);
        return 0;
    }
    if (theEngineControl.IsSideActive(side)) {
        *pbInterfaceActivated = true;
        return 0;
    }
    if (!FullMode()) {
        LogLine("ns_ActiveInterface refused: side %c: no packet driver (restricted mode)",
                "AB"[side]);
        return 0;
    }
    std::string why;
    const bool ok = theEngineControl.ActivateSide(side, &why);  // marks the side active
    if (ok) {
        TheServiceEventSink().OnRepaint();
    } else {
        LogLine("ns_ActiveInterface refused: side %c: %s", "AB"[side], why.c_str());
    }
    *pbInterfaceActivated = ok;
    return 0;
}

int ns_InactiveInterface(struct soap* soap, enum eInterface nInterfaceToInactivate,
                         bool* pbInterfaceInactivated) {
    if (int refused = ClientPrologue(soap)) return refused;
    if (!pbInterfaceInactivated) return SOAP_FAULT;
    *pbInterfaceInactivated = false;
    const int side = static_cast<int>(nInterfaceToInactivate);
    if (!IsValidSide(side)) return 0;
    const bool wasActive = theEngineControl.IsSideActive(side);
    if (FullMode()) {
        *pbInterfaceInactivated = theEngineControl.InactivateSide(side);  // marks it inactive
    } else {
        theEngineControl.MarkSideInactive(side);
    }
    if (wasActive) TheServiceEventSink().OnRepaint();
    return 0;
}

int ns_DefineInterface(struct soap* soap, struct sDefineInterface* pDefineInterface,
                       struct sDefineInterface* pOppositeInterface, bool* pbInterfaceDefined) {
    if (!IsRegisteredClient(soap)) WriteTrace(TRACE_GENERAL, "Defining Interface with NO client");
    if (int refused = ClientPrologue(soap)) return refused;
    if (!pbInterfaceDefined) return SOAP_FAULT;
    *pbInterfaceDefined = false;
    // Both records are needed and the side must be one of the two, before anything changes.
    if (!pDefineInterface || !pOppositeInterface) {
        LogLine(
            "ns_DefineInterface refused: both records are needed (pDefineInterface and "
            "pOppositeInterface)");
        return 0;
    }
    if (!IsValidSide(pDefineInterface->Interface)) {
        LogLine("ns_DefineInterface refused: side %d is neither INTERFACE-A nor INTERFACE-B",
                static_cast<int>(pDefineInterface->Interface));
        return 0;
    }
    sDefineInterface& define = *pDefineInterface;
    const int side = static_cast<int>(define.Interface);

    if (!FullMode()) {
        WriteTrace(TRACE_GENERAL, "Defining Interface without Driver !");
        LogLine("ns_DefineInterface refused: side %c: no packet driver (restricted mode)",
                "AB"[side]);
        theEngineControl.MarkSideUndefined(side);
        return 0;
    }

    const sGetDriverInfo list = theEngineControl.RememberedAdapters();
    const int count = std::clamp<int>(list.NumberOfInterface, 0, kMaxListedAdapters);
    bool wifi = false;
    const std::string opposite = NameText(pOppositeInterface->DriverName);
    for (int i = 0; i < count; ++i) {
        if (NameText(list.InterfaceInfo[i].DriverName) == opposite) {
            wifi = list.InterfaceInfo[i].bWifi;
            break;
        }
    }
    const std::string wanted = NameText(define.DriverName);
    std::string bindName;
    std::string friendlyName;
    for (int i = 0; i < count; ++i) {
        const sInterfaceInfo& entry = list.InterfaceInfo[i];
        if (NameText(entry.DriverName) != wanted) continue;
        wifi = wifi || entry.bWifi;
        bindName = BindNameOf(wanted);
        if (!bindName.empty()) {
            const auto* text = reinterpret_cast<const char*>(entry.FriendlyName);
            friendlyName.assign(text, strnlen(text, sizeof entry.FriendlyName));
            break;
        }
    }

    // One server per interface: one that another server bridges is left as it is.
    if (!bindName.empty()) {
        const pid_t other = host::InterfaceClaimHolder(bindName);
        if (other >= 0) {
            LogLine(
                "ns_DefineInterface refused: side %c: interface %s is bridged by another "
                "PellixServer (process %d)",
                "AB"[side], bindName.c_str(), static_cast<int>(other));
            return 0;
        }
    }
    // One adapter cannot be both sides: the side that has it keeps it, and this side keeps what
    // it had; nothing of the host's is touched.
    const int holder = theEngineControl.SideHoldingAdapter(wanted);
    if (holder >= 0 && holder != side) {
        LogLine(
            "ns_DefineInterface refused: side %c: adapter '%s' is side %c's: give side %c another "
            "adapter first (ns-DefineInterface)",
            "AB"[side], wanted.c_str(), "AB"[holder], "AB"[holder]);
        return 0;
    }

    if (!bindName.empty() && UnbindAdapter(bindName, friendlyName)) {
        WriteTrace(TRACE_GENERAL, "Reopenig %s", friendlyName.c_str());
        // The reopening changes nothing in the engine (the adapter's socket sees the interface
        // whatever its addresses): no control sequence is needed around it.
        const bool reopened = theEngineControl.ReopenSide(&define);
        WriteTrace(TRACE_GENERAL, "Reopenig result %s", reopened ? "true" : "false");
    }

    define.bWifi = wifi;
    WriteTrace(TRACE_GENERAL, "Defining interface %d Wifi %d", side, wifi ? 1 : 0);
    // Marks the side defined, or undefined when the bridge refuses.
    std::string why;
    const bool defined = theEngineControl.DefineSide(define, &why);
    WriteTrace(TRACE_GENERAL, "fDefinedInterface %d result is %d", side, defined ? 1 : 0);
    if (!defined) LogLine("ns_DefineInterface refused: side %c: %s", "AB"[side], why.c_str());
    *pbInterfaceDefined = defined;
    return 0;
}
