// Flow, context and configuration operations: "ns-StartFlow", "ns-StopFlow", "ns-ResetServer",
// "ns-SetEtherealName", "ns-ChangeConfiguration", "ns-GetCurrentConfiguration" and
// "ns-ChangeContext".
//
// Numbers are checked before anything changes (flows 0..16; -1 also for the start, which only
// marks relaying on, and the stop, which only marks it off), and a missing record answers false;
// each refusal writes a log line, and each accepted "ns-ChangeContext", "ns-StartFlow" and
// "ns-StopFlow" one operator line saying what is now in force for each started flow.
// "ns-ChangeContext" replaces the running configuration only
// when the whole uploaded one has been checked and its files stored and read (ContextChange.h).
//
// Thread safety: the operations run on connection threads and on local callers' threads; every
// change to the engine goes through its control surface (EngineControl.h), which serialises them.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/Dimensions.h"
#include "engine/EngineControl.h"
#include "engine/EngineEvents.h"
#include "engine/GlobalContext.h"
#include "platform/Trace.h"
#include "service/Attachments.h"
#include "service/ContextChange.h"
#include "service/OperationChecks.h"
#include "service/Operations.h"
#include "service/Registration.h"
#include "service/ServiceEvents.h"
#include "soapH.h"

namespace {

constexpr int kAllFlows = -1;

// One operator line after an accepted ns-ChangeContext, ns-StartFlow or ns-StopFlow: what impairs
// now (EngineControl::ConfigurationInForce).
void LogConfigurationInForce(const char* operation) {
    LogLine("%s: %s", operation, theEngineControl.ConfigurationInForce().c_str());
}

// The request's file list as ContextChange takes it: an attachment item names the temporary file
// its bytes were streamed to, an inline item its bytes.
std::vector<ContextUpload> UploadsOf(struct soap* soap, const arrayOfData& files) {
    std::vector<ContextUpload> uploads;
    const int count = files.__ptr != nullptr && files.__size > 0 ? files.__size : 0;
    uploads.reserve(count);
    for (int i = 0; i < count; ++i) {
        const ns__Data& item = files.__ptr[i];
        ContextUpload upload;
        if (item.id != nullptr || item.type != nullptr) {
            const ReceivedAttachment* received = AttachmentOf(soap, item);
            upload.missing = received == nullptr;
            if (received != nullptr) upload.path = received->path;
        } else {
            upload.bytes = item.__ptr;
            upload.size = item.__ptr != nullptr && item.__size > 0 ? item.__size : 0;
        }
        uploads.push_back(std::move(upload));
    }
    return uploads;
}

// Marks the received files that ContextChange moved away as taken.
void MarkTaken(struct soap* soap, const std::vector<ContextUpload>& uploads) {
    for (const ContextUpload& upload : uploads) {
        if (!upload.path.empty() && access(upload.path.c_str(), F_OK) != 0) {
            TakeAttachment(soap, upload.path);
        }
    }
}

}  // namespace

int ns_StartFlow(struct soap* soap, struct sStartFlow stStartFlow, bool* pbFlowStarted) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    const int flow = stStartFlow.nFlowId;
    if (!IsValidFlow(flow) && flow != kAllFlows) {
        LogLine("ns_StartFlow refused: flow %d out of range", flow);
        return 0;
    }
    // Relaying is marked on whatever follows; -1 starts no flow and only marks it.
    const bool started = theEngineControl.StartFlow(stStartFlow);
    TheServiceEventSink().OnActivityChanged();
    if (started) LogConfigurationInForce("ns_StartFlow");
    if (pbFlowStarted != nullptr) *pbFlowStarted = started;
    return 0;
}

int StopFlowBody(int nFlowId, bool* pbFlowStopped) {
    const int flow = nFlowId;
    if (!IsValidFlow(flow) && flow != kAllFlows) {
        LogLine("ns_StopFlow refused: flow %d out of range", flow);
        return 0;
    }
    // -1 (all flows, to the client) stops no flow: it only marks relaying off.
    const bool stopped = theEngineControl.StopFlow(flow);
    TheServiceEventSink().OnActivityChanged();
    if (pbFlowStopped != nullptr) *pbFlowStopped = stopped;
    return 0;
}

int ns_StopFlow(struct soap* soap, int nFlowId, bool* pbFlowStopped) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    bool stopped = false;
    StopFlowBody(nFlowId, &stopped);
    if (pbFlowStopped != nullptr) *pbFlowStopped = stopped;
    if (stopped) LogConfigurationInForce("ns_StopFlow");
    return 0;
}

int ResetServerBody(bool bAll, bool* pbResetDone) {
    const bool done = theEngineControl.Reset(bAll);
    if (pbResetDone != nullptr) *pbResetDone = done;
    TheServiceEventSink().OnResetCounters();
    return 0;
}

int ns_ResetServer(struct soap* soap, bool bAll, bool* pbResetDone) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    return ResetServerBody(bAll, pbResetDone);
}

int ns_SetEtherealName(struct soap* soap, struct sSetEtherealName* sEth,
                       struct sSetEtherealName* result) {
    if (int refused = ClientPrologue(soap)) return refused;
    if (result == nullptr) return 0;
    if (sEth == nullptr) {
        LogLine("ns_SetEtherealName refused: no capture name record");
        return 0;
    }
    if (!IsValidFlow(sEth->nContext)) {
        LogLine("ns_SetEtherealName refused: flow %d out of range",
                static_cast<int>(sEth->nContext));
        return 0;
    }
    // The bridge keeps a base name only (one file-name component, written in the working
    // directory) and refuses any other.
    sSetEtherealName request = *sEth;
    std::string why;
    const bool changed = theEngineControl.SetCaptureName(&request, &why);
    if (!changed) {
        // Flows are numbered as the request numbers them (0 to 16).
        const std::string name(FieldText(sEth->FN));
        LogLine("ns_SetEtherealName refused: capture name '%.64s' of flow %d: %s", name.c_str(),
                static_cast<int>(sEth->nContext), why.c_str());
    }
    result->bFNChanged = changed;
    return 0;
}

namespace {

// Why the settings file could not keep a name of the configuration, or null.
const char* InterfaceNameRefusal(const char (&name)[sizeof(sConfiguration::DriverNameA)]) {
    const size_t length = strnlen(name, sizeof name);
    if (length == sizeof name) return "longer than 127 characters";
    if (std::memchr(name, '\n', length) != nullptr || std::memchr(name, '\r', length) != nullptr)
        return "with a line break";
    return nullptr;
}

}  // namespace

int ns_ChangeConfiguration(struct soap* soap, struct sConfiguration sNewConfig,
                           bool* pbConfigurationChanged) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    // What the settings file would refuse at the next start is refused here (shutdown writes
    // the running settings back).
    if (sNewConfig.nRefreshIHM < kMinRefreshIHM || sNewConfig.nRefreshIHM > kMaxRefreshIHM) {
        LogLine("ns_ChangeConfiguration refused: refresh period %d out of %d..%d",
                sNewConfig.nRefreshIHM, kMinRefreshIHM, kMaxRefreshIHM);
        return 0;
    }
    if (sNewConfig.nEchantillon < kMinSampling || sNewConfig.nEchantillon > kMaxSampling) {
        LogLine("ns_ChangeConfiguration refused: sampling %d out of %d..%d",
                sNewConfig.nEchantillon, kMinSampling, kMaxSampling);
        return 0;
    }
    for (const auto& [side, name] :
         {std::pair{'A', &sNewConfig.DriverNameA}, std::pair{'B', &sNewConfig.DriverNameB}}) {
        if (const char* why = InterfaceNameRefusal(*name)) {
            LogLine("ns_ChangeConfiguration refused: interface %c name %s", side, why);
            return 0;
        }
    }
    const bool changed =
        theEngineControl.ChangeConfiguration(sNewConfig, theEngineControl.IsDriverInitialized());
    if (!changed) return 0;
    TheServiceEventSink().OnRefreshParameters();
    if (pbConfigurationChanged != nullptr) *pbConfigurationChanged = true;
    return 0;
}

int ns_GetCurrentConfiguration(struct soap* soap, struct sConfiguration* result) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    if (result == nullptr) return 0;
    const sConfiguration& running = theEngineControl.Configuration()->sConfiguration;
    *result = sConfiguration{};
    std::memcpy(result->DriverNameA, running.DriverNameA, sizeof result->DriverNameA);
    std::memcpy(result->DriverNameB, running.DriverNameB, sizeof result->DriverNameB);
    result->nDriverA = running.nDriverA;
    result->nDriverB = running.nDriverB;
    result->nRefreshIHM = running.nRefreshIHM;
    result->nEchantillon = running.nEchantillon;
    result->bModeEthernet = running.bModeEthernet;
    result->bModeDebitInstantane = running.bModeDebitInstantane;
    result->cNetworkMode = running.cNetworkMode;
    result->lBufferMultiFlux = running.lBufferMultiFlux;
    std::memcpy(result->szNomAppli, running.szNomAppli, sizeof result->szNomAppli);
    result->bTraitementInterfaceIdentique = 0;
    result->bTraceActive = 0;
    result->bConfigReturned = true;
    return 0;
}

int ns_ChangeContext(struct soap* soap, arrayOfData* pContextAndFilesArray,
                     struct sFiles sLossFile[100], struct sFiles sDelayFile[100],
                     struct sContext* pContext, bool* pbContextAndFilesReceived) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    // The answer is short: a connection that stores whole messages before sending may buffer.
    if (soap != nullptr && (soap->omode & SOAP_IO) == SOAP_IO_STORE) {
        soap->omode = (soap->omode & ~SOAP_IO) | SOAP_IO_BUFFER;
    }
    bool ok = false;
    if (pContext == nullptr) {
        LogLine("ns_ChangeContext refused: no configuration");
    } else {
        std::vector<ContextUpload> uploads;
        if (pContextAndFilesArray != nullptr) uploads = UploadsOf(soap, *pContextAndFilesArray);
        ContextChange change(*pContext, sLossFile, sDelayFile,
                             pContextAndFilesArray != nullptr ? &uploads : nullptr);
        ok = change.Check() && change.StageUploads() && change.ReadValueFiles() &&
             change.Commit(theEngineControl);
        MarkTaken(soap, uploads);
    }
    if (ok) LogConfigurationInForce("ns_ChangeContext");
    WriteTrace(TRACE_SOAP, "ns_ChangeContext SOAP_OK bRes %d", ok ? 1 : 0);
    if (pbContextAndFilesReceived != nullptr) *pbContextAndFilesReceived = ok;
    return 0;
}
