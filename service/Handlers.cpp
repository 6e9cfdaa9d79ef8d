#include "service/Handlers.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "schema/WireRules.h"
#include "service/Attachments.h"
#include "service/Connection.h"
#include "service/HTTPServer.h"
#include "service/Operations.h"
#include "soapH.h"

namespace {

// Start of every handler: from here on the connection's faults carry no encoding style, and the
// response is written in literal style (no encoding-style attribute, no references).
void EnterHandler(struct soap* soap) {
    soap->encodingStyle = nullptr;
    if (auto* connection = ConnectionOf(soap)) connection->handlerReached = true;
}

// The end of the request after its element: Body end, envelope end, the end of the message
// (which also finishes reading DIME attachments).
int EndRequest(struct soap* soap) {
    // The runtime leaves each end tag's name in soap->tag but does not compare it: a Body or an
    // envelope closed by another name is malformed.
    auto closes = [soap](const char* name) {
        const char* colon = std::strchr(soap->tag, ':');
        if (std::strcmp(colon != nullptr ? colon + 1 : soap->tag, name) == 0) return true;
        soap->error = SOAP_SYNTAX_ERROR;
        return false;
    };
    if (soap_body_end_in(soap) || !closes("Body") || soap_envelope_end_in(soap) ||
        !closes("Envelope") || soap_end_recv(soap))
        return soap->error;
    return SOAP_OK;
}

// Reads the request element `tag` into `request` with the generated reader, then the end of the
// message.
template <class Request>
int ReadRequest(struct soap* soap, Request* request, const char* tag,
                void (*setDefault)(struct soap*, Request*),
                Request* (*get)(struct soap*, Request*, const char*, const char*)) {
    setDefault(soap, request);
    EnterHandler(soap);
    if (get(soap, request, tag, nullptr) == nullptr) return soap->error;
    return EndRequest(soap);
}

// Writes the envelope around `writeElement` (a counting pass first when the mode asks for the
// length), then ends the request.
template <class Write>
int SendResponse(struct soap* soap, Write writeElement) {
    // The operation has taken what it keeps: the other uploads go before the client hears back.
    EndRequestAttachments(soap);
    soap_serializeheader(soap);
    auto writeEnvelope = [&] {
        return soap_envelope_begin_out(soap) || soap_putheader(soap) || soap_body_begin_out(soap) ||
               writeElement() || soap_body_end_out(soap) || soap_envelope_end_out(soap);
    };
    if (soap_begin_count(soap)) return soap->error;
    if ((soap->mode & SOAP_IO_LENGTH) && writeEnvelope()) return soap->error;
    if (soap_end_count(soap) || soap_response(soap, SOAP_OK) || writeEnvelope() ||
        soap_end_send(soap))
        return soap->error;
    return soap_closesock(soap);
}

// A boolean response: the response element with its one result field, "true" or "false".
int SendBoolean(struct soap* soap, const char* responseElement, const char* resultField,
                bool result) {
    return SendResponse(soap, [&] {
        return soap_element_begin_out(soap, responseElement, 0, nullptr) ||
               soap_out_bool(soap, resultField, -1, &result, "") ||
               soap_element_end_out(soap, responseElement);
    });
}

// A record response: the record's element named after its type, every field in order.
template <class Record>
int SendRecord(struct soap* soap, const char* element, const Record* record,
               int (*put)(struct soap*, const Record*, const char*, const char*)) {
    return SendResponse(soap, [&] { return put(soap, record, element, ""); });
}

// Runs the operation `call` and returns its answer: 0 goes on to the response; anything else
// becomes the context's error and is answered with a fault. Once the server's stop has begun no
// operation runs: the request is answered with a fault.
template <class Call>
int RunOperation(struct soap* soap, Call call) {
    if (!EnterRequestOperation()) {
        soap->error = SOAP_OK;
        return soap_receiver_fault(soap, "Server stopping", nullptr);
    }
    const int result = call();
    LeaveRequestOperation();
    soap->error = result;
    return result;
}

// A handler whose answer is a boolean: reads the request element `tag` with the generated
// reader, runs the operation as `call(request, &result)` (0, or the fault to answer) and answers
// the result in the field `resultField` of `responseElement`.
template <class Request, class Call>
int ServeBoolean(struct soap* soap, const char* tag, void (*setDefault)(struct soap*, Request*),
                 Request* (*get)(struct soap*, Request*, const char*, const char*), Call call,
                 const char* responseElement, const char* resultField) {
    Request request;
    if (ReadRequest(soap, &request, tag, setDefault, get)) return soap->error;
    bool result = false;
    if (RunOperation(soap, [&] { return call(request, &result); })) return soap->error;
    return SendBoolean(soap, responseElement, resultField, result);
}

// A handler whose answer is a record: as ServeBoolean, the record (value-initialised before the
// operation) answered as `element` by its generated writer.
template <class Request, class Record, class Call>
int ServeRecord(struct soap* soap, const char* tag, void (*setDefault)(struct soap*, Request*),
                Request* (*get)(struct soap*, Request*, const char*, const char*), Call call,
                const char* element,
                int (*put)(struct soap*, const Record*, const char*, const char*)) {
    Request request;
    if (ReadRequest(soap, &request, tag, setDefault, get)) return soap->error;
    Record result{};
    if (RunOperation(soap, [&] { return call(request, &result); })) return soap->error;
    return SendRecord(soap, element, &result, put);
}

// Each handler: its request element and generated reader, the operation on the request's fields,
// and the answer's names. Every operation answers one boolean or one record.

int ServeConnectToServer(struct soap* soap) {
    return ServeRecord(
        soap, "ns-ConnectToServer", soap_default_ns_ConnectToServer, soap_get_ns_ConnectToServer,
        [&](auto&, sServerConnection* result) { return ns_ConnectToServer(soap, result); },
        "sServerConnection", soap_put_sServerConnection);
}

int ServeDisconnectFromServer(struct soap* soap) {
    return ServeBoolean(
        soap, "ns-DisconnectFromServer", soap_default_ns_DisconnectFromServer,
        soap_get_ns_DisconnectFromServer,
        [&](auto& request, bool* result) {
            return ns_DisconnectFromServer(soap, request.bStartBoth, result);
        },
        "ns-DisconnectFromServerResponse", "pbDisconnectFromServer");
}

int ServeIsDriverInitialized(struct soap* soap) {
    return ServeBoolean(
        soap, "ns-IsDriverInitialized", soap_default_ns_IsDriverInitialized,
        soap_get_ns_IsDriverInitialized,
        [&](auto&, bool* result) { return ns_IsDriverInitialized(soap, result); },
        "ns-IsDriverInitializedResponse", "pbIsDriverInitialized");
}

int ServeGetDriverInfo(struct soap* soap) {
    return ServeRecord(
        soap, "ns-GetDriverInfo", soap_default_ns_GetDriverInfo, soap_get_ns_GetDriverInfo,
        [&](auto&, sGetDriverInfo* result) { return ns_GetDriverInfo(soap, result); },
        "sGetDriverInfo", soap_put_sGetDriverInfo);
}

int ServeGetAlarm(struct soap* soap) {
    return ServeRecord(
        soap, "ns-GetAlarm", soap_default_ns_GetAlarm, soap_get_ns_GetAlarm,
        [&](auto&, sAlarmData* result) { return ns_GetAlarm(soap, result); }, "sAlarmData",
        soap_put_sAlarmData);
}

int ServeActiveInterface(struct soap* soap) {
    return ServeBoolean(
        soap, "ns-ActiveInterface", soap_default_ns_ActiveInterface, soap_get_ns_ActiveInterface,
        [&](auto& request, bool* result) {
            return ns_ActiveInterface(soap, request.nInterfaceToActivate, result);
        },
        "ns-ActiveInterfaceResponse", "pbInterfaceActivated");
}

int ServeInactiveInterface(struct soap* soap) {
    return ServeBoolean(
        soap, "ns-InactiveInterface", soap_default_ns_InactiveInterface,
        soap_get_ns_InactiveInterface,
        [&](auto& request, bool* result) {
            return ns_InactiveInterface(soap, request.nInterfaceToInactivate, result);
        },
        "ns-InactiveInterfaceResponse", "pbInterfaceInactivated");
}

int ServeDefineInterface(struct soap* soap) {
    return ServeBoolean(
        soap, "ns-DefineInterface", soap_default_ns_DefineInterface, soap_get_ns_DefineInterface,
        [&](auto& request, bool* result) {
            return ns_DefineInterface(soap, request.pDefineInterface, request.pOppositeInterface,
                                      result);
        },
        "ns-DefineInterfaceResponse", "pbInterfaceDefined");
}

int ServeChangeMask(struct soap* soap) {
    return ServeBoolean(
        soap, "ns-ChangeMask", soap_default_ns_ChangeMask, soap_get_ns_ChangeMask,
        [&](auto& request, bool* result) {
            return ns_ChangeMask(soap, request.nMaskId, request.nFlowId,
                                 request.nInterfaceConcerned, result);
        },
        "ns-ChangeMaskResponse", "pbMaskChanged");
}

int ServeChangeDelayLaw(struct soap* soap) {
    return ServeBoolean(
        soap, "ns-ChangeDelayLaw", soap_default_ns_ChangeDelayLaw, soap_get_ns_ChangeDelayLaw,
        [&](auto& request, bool* result) {
            return ns_ChangeDelayLaw(soap, request.nDelayLawId, request.nFlowId,
                                     request.nInterfaceConcerned, request.sNP, result);
        },
        "ns-ChangeDelayLawResponse", "pbDelayLawChanged");
}

int ServeChangeLossLaw(struct soap* soap) {
    // The loss response names its field as the delay response does.
    return ServeBoolean(
        soap, "ns-ChangeLossLaw", soap_default_ns_ChangeLossLaw, soap_get_ns_ChangeLossLaw,
        [&](auto& request, bool* result) {
            return ns_ChangeLossLaw(soap, request.nLossLawId, request.nFlowId,
                                    request.nInterfaceConcerned, request.sNP, result);
        },
        "ns-ChangeLossLawResponse", "pbDelayLawChanged");
}

int ServeChangePacketImpairmentLaw(struct soap* soap) {
    return ServeBoolean(
        soap, "ns-ChangePacketImpairmentLaw", soap_default_ns_ChangePacketImpairmentLaw,
        soap_get_ns_ChangePacketImpairmentLaw,
        [&](auto& request, bool* result) {
            return ns_ChangePacketImpairmentLaw(soap, request.nPacketImpairmentLawId,
                                                request.nFlowId, request.nInterfaceConcerned,
                                                result);
        },
        "ns-ChangePacketImpairmentLawResponse", "pbPacketImpairmentLawChanged");
}

int ServeStartFlow(struct soap* soap) {
    return ServeBoolean(
        soap, "ns-StartFlow", soap_default_ns_StartFlow, soap_get_ns_StartFlow,
        [&](auto& request, bool* result) {
            return ns_StartFlow(soap, request.stStartFlow, result);
        },
        "ns-StartFlowResponse", "pbFlowStarted");
}

int ServeStopFlow(struct soap* soap) {
    return ServeBoolean(
        soap, "ns-StopFlow", soap_default_ns_StopFlow, soap_get_ns_StopFlow,
        [&](auto& request, bool* result) { return ns_StopFlow(soap, request.nFlowId, result); },
        "ns-StopFlowResponse", "pbFlowStopped");
}

int ServeGetFlowStats(struct soap* soap) {
    return ServeRecord(
        soap, "ns-GetFlowStats", soap_default_ns_GetFlowStats, soap_get_ns_GetFlowStats,
        [&](auto&, sGetStats* result) { return ns_GetFlowStats(soap, result); }, "sGetStats",
        soap_put_sGetStats);
}

int ServeGetFlowsLogs(struct soap* soap) {
    return ServeRecord(
        soap, "ns-GetFlowsLogs", soap_default_ns_GetFlowsLogs, soap_get_ns_GetFlowsLogs,
        [&](auto&, sGetFlowsLogs* result) { return ns_GetFlowsLogs(soap, result); },
        "sGetFlowsLogs", soap_put_sGetFlowsLogs);
}

int ServeChangeContext(struct soap* soap) {
    return ServeBoolean(
        soap, "ns-ChangeContext", soap_default_ns_ChangeContext, soap_get_ns_ChangeContext,
        [&](auto& request, bool* result) {
            return ns_ChangeContext(soap, request.pContextAndFilesArray, request.sLossFile,
                                    request.sDelayFile, request.pContext, result);
        },
        "ns-ChangeContextResponse", "pbContextAndFilesReceived");
}

int ServeChangeConfiguration(struct soap* soap) {
    return ServeBoolean(
        soap, "ns-ChangeConfiguration", soap_default_ns_ChangeConfiguration,
        soap_get_ns_ChangeConfiguration,
        [&](auto& request, bool* result) {
            return ns_ChangeConfiguration(soap, request.sNewConfig, result);
        },
        "ns-ChangeConfigurationResponse", "pbConfigurationChanged");
}

int ServeGetCurrentConfiguration(struct soap* soap) {
    return ServeRecord(
        soap, "ns-GetCurrentConfiguration", soap_default_ns_GetCurrentConfiguration,
        soap_get_ns_GetCurrentConfiguration,
        [&](auto&, sConfiguration* result) { return ns_GetCurrentConfiguration(soap, result); },
        "sConfiguration", soap_put_sConfiguration);
}

int ServeResetServer(struct soap* soap) {
    return ServeBoolean(
        soap, "ns-ResetServer", soap_default_ns_ResetServer, soap_get_ns_ResetServer,
        [&](auto& request, bool* result) { return ns_ResetServer(soap, request.bAll, result); },
        "ns-ResetServerResponse", "pbResetDone");
}

int ServeGetServerInfo(struct soap* soap) {
    return ServeRecord(
        soap, "ns-GetServerInfo", soap_default_ns_GetServerInfo, soap_get_ns_GetServerInfo,
        [&](auto&, sGetServerInfo* result) { return ns_GetServerInfo(soap, result); },
        "sGetServerInfo", soap_put_sGetServerInfo);
}

int ServeCreateLawThread(struct soap* soap) {
    return ServeRecord(
        soap, "ns-CreateLawThread", soap_default_ns_CreateLawThread, soap_get_ns_CreateLawThread,
        [&](auto& request, sLawThread* result) {
            return ns_CreateLawThread(soap, request.nLawType, request.psInLawThread, result);
        },
        "sLawThread", soap_put_sLawThread);
}

int ServeChangeUnit(struct soap* soap) {
    return ServeBoolean(
        soap, "ns-ChangeUnit", soap_default_ns_ChangeUnit, soap_get_ns_ChangeUnit,
        [&](auto& request, bool* result) { return ns_ChangeUnit(soap, request.bUseKibi, result); },
        "ns-ChangeUnitResponse", "pbUnitChanged");
}

int ServeSetEtherealName(struct soap* soap) {
    return ServeRecord(
        soap, "ns-SetEtherealName", soap_default_ns_SetEtherealName, soap_get_ns_SetEtherealName,
        [&](auto& request, sSetEtherealName* result) {
            return ns_SetEtherealName(soap, request.sEth, result);
        },
        "sSetEtherealName", soap_put_sSetEtherealName);
}

}  // namespace

constexpr RequestHandler kRequestHandlers[kOperationCount] = {
    {"ns-ConnectToServer", ServeConnectToServer},
    {"ns-DisconnectFromServer", ServeDisconnectFromServer},
    {"ns-IsDriverInitialized", ServeIsDriverInitialized},
    {"ns-GetDriverInfo", ServeGetDriverInfo},
    {"ns-GetAlarm", ServeGetAlarm},
    {"ns-ActiveInterface", ServeActiveInterface},
    {"ns-InactiveInterface", ServeInactiveInterface},
    {"ns-DefineInterface", ServeDefineInterface},
    {"ns-ChangeMask", ServeChangeMask},
    {"ns-ChangeDelayLaw", ServeChangeDelayLaw},
    {"ns-ChangeLossLaw", ServeChangeLossLaw},
    {"ns-ChangePacketImpairmentLaw", ServeChangePacketImpairmentLaw},
    {"ns-StartFlow", ServeStartFlow},
    {"ns-StopFlow", ServeStopFlow},
    {"ns-GetFlowStats", ServeGetFlowStats},
    {"ns-GetFlowsLogs", ServeGetFlowsLogs},
    {"ns-ChangeContext", ServeChangeContext},
    {"ns-ChangeConfiguration", ServeChangeConfiguration},
    {"ns-GetCurrentConfiguration", ServeGetCurrentConfiguration},
    {"ns-ResetServer", ServeResetServer},
    {"ns-GetServerInfo", ServeGetServerInfo},
    {"ns-CreateLawThread", ServeCreateLawThread},
    {"ns-ChangeUnit", ServeChangeUnit},
    {"ns-SetEtherealName", ServeSetEtherealName},
};
// An operation added to the count but not to the table would leave an empty handler.
static_assert(std::all_of(std::begin(kRequestHandlers), std::end(kRequestHandlers),
                          [](const RequestHandler& h) { return h.serve != nullptr; }));

extern "C" int soap_serve_request(struct soap* soap) {
    // The request element matches whatever its prefix (but the envelope's).
    if (soap_peek_element(soap) == SOAP_OK) pellix::wire::DropMessagePrefix(soap);
    for (const RequestHandler& handler : kRequestHandlers) {
        if (!soap_match_tag(soap, soap->tag, handler.requestElement)) return handler.serve(soap);
    }
    return soap->error = SOAP_NO_METHOD;
}
