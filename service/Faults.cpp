#include "service/Faults.h"

#include <cstdio>

#include "soapH.h"

namespace {

// A validation fault names what failed (a short text of ours, at most kWhatChars) and up to two
// names from the request (a type or an id, and the element's tag), each up to SOAP_TAGLEN - 1
// characters: shown to at most kNameChars each, the whole text always fits the message buffer.
constexpr int kWhatChars = 48;
constexpr int kNameChars = (static_cast<int>(sizeof(soap::msgbuf)) - 128) / 2;
static_assert(kNameChars > 0 &&
              2 * kNameChars + kWhatChars + 64 <= static_cast<int>(sizeof(soap::msgbuf)));

const char* ValidationText(struct soap* soap, const char* what, const char* name) {
    if (soap->tag[0] != '\0') {
        std::snprintf(soap->msgbuf, sizeof(soap->msgbuf),
                      "Validation constraint violation: %.*s%.*s in element <%.*s>", kWhatChars,
                      what, kNameChars, name != nullptr ? name : "", kNameChars, soap->tag);
    } else {
        std::snprintf(soap->msgbuf, sizeof(soap->msgbuf),
                      "Validation constraint violation: %.*s%.*s", kWhatChars, what, kNameChars,
                      name != nullptr ? name : "");
    }
    return soap->msgbuf;
}

}  // namespace

int ServerFault(struct soap* soap, const char* text) {
    if (soap == nullptr) return SOAP_FAULT;
    return soap_receiver_fault(soap, text, nullptr);
}

void SetFaultText(struct soap* soap, const char** code, const char** text) {
    if (*text != nullptr) return;
    switch (soap->error) {
        case SOAP_TAG_MISMATCH:
            *text = ValidationText(soap, "tag name or namespace mismatch", nullptr);
            break;
        case SOAP_TYPE:
            *text = ValidationText(soap, "data type mismatch ", soap->type);
            break;
        case SOAP_SYNTAX_ERROR:
            *text = "Well-formedness violation";
            break;
        case SOAP_IOB:
            *text = "Array index out of bounds";
            break;
        case SOAP_MUSTUNDERSTAND:
            std::snprintf(soap->msgbuf, sizeof(soap->msgbuf),
                          "The data in element '%s' must be understood but cannot be handled",
                          soap->tag);
            *text = soap->msgbuf;
            *code = "SOAP-ENV:MustUnderstand";
            break;
        case SOAP_EOM:
            *text = "Out of memory";
            break;
        case SOAP_DUPLICATE_ID:
            *text = ValidationText(soap, "multiple definitions of id ", soap->id);
            break;
        case SOAP_MISSING_ID:
            *text = ValidationText(soap, "missing id for ref ", soap->id);
            break;
        case SOAP_HREF:
            *text = ValidationText(soap, "incompatible object type ref/id pair ", soap->id);
            break;
        default:
            break;
    }
}

int SendServiceFault(struct soap* soap, bool encodingStyleOnBody) {
    int status = soap->error;
    if (status == SOAP_OK || status == SOAP_STOP) return soap_closesock(soap);
    soap->keep_alive = 0;
    soap_set_fault(soap);
    soap->encodingStyle = nullptr;
    soap->error = SOAP_OK;
    bool withStyle = encodingStyleOnBody && soap->version == 1;
    auto writeEnvelope = [&] {
        if (soap_envelope_begin_out(soap) || soap_putheader(soap)) return true;
        soap->part = SOAP_IN_BODY;
        if (soap_element(soap, "SOAP-ENV:Body", 0, nullptr)) return true;
        if (withStyle && soap_attribute(soap, "SOAP-ENV:encodingStyle",
                                        "http://schemas.xmlsoap.org/soap/encoding/"))
            return true;
        return soap_element_start_end_out(soap, nullptr) || soap_putfault(soap) ||
               soap_body_end_out(soap) || soap_envelope_end_out(soap);
    };
    soap_serializeheader(soap);
    soap_serializefault(soap);
    if (soap_begin_count(soap) == SOAP_OK) {
        if (soap->mode & SOAP_IO_LENGTH) writeEnvelope();
        soap_end_count(soap);
        if (soap_response(soap, status) == SOAP_OK && !writeEnvelope()) soap_end_send(soap);
    }
    soap_closesock(soap);
    return soap->error = status;
}
