// The request dispatcher and the 24 request handlers of the service.
//
// A handler reads its request element with the generated reader, runs the operation and writes
// the response: for a boolean result the element named after the operation with "Response"
// appended, holding the one result field; for a record result the record's own element, named
// after its type. Responses carry no encoding style and no references.
//
// Thread safety: every function works on the given context only; connection threads call them
// concurrently on their own contexts.
#pragma once

struct soap;

// One request element of the service and its handler, in dispatch order.
struct RequestHandler {
    const char* requestElement;
    int (*serve)(struct soap* soap);
};

// The 24 handlers in dispatch order.
extern const RequestHandler kRequestHandlers[24];

// The dispatcher (soap_serve_request, declared by the stub compiler): reads the name of the first
// Body element and calls the matching handler; SOAP_NO_METHOD when no operation matches.
// The request loop (soap_serve) is in HTTPServer.cpp.
