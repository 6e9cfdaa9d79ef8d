// libFuzzer harness over the request readers: the first byte chooses a request, the rest is read
// as one SOAP message whose Body holds it. "ns-ChangeContext" reaches every record, array and
// number reader and the uploaded-file list; "ns-DefineInterface" pointer arguments and
// references; "ns-ChangeDelayLaw" enumerations and doubles.
#include <cstdint>
#include <sstream>
#include <string>

#include "schema/Records.h"
#include "soapH.h"

namespace {

template <typename T>
void ReadRequest(soap* context, T* (*get)(soap*, T*, const char*, const char*), const char* tag) {
    T request;
    if (soap_begin_recv(context) || soap_envelope_begin_in(context) || soap_recv_header(context) ||
        soap_body_begin_in(context)) {
        return;
    }
    if (!get(context, &request, tag, nullptr)) return;
    if (soap_body_end_in(context) || soap_envelope_end_in(context)) return;
    soap_end_recv(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    soap* context = soap_new1(SOAP_IO_KEEPALIVE);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    context->is = &in;
    switch (data[0] % 3) {
        case 0:
            ReadRequest<struct ns_ChangeContext>(context, soap_get_ns_ChangeContext,
                                                 "ns-ChangeContext");
            break;
        case 1:
            ReadRequest<struct ns_DefineInterface>(context, soap_get_ns_DefineInterface,
                                                   "ns-DefineInterface");
            break;
        default:
            ReadRequest<struct ns_ChangeDelayLaw>(context, soap_get_ns_ChangeDelayLaw,
                                                  "ns-ChangeDelayLaw");
            break;
    }
    soap_destroy(context);
    soap_end(context);
    soap_free(context);
    return 0;
}
