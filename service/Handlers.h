// The request dispatcher and the request handlers of the service, one per operation (Operations.h).
//
// A handler reads its request element with the generated reader, runs the operation and writes
// the response: for a boolean result the element named after the operation with "Response"
// appended, holding the one result field; for a record result the record's own element, named
// after its type. Responses carry no encoding style and no references.
//
// Thread safety: every function works on the given context only; connection threads call them
// concurrently on their own contexts.
#pragma once

#include "service/Operations.h"

struct soap;

// One request element of the service and its handler, in dispatch order.
struct RequestHandler {
    const char* requestElement;
    int (*serve)(struct soap* soap);
};

// The handlers in dispatch order, every one set (the definition checks it).
extern const RequestHandler kRequestHandlers[kOperationCount];

// The dispatcher (soap_serve_request, declared by the stub compiler): reads the name of the first
// Body element and calls the matching handler; SOAP_NO_METHOD when no operation matches.
// The request loop (soap_serve) is in HTTPServer.cpp.
