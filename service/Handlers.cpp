#include "service/Handlers.h"

#include <cstring>

#include "schema/WireRules.h"
#include "service/Attachments.h"
#include "service/Connection.h"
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

// The operation's answer: 0 goes on to the response; anything else becomes the context's error
// and is answered with a fault.
int OperationResult(struct soap* soap, int result) {
    soap->error = result;
    return result;
}

int ServeConnectToServer(struct soap* soap) {
    struct ns_ConnectToServer request;
    if (ReadRequest(soap, &request, "ns-ConnectToServer", soap_default_ns_ConnectToServer,
                    soap_get_ns_ConnectToServer))
        return soap->error;
    sServerConnection result{};
    if (OperationResult(soap, ns_ConnectToServer(soap, &result))) return soap->error;
    return SendRecord(soap, "sServerConnection", &result, soap_put_sServerConnection);
}

int ServeDisconnectFromServer(struct soap* soap) {
    struct ns_DisconnectFromServer request;
    if (ReadRequest(soap, &request, "ns-DisconnectFromServer", soap_default_ns_DisconnectFromServer,
                    soap_get_ns_DisconnectFromServer))
        return soap->error;
    bool result = false;
    if (OperationResult(soap, ns_DisconnectFromServer(soap, request.bStartBoth, &result)))
        return soap->error;
    return SendBoolean(soap, "ns-DisconnectFromServerResponse", "pbDisconnectFromServer", result);
}

int ServeIsDriverInitialized(struct soap* soap) {
    struct ns_IsDriverInitialized request;
    if (ReadRequest(soap, &request, "ns-IsDriverInitialized", soap_default_ns_IsDriverInitialized,
                    soap_get_ns_IsDriverInitialized))
        return soap->error;
    bool result = false;
    if (OperationResult(soap, ns_IsDriverInitialized(soap, &result))) return soap->error;
    return SendBoolean(soap, "ns-IsDriverInitializedResponse", "pbIsDriverInitialized", result);
}

int ServeGetDriverInfo(struct soap* soap) {
    struct ns_GetDriverInfo request;
    if (ReadRequest(soap, &request, "ns-GetDriverInfo", soap_default_ns_GetDriverInfo,
                    soap_get_ns_GetDriverInfo))
        return soap->error;
    sGetDriverInfo result{};
    if (OperationResult(soap, ns_GetDriverInfo(soap, &result))) return soap->error;
    return SendRecord(soap, "sGetDriverInfo", &result, soap_put_sGetDriverInfo);
}

int ServeGetAlarm(struct soap* soap) {
    struct ns_GetAlarm request;
    if (ReadRequest(soap, &request, "ns-GetAlarm", soap_default_ns_GetAlarm, soap_get_ns_GetAlarm))
        return soap->error;
    sAlarmData result{};
    if (OperationResult(soap, ns_GetAlarm(soap, &result))) return soap->error;
    return SendRecord(soap, "sAlarmData", &result, soap_put_sAlarmData);
}

int ServeActiveInterface(struct soap* soap) {
    struct ns_ActiveInterface request;
    if (ReadRequest(soap, &request, "ns-ActiveInterface", soap_default_ns_ActiveInterface,
                    soap_get_ns_ActiveInterface))
        return soap->error;
    bool result = false;
    if (OperationResult(soap, ns_ActiveInterface(soap, request.nInterfaceToActivate, &result)))
        return soap->error;
    return SendBoolean(soap, "ns-ActiveInterfaceResponse", "pbInterfaceActivated", result);
}

int ServeInactiveInterface(struct soap* soap) {
    struct ns_InactiveInterface request;
    if (ReadRequest(soap, &request, "ns-InactiveInterface", soap_default_ns_InactiveInterface,
                    soap_get_ns_InactiveInterface))
        return soap->error;
    bool result = false;
    if (OperationResult(soap, ns_InactiveInterface(soap, request.nInterfaceToInactivate, &result)))
        return soap->error;
    return SendBoolean(soap, "ns-InactiveInterfaceResponse", "pbInterfaceInactivated", result);
}

int ServeDefineInterface(struct soap* soap) {
    struct ns_DefineInterface request;
    if (ReadRequest(soap, &request, "ns-DefineInterface", soap_default_ns_DefineInterface,
                    soap_get_ns_DefineInterface))
        return soap->error;
    bool result = false;
    if (OperationResult(soap, ns_DefineInterface(soap, request.pDefineInterface,
                                                 request.pOppositeInterface, &result)))
        return soap->error;
    return SendBoolean(soap, "ns-DefineInterfaceResponse", "pbInterfaceDefined", result);
}

int ServeChangeMask(struct soap* soap) {
    struct ns_ChangeMask request;
    if (ReadRequest(soap, &request, "ns-ChangeMask", soap_default_ns_ChangeMask,
                    soap_get_ns_ChangeMask))
        return soap->error;
    bool result = false;
    if (OperationResult(soap, ns_ChangeMask(soap, request.nMaskId, request.nFlowId,
                                            request.nInterfaceConcerned, &result)))
        return soap->error;
    return SendBoolean(soap, "ns-ChangeMaskResponse", "pbMaskChanged", result);
}

int ServeChangeDelayLaw(struct soap* soap) {
    struct ns_ChangeDelayLaw request;
    if (ReadRequest(soap, &request, "ns-ChangeDelayLaw", soap_default_ns_ChangeDelayLaw,
                    soap_get_ns_ChangeDelayLaw))
        return soap->error;
    bool result = false;
    if (OperationResult(soap, ns_ChangeDelayLaw(soap, request.nDelayLawId, request.nFlowId,
                                                request.nInterfaceConcerned, request.sNP, &result)))
        return soap->error;
    return SendBoolean(soap, "ns-ChangeDelayLawResponse", "pbDelayLawChanged", result);
}

int ServeChangeLossLaw(struct soap* soap) {
    struct ns_ChangeLossLaw request;
    if (ReadRequest(soap, &request, "ns-ChangeLossLaw", soap_default_ns_ChangeLossLaw,
                    soap_get_ns_ChangeLossLaw))
        return soap->error;
    bool result = false;
    if (OperationResult(soap, ns_ChangeLossLaw(soap, request.nLossLawId, request.nFlowId,
                                               request.nInterfaceConcerned, request.sNP, &result)))
        return soap->error;
    // The loss response names its field as the delay response does.
    return SendBoolean(soap, "ns-ChangeLossLawResponse", "pbDelayLawChanged", result);
}

int ServeChangePacketImpairmentLaw(struct soap* soap) {
    struct ns_ChangePacketImpairmentLaw request;
    if (ReadRequest(soap, &request, "ns-ChangePacketImpairmentLaw",
                    soap_default_ns_ChangePacketImpairmentLaw,
                    soap_get_ns_ChangePacketImpairmentLaw))
        return soap->error;
    bool result = false;
    if (OperationResult(soap, ns_ChangePacketImpairmentLaw(soap, request.nPacketImpairmentLawId,
                                                           request.nFlowId,
                                                           request.nInterfaceConcerned, &result)))
        return soap->error;
    return SendBoolean(soap, "ns-ChangePacketImpairmentLawResponse", "pbPacketImpairmentLawChanged",
                       result);
}

int ServeStartFlow(struct soap* soap) {
    struct ns_StartFlow request;
    if (ReadRequest(soap, &request, "ns-StartFlow", soap_default_ns_StartFlow,
                    soap_get_ns_StartFlow))
        return soap->error;
    bool result = false;
    if (OperationResult(soap, ns_StartFlow(soap, request.stStartFlow, &result))) return soap->error;
    return SendBoolean(soap, "ns-StartFlowResponse", "pbFlowStarted", result);
}

int ServeStopFlow(struct soap* soap) {
    struct ns_StopFlow request;
    if (ReadRequest(soap, &request, "ns-StopFlow", soap_default_ns_StopFlow, soap_get_ns_StopFlow))
        return soap->error;
    bool result = false;
    if (OperationResult(soap, ns_StopFlow(soap, request.nFlowId, &result))) return soap->error;
    return SendBoolean(soap, "ns-StopFlowResponse", "pbFlowStopped", result);
}

int ServeGetFlowStats(struct soap* soap) {
    struct ns_GetFlowStats request;
    if (ReadRequest(soap, &request, "ns-GetFlowStats", soap_default_ns_GetFlowStats,
                    soap_get_ns_GetFlowStats))
        return soap->error;
    sGetStats result{};
    if (OperationResult(soap, ns_GetFlowStats(soap, &result))) return soap->error;
    return SendRecord(soap, "sGetStats", &result, soap_put_sGetStats);
}

int ServeGetFlowsLogs(struct soap* soap) {
    struct ns_GetFlowsLogs request;
    if (ReadRequest(soap, &request, "ns-GetFlowsLogs", soap_default_ns_GetFlowsLogs,
                    soap_get_ns_GetFlowsLogs))
        return soap->error;
    sGetFlowsLogs result{};
    if (OperationResult(soap, ns_GetFlowsLogs(soap, &result))) return soap->error;
    return SendRecord(soap, "sGetFlowsLogs", &result, soap_put_sGetFlowsLogs);
}

int ServeChangeContext(struct soap* soap) {
    struct ns_ChangeContext request;
    if (ReadRequest(soap, &request, "ns-ChangeContext", soap_default_ns_ChangeContext,
                    soap_get_ns_ChangeContext))
        return soap->error;
    bool result = false;
    if (OperationResult(soap,
                        ns_ChangeContext(soap, request.pContextAndFilesArray, request.sLossFile,
                                         request.sDelayFile, request.pContext, &result)))
        return soap->error;
    return SendBoolean(soap, "ns-ChangeContextResponse", "pbContextAndFilesReceived", result);
}

int ServeChangeConfiguration(struct soap* soap) {
    struct ns_ChangeConfiguration request;
    if (ReadRequest(soap, &request, "ns-ChangeConfiguration", soap_default_ns_ChangeConfiguration,
                    soap_get_ns_ChangeConfiguration))
        return soap->error;
    bool result = false;
    if (OperationResult(soap, ns_ChangeConfiguration(soap, request.sNewConfig, &result)))
        return soap->error;
    return SendBoolean(soap, "ns-ChangeConfigurationResponse", "pbConfigurationChanged", result);
}

int ServeGetCurrentConfiguration(struct soap* soap) {
    struct ns_GetCurrentConfiguration request;
    if (ReadRequest(soap, &request, "ns-GetCurrentConfiguration",
                    soap_default_ns_GetCurrentConfiguration, soap_get_ns_GetCurrentConfiguration))
        return soap->error;
    sConfiguration result{};
    if (OperationResult(soap, ns_GetCurrentConfiguration(soap, &result))) return soap->error;
    return SendRecord(soap, "sConfiguration", &result, soap_put_sConfiguration);
}

int ServeResetServer(struct soap* soap) {
    struct ns_ResetServer request;
    if (ReadRequest(soap, &request, "ns-ResetServer", soap_default_ns_ResetServer,
                    soap_get_ns_ResetServer))
        return soap->error;
    bool result = false;
    if (OperationResult(soap, ns_ResetServer(soap, request.bAll, &result))) return soap->error;
    return SendBoolean(soap, "ns-ResetServerResponse", "pbResetDone", result);
}

int ServeGetServerInfo(struct soap* soap) {
    struct ns_GetServerInfo request;
    if (ReadRequest(soap, &request, "ns-GetServerInfo", soap_default_ns_GetServerInfo,
                    soap_get_ns_GetServerInfo))
        return soap->error;
    sGetServerInfo result{};
    if (OperationResult(soap, ns_GetServerInfo(soap, &result))) return soap->error;
    return SendRecord(soap, "sGetServerInfo", &result, soap_put_sGetServerInfo);
}

int ServeCreateLawThread(struct soap* soap) {
    struct ns_CreateLawThread request;
    if (ReadRequest(soap, &request, "ns-CreateLawThread", soap_default_ns_CreateLawThread,
                    soap_get_ns_CreateLawThread))
        return soap->error;
    sLawThread result{};
    if (OperationResult(soap,
                        ns_CreateLawThread(soap, request.nLawType, request.psInLawThread, &result)))
        return soap->error;
    return SendRecord(soap, "sLawThread", &result, soap_put_sLawThread);
}

int ServeChangeUnit(struct soap* soap) {
    struct ns_ChangeUnit request;
    if (ReadRequest(soap, &request, "ns-ChangeUnit", soap_default_ns_ChangeUnit,
                    soap_get_ns_ChangeUnit))
        return soap->error;
    bool result = false;
    if (OperationResult(soap, ns_ChangeUnit(soap, request.bUseKibi, &result))) return soap->error;
    return SendBoolean(soap, "ns-ChangeUnitResponse", "pbUnitChanged", result);
}

int ServeSetEtherealName(struct soap* soap) {
    struct ns_SetEtherealName request;
    if (ReadRequest(soap, &request, "ns-SetEtherealName", soap_default_ns_SetEtherealName,
                    soap_get_ns_SetEtherealName))
        return soap->error;
    sSetEtherealName result{};
    if (OperationResult(soap, ns_SetEtherealName(soap, request.sEth, &result))) return soap->error;
    return SendRecord(soap, "sSetEtherealName", &result, soap_put_sSetEtherealName);
}

}  // namespace

const RequestHandler kRequestHandlers[24] = {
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

extern "C" int soap_serve_request(struct soap* soap) {
    // The request element matches whatever its prefix (but the envelope's).
    if (soap_peek_element(soap) == SOAP_OK) pellix::wire::DropMessagePrefix(soap);
    for (const RequestHandler& handler : kRequestHandlers) {
        if (!soap_match_tag(soap, soap->tag, handler.requestElement)) return handler.serve(soap);
    }
    return soap->error = SOAP_NO_METHOD;
}
