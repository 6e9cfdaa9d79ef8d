#include "schema/WireRules.h"

#include <locale.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>

namespace pellix::wire {
namespace {

// Other XML Schema types that a number field accepts in an xsi:type besides its own.
constexpr std::initializer_list<const char*> kSignedNarrower = {":int", ":short", ":byte"};
constexpr std::initializer_list<const char*> kUnsignedNarrower = {":unsignedInt", ":unsignedShort",
                                                                  ":unsignedByte"};
constexpr std::initializer_list<const char*> kByte = {":byte"};
constexpr std::initializer_list<const char*> kUnsignedByte = {":unsignedByte"};
constexpr std::initializer_list<const char*> kUnsigned64 = {
    ":positiveInteger", ":nonNegativeInteger", ":unsignedLong",
    ":unsignedInt",     ":unsignedShort",      ":unsignedByte"};
constexpr std::initializer_list<const char*> kAnyNumber = {":float",
                                                           ":double",
                                                           ":decimal",
                                                           ":integer",
                                                           ":long",
                                                           ":int",
                                                           ":short",
                                                           ":byte",
                                                           ":unsignedLong",
                                                           ":unsignedInt",
                                                           ":unsignedShort",
                                                           ":unsignedByte",
                                                           ":positiveInteger",
                                                           ":negativeInteger",
                                                           ":nonPositiveInteger",
                                                           ":nonNegativeInteger"};

bool TypeAccepted(struct soap* soap, const char* expected,
                  std::initializer_list<const char*> alsoAccepted) {
    if (!*soap->type) return true;
    if (expected && !soap_match_tag(soap, soap->type, expected)) return true;
    for (const char* other : alsoAccepted) {
        if (!soap_match_tag(soap, soap->type, other)) return true;
    }
    return false;
}

// One number element: the runtime's own reader (soap_inint and its sisters) with the text
// conversion replaced. `convert` gets the element's text, trimmed, or null when the runtime has
// none to give, and returns SOAP_OK or sets soap->error.
template <typename T, typename Convert>
T* ReadNumber(struct soap* soap, const char* tag, T* p, const char* type, int t,
              std::initializer_list<const char*> alsoAccepted, Convert convert) {
    if (BeginElement(soap, tag, 0, nullptr)) return nullptr;
    if (!TypeAccepted(soap, type, alsoAccepted)) {
        soap->error = SOAP_TYPE;
        return nullptr;
    }
    p = static_cast<T*>(
        soap_id_enter(soap, ElementId(soap), p, t, sizeof(T), nullptr, nullptr, nullptr, nullptr));
    if (!p) return nullptr;
    if (*soap->href != '#') {
        const int err = convert(soap, soap_value(soap), p);
        if ((soap->body && EndElement(soap, tag)) || err) return nullptr;
    } else {
        p = static_cast<T*>(
            soap_id_forward(soap, soap->href, p, 0, t, t, sizeof(T), 0, nullptr, nullptr));
        if (soap->body && EndElement(soap, tag)) return nullptr;
    }
    return p;
}

// Empty text reads 0; any other text is the runtime's to read.
template <typename T>
auto EmptyIsZero(int (*runtime)(struct soap*, const char*, T*)) {
    return [runtime](struct soap* soap, const char* text, T* value) {
        if (text && !*text) {
            *value = 0;
            return SOAP_OK;
        }
        return runtime(soap, text, value);
    };
}

// Empty text is a type error like any other unreadable number; any other text is the runtime's.
template <typename T>
auto EmptyIsTypeError(int (*runtime)(struct soap*, const char*, T*)) {
    return [runtime](struct soap* soap, const char* text, T* value) {
        if (text && !*text) return soap->error = SOAP_TYPE;
        return runtime(soap, text, value);
    };
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool EqualsIgnoringCase(const char* text, const char* word) {
    for (; *text && *word; ++text, ++word) {
        const char a =
            (*text >= 'a' && *text <= 'z') ? static_cast<char>(*text - 'a' + 'A') : *text;
        const char b =
            (*word >= 'a' && *word <= 'z') ? static_cast<char>(*word - 'a' + 'A') : *word;
        if (a != b) return false;
    }
    return *text == *word;
}

// The reading of "%I64u": an optional sign and decimal digits, whatever follows ignored; a
// negative number wraps modulo 2^64 and a number beyond 64 bits reads the largest value, as the
// C library's unsigned conversions do.
int TextToULONG64(struct soap* soap, const char* text, ULONG64* value) {
    if (!text) return soap->error;
    const char* digits = (*text == '+' || *text == '-') ? text + 1 : text;
    if (!IsDigit(*digits)) return soap->error = SOAP_TYPE;
    *value = std::strtoull(text, nullptr, 10);
    return SOAP_OK;
}

// Length of the decimal number at the start of `text`: optional sign, digits with an optional
// decimal point (at least one digit), optional exponent; 0 when the text does not begin with one.
std::size_t DecimalPrefixLength(const char* text) {
    std::size_t i = (*text == '+' || *text == '-') ? 1 : 0;
    std::size_t digits = 0;
    for (; IsDigit(text[i]); ++i) ++digits;
    if (text[i] == '.') {
        for (++i; IsDigit(text[i]); ++i) ++digits;
    }
    if (digits == 0) return 0;
    if (text[i] == 'e' || text[i] == 'E') {
        std::size_t j = i + 1;
        if (text[j] == '+' || text[j] == '-') ++j;
        if (IsDigit(text[j])) {
            while (IsDigit(text[j])) ++j;
            i = j;
        }
    }
    return i;
}

locale_t CLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

int TextToDouble(struct soap* soap, const char* text, double* value) {
    if (!text) return soap->error;
    if (EqualsIgnoringCase(text, "INF") || EqualsIgnoringCase(text, "+INF")) {
        *value = DBL_MAX;
        return SOAP_OK;
    }
    if (EqualsIgnoringCase(text, "-INF")) {
        *value = -DBL_MAX;
        return SOAP_OK;
    }
    if (EqualsIgnoringCase(text, "NaN")) {
        *value = std::numeric_limits<double>::quiet_NaN();
        return SOAP_OK;
    }
    const std::size_t length = DecimalPrefixLength(text);
    if (length == 0) return soap->error = SOAP_TYPE;
    // Only the number itself goes to the converter, which would otherwise also take hexadecimal
    // forms and words such as "infinity".
    const std::string number(text, length);
    *value = strtod_l(number.c_str(), nullptr, CLocale());
    return SOAP_OK;
}

}  // namespace

int BeginElement(struct soap* soap, const char* tag, int nillable, const char* type) {
    if (tag && *tag && !std::strchr(tag, ':') && soap_peek_element(soap) == SOAP_OK) {
        char* colon = std::strchr(soap->tag, ':');
        if (colon && !std::strcmp(colon + 1, tag)) {
            const std::string inEnvelope = std::string("SOAP-ENV:") + tag;
            if (soap_match_tag(soap, soap->tag, inEnvelope.c_str()) != SOAP_OK) {
                // The runtime matches the peeked name; without its prefix it is the bare name.
                std::memmove(soap->tag, colon + 1, std::strlen(colon + 1) + 1);
            }
        }
    }
    return soap_element_begin_in(soap, tag, nillable, type);
}

namespace {

const char* LocalName(const char* name) {
    const char* colon = std::strchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

}  // namespace

int EndElement(struct soap* soap, const char* tag) {
    if (soap_element_end_in(soap, tag)) return soap->error;
    // The runtime leaves the end tag's name in soap->tag.
    if (tag == nullptr || *tag == '\0' || *tag == '-') return SOAP_OK;
    if (std::strcmp(LocalName(soap->tag), LocalName(tag)) != 0)
        return soap->error = SOAP_SYNTAX_ERROR;
    return SOAP_OK;
}

int PeekArrayItem(struct soap* soap) {
    if (soap_peek_element(soap) != SOAP_OK || !soap->position) return SOAP_OK;
    const char* text = soap_attr_value(soap, "SOAP-ENC:position", 0, 0);
    if (text == nullptr) return SOAP_OK;
    // "[i]" or "[i,j,...]": every index a decimal number within an int.
    for (const char* p = text; *p != '\0'; ++p) {
        if (!IsDigit(*p) && *p != '-') continue;
        const bool negative = *p == '-';
        if (negative) ++p;
        unsigned long long value = 0;
        for (; IsDigit(*p); ++p) {
            value = value * 10 + static_cast<unsigned long long>(*p - '0');
            if (value > static_cast<unsigned long long>(std::numeric_limits<int>::max()))
                return soap->error = SOAP_IOB;
        }
        if (negative && value != 0) return soap->error = SOAP_IOB;
        if (*p == '\0') break;
    }
    return SOAP_OK;
}

void DropMessagePrefix(struct soap* soap) {
    char* colon = std::strchr(soap->tag, ':');
    if (colon == nullptr) return;
    const std::string inEnvelope = std::string("SOAP-ENV:") + (colon + 1);
    if (soap_match_tag(soap, soap->tag, inEnvelope.c_str()) != SOAP_OK)
        std::memmove(soap->tag, colon + 1, std::strlen(colon + 1) + 1);
}

const char* ElementId(struct soap* soap) {
    thread_local char id[sizeof(soap->id)];
    std::memcpy(id, soap->id, sizeof(id));
    id[sizeof(id) - 1] = '\0';
    return id;
}

bool SkipUnreferenced(struct soap* soap) {
    // A failed peek is the runtime's to report.
    if (soap_peek_element(soap) != SOAP_OK) return false;
    if (*soap->id) {
        // Present in the table: a reference waits for it (no value yet), or it is a second
        // definition of the id, read for the duplicate-id fault that ends the request.
        if (soap_lookup(soap, soap->id) != nullptr) return false;
    }
    soap->error = SOAP_TAG_MISMATCH;
    return true;
}

int WriteArrayStart(struct soap* soap, const char* tag, int id, const char* type,
                    const char* offset) {
    // Plain XML (no SOAP version) has no array attributes at all: the runtime's form stands.
    if (!type || !*type || soap->version == 0) {
        return soap_array_begin_out(soap, tag, id, type, offset);
    }
    if (soap_element(soap, tag, id, "SOAP-ENC:Array")) return soap->error;
    if (soap->version == 1) {
        if (offset && soap_attribute(soap, "SOAP-ENC:offset", offset)) return soap->error;
        if (soap_attribute(soap, "SOAP-ENC:arrayType", type)) return soap->error;
    } else {
        // SOAP 1.2: the item type before the first bracket, the size when the first bracket
        // holds one ("xsd:byte[8]": 8; "xsd:long[][17]": none).
        const std::string arrayType(type);
        const std::size_t open = arrayType.find('[');
        if (open != std::string::npos) {
            if (soap_attribute(soap, "SOAP-ENC:itemType", arrayType.substr(0, open).c_str())) {
                return soap->error;
            }
            const std::size_t close = arrayType.find(']', open);
            if (close != std::string::npos && close > open + 1 &&
                soap_attribute(soap, "SOAP-ENC:arraySize",
                               arrayType.substr(open + 1, close - open - 1).c_str())) {
                return soap->error;
            }
        }
    }
    return soap_element_start_end_out(soap, nullptr);
}

int RefuseSurplusItem(struct soap* soap) {
    if (soap->mode & SOAP_C_NOIOB) return SOAP_OK;
    const int next = soap_peek_element(soap);
    if (next == SOAP_OK) return soap->error = SOAP_IOB;
    if (next == SOAP_NO_TAG) return soap->error = SOAP_OK;
    return next;
}

int* ReadInt(struct soap* soap, const char* tag, int* p, const char* type, int t) {
    return ReadNumber(soap, tag, p, type, t, kSignedNarrower, EmptyIsZero(soap_s2int));
}

unsigned int* ReadUnsignedInt(struct soap* soap, const char* tag, unsigned int* p, const char* type,
                              int t) {
    return ReadNumber(soap, tag, p, type, t, kUnsignedNarrower, EmptyIsZero(soap_s2unsignedInt));
}

char* ReadByte(struct soap* soap, const char* tag, char* p, const char* type, int t) {
    return ReadNumber(soap, tag, p, type, t, kByte, EmptyIsTypeError(soap_s2byte));
}

unsigned char* ReadUnsignedByte(struct soap* soap, const char* tag, unsigned char* p,
                                const char* type, int t) {
    return ReadNumber(soap, tag, p, type, t, kUnsignedByte, EmptyIsTypeError(soap_s2unsignedByte));
}

ULONG64* ReadULONG64(struct soap* soap, const char* tag, ULONG64* p, const char* type, int t) {
    return ReadNumber(soap, tag, p, type, t, kUnsigned64, TextToULONG64);
}

double* ReadDouble(struct soap* soap, const char* tag, double* p, const char* type, int t) {
    return ReadNumber(soap, tag, p, type, t, kAnyNumber, TextToDouble);
}

int WriteDouble(struct soap* soap, const char* tag, int id, const double* p, const char* type,
                int t) {
    // The runtime writes "INF" only for infinities; the protocol's "INF" reads back as the
    // largest finite double, which must write "INF" again.
    if (!std::isnan(*p) && std::fabs(*p) >= DBL_MAX && !std::isinf(*p)) {
        const double infinity = std::copysign(HUGE_VAL, *p);
        return soap_outdouble(soap, tag, id, &infinity, type, t);
    }
    return soap_outdouble(soap, tag, id, p, type, t);
}

}  // namespace pellix::wire
