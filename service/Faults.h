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

// The fault texts of this service for the runtime's reading errors (installed as the context's
// fseterror hook): "Validation constraint violation: %s%s in element <%s>" for tag and type
// mismatches and reference errors, "Well-formedness violation", "Array index out of bounds",
// the must-understand and out-of-memory texts. A text already set is kept.
void SetFaultText(struct soap* soap, const char** code, const char** text);

// Writes the pending error of the context as a SOAP fault (in the request's SOAP version, HTTP
// 500, or 400 for a SOAP 1.2 sender fault) and ends the connection's keep-alive. With
// `encodingStyleOnBody` the SOAP 1.1 Body carries the SOAP 1.1 encoding style.
int SendServiceFault(struct soap* soap, bool encodingStyleOnBody);
