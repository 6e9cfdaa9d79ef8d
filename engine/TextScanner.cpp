#include "engine/TextScanner.h"

#include <algorithm>
#include <cstring>

#include "platform/Trace.h"

bool GetNextLine(const char** text, int* length, const char** line, int* lineLength) {
    *line = nullptr;
    *lineLength = 0;
    if (text == nullptr || *text == nullptr || length == nullptr) return false;
    const char* start = *text;
    const char* end = *text + (*length > 0 ? *length : 0);
    for (const char* p = start; end - p >= 2; ++p) {
        if (p[0] != '\r' || p[1] != '\n') continue;
        int size = static_cast<int>(p - start);
        const char* next = p + 2;
        if (size > kMaxScanLine) {
            TRACE_IF(TRACE_FLOW, "Line too long (%d/%d)", size, kMaxScanLine);
        } else if (size == 0) {
            TRACE_IF(TRACE_FLOW, "Line empty");
        } else {
            *line = start;
            *lineLength = size;
            *length -= static_cast<int>(next - *text);
            *text = next;
            return true;
        }
        start = next;
        p = next - 1;
    }
    *length -= static_cast<int>(start - *text);
    *text = start;
    return false;
}

namespace {

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// Copies the token at text[*pos] up to the first separator into token (at most kMaxScanLine).
void TakeToken(std::string_view text, size_t* pos, const char* separators, char* token) {
    int size = 0;
    while (*pos < text.size() && text[*pos] != '\0' &&
           std::strchr(separators, text[*pos]) == nullptr) {
        if (size < kMaxScanLine) token[size++] = text[*pos];
        ++*pos;
    }
    token[size] = '\0';
}

// After a number token: the separator and the blanks after it are skipped; a line end stays.
void SkipNumberSeparator(std::string_view text, size_t* pos) {
    if (*pos < text.size() && text[*pos] != '\0' && !IsLineEnd(text[*pos])) ++*pos;
    while (*pos < text.size() && text[*pos] == ' ') ++*pos;
}

int32_t LeadingDecimal(const char* token) {
    bool negative = false;
    if (*token == '-' || *token == '+') negative = *token++ == '-';
    uint32_t value = 0;
    for (; *token >= '0' && *token <= '9'; ++token) value = value * 10u + uint32_t(*token - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}

int32_t LeadingHex(const char* token) {
    uint32_t value = 0;
    for (int digit; (digit = HexDigitValue(*token)) >= 0; ++token)
        value = value * 16u + uint32_t(digit);
    return static_cast<int32_t>(value);
}

}  // namespace

int spscanf(std::string_view text, const char* format, std::initializer_list<ScanTarget> targets) {
    if (format == nullptr) return 0;
    const ScanTarget* target = targets.begin();
    size_t pos = 0;
    int made = 0;
    char token[kMaxScanLine + 1];
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%') continue;
        char kind = *++f;
        if (kind == '\0') break;
        if (kind != 's' && kind != 'd' && kind != 'h') continue;
        if (pos >= text.size() || text[pos] == '\0' || IsLineEnd(text[pos])) break;
        if (target == targets.end()) break;
        if (kind == 's') {
            if (target->text == nullptr || target->capacity == 0) break;
            TakeToken(text, &pos, " \t\n\r", token);
            size_t keep = std::min(std::strlen(token), target->capacity - 1);
            std::memcpy(target->text, token, keep);
            target->text[keep] = '\0';
            while (pos < text.size() && text[pos] == ' ') ++pos;
            TRACE_IF(TRACE_MASK, "spscanf(s):#%d  is '%s' -> %s", made, token, target->text);
        } else {
            if (target->number == nullptr) break;
            TakeToken(text, &pos, kind == 'd' ? " .,/\t\n\r" : " .:/\t\n\r", token);
            SkipNumberSeparator(text, &pos);
            if (kind == 'd') {
                *target->number = LeadingDecimal(token);
                TRACE_IF(TRACE_MASK, "spscanf(d):#%d  is '%s' -> %d", made, token, *target->number);
            } else {
                *target->number = LeadingHex(token);
                TRACE_IF(TRACE_MASK, "spscanf(h):#%d  is '%s' -> x%x", made, token,
                         static_cast<unsigned>(*target->number));
            }
        }
        ++target;
        ++made;
    }
    return made;
}
