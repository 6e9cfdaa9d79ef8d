// The operations of the remote-control service (kOperationCount of them), in dispatch order: the
// operations of the service schema (schema/pellix.gsoap.h), which service/pellix.wsdl describes
// for clients (tests/scripts/wsdl_schema_test.py compares the two).
//
// Each takes the runtime context of the request (null for a local caller such as the status
// window or the start-up), the request's fields in order (scalars, enumerations and by-value
// records by value, pointer fields as read, possibly null, the two sFiles[100] lists as the
// address of their first entry), and last the address of the result, which the caller owns and
// has preset (a bool to false, a record to all zeros).
//
// Returns 0 to have the result written as the response; SOAP_FAULT (12) to refuse the request
// (answered with a Client fault without text); any other runtime error code is answered with the
// fault the runtime gives that code.
//
// Thread safety: operations run concurrently on the connection threads and on local callers'
// threads; each documents the shared state it touches.
//
// The stub compiler declares the same functions in soapStub.h; this header is what the service
// and local callers include.
#pragma once

#include "schema/Records.h"

// How many operations the service has: the one place the number is written.
constexpr int kOperationCount = 24;

int ns_ConnectToServer(struct soap* soap, struct sServerConnection* result);
int ns_DisconnectFromServer(struct soap* soap, bool bStartBoth, bool* pbDisconnectFromServer);
int ns_IsDriverInitialized(struct soap* soap, bool* pbIsDriverInitialized);
int ns_GetDriverInfo(struct soap* soap, struct sGetDriverInfo* result);
int ns_GetAlarm(struct soap* soap, struct sAlarmData* result);
int ns_ActiveInterface(struct soap* soap, enum eInterface nInterfaceToActivate,
                       bool* pbInterfaceActivated);
int ns_InactiveInterface(struct soap* soap, enum eInterface nInterfaceToInactivate,
                         bool* pbInterfaceInactivated);
int ns_DefineInterface(struct soap* soap, struct sDefineInterface* pDefineInterface,
                       struct sDefineInterface* pOppositeInterface, bool* pbInterfaceDefined);
int ns_ChangeMask(struct soap* soap, int nMaskId, int nFlowId, enum eInterface nInterfaceConcerned,
                  bool* pbMaskChanged);
int ns_ChangeDelayLaw(struct soap* soap, int nDelayLawId, int nFlowId,
                      enum eInterface nInterfaceConcerned, struct sNewLawParameters sNP,
                      bool* pbDelayLawChanged);
int ns_ChangeLossLaw(struct soap* soap, int nLossLawId, int nFlowId,
                     enum eInterface nInterfaceConcerned, struct sNewLawParameters sNP,
                     bool* pbDelayLawChanged);
int ns_ChangePacketImpairmentLaw(struct soap* soap, int nPacketImpairmentLawId, int nFlowId,
                                 enum eInterface nInterfaceConcerned,
                                 bool* pbPacketImpairmentLawChanged);
int ns_StartFlow(struct soap* soap, struct sStartFlow stStartFlow, bool* pbFlowStarted);
int ns_StopFlow(struct soap* soap, int nFlowId, bool* pbFlowStopped);
int ns_GetFlowStats(struct soap* soap, struct sGetStats* result);
int ns_GetFlowsLogs(struct soap* soap, struct sGetFlowsLogs* result);
int ns_ChangeContext(struct soap* soap, arrayOfData* pContextAndFilesArray,
                     struct sFiles sLossFile[100], struct sFiles sDelayFile[100],
                     struct sContext* pContext, bool* pbContextAndFilesReceived);
int ns_ChangeConfiguration(struct soap* soap, struct sConfiguration sNewConfig,
                           bool* pbConfigurationChanged);
int ns_GetCurrentConfiguration(struct soap* soap, struct sConfiguration* result);
int ns_ResetServer(struct soap* soap, bool bAll, bool* pbResetDone);
int ns_GetServerInfo(struct soap* soap, struct sGetServerInfo* result);
int ns_CreateLawThread(struct soap* soap, enum eLawType nLawType, struct sLawThread* psInLawThread,
                       struct sLawThread* result);
int ns_ChangeUnit(struct soap* soap, bool bUseKibi, bool* pbUnitChanged);
int ns_SetEtherealName(struct soap* soap, struct sSetEtherealName* sEth,
                       struct sSetEtherealName* result);

// The bodies of "ns-StopFlow" and "ns-ResetServer" without their prologue: the registration
// operations run them (a disconnection stops every flow, a registration clears the counters)
// whatever the refusal rules would say at that moment. Same results as the operations.
int StopFlowBody(int nFlowId, bool* pbFlowStopped);
int ResetServerBody(bool bAll, bool* pbResetDone);
