#include "service/Faults.h"

#include "soapH.h"

int ServerFault(struct soap* soap, const char* text) {
    if (soap == nullptr) return SOAP_FAULT;
    return soap_receiver_fault(soap, text, nullptr);
}
