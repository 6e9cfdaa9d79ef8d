// Fault answers that operations give besides the refusal (SOAP_FAULT with no text).
//
// Thread safety: each call touches only the given context.
#pragma once

struct soap;

// Sets a "SOAP-ENV:Server" fault with the given text on the request's context and returns
// SOAP_FAULT. A local caller (null context) just gets SOAP_FAULT.
int ServerFault(struct soap* soap, const char* text);

// The answer of an operation that this build does not provide yet: a Server fault "not built".
inline int NotBuilt(struct soap* soap) {
    return ServerFault(soap, "not built");
}
