// The line splitter and the small scanner shared by the flow definition and the application-level
// readers.
//
// Thread safety: stateless; any thread may call these at any time. Nothing here allocates. Every
// read is bounded by the text length given (the scanner also stops at a NUL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Longest line GetNextLine returns and longest token spscanf keeps.
constexpr int kMaxScanLine = 255;

// Returns the next line of 1 to 255 characters ended by CR LF, skipping empty and longer lines.
// *text and *length are advanced past the returned line's CR LF. Returns false (with *line null and
// *lineLength 0) when no CR LF is left.
bool GetNextLine(const char** text, int* length, const char** line, int* lineLength);

// One destination of spscanf: an int32 for "%d" and "%h", or a bounded text buffer for "%s" (a
// longer token is cut to capacity - 1 characters and always NUL-terminated).
struct ScanTarget {
    int32_t* number = nullptr;
    char* text = nullptr;
    size_t capacity = 0;

    ScanTarget(int32_t* value) : number(value) {}
    ScanTarget(char* buffer, size_t size) : text(buffer), capacity(size) {}
    template <size_t N>
    ScanTarget(char (&buffer)[N]) : text(buffer), capacity(N) {}
};

// Scans one line of `text` after `format`. "%s" takes a token up to a blank, tab, CR or LF; "%d"
// the leading decimal number of a token ended by a blank, ".", ",", "/", tab, CR or LF; "%h" the
// leading hexadecimal number of a token ended by a blank, ".", ":", "/", tab, CR or LF. Other
// format characters are skipped, not matched. Stops at the end of the format or the text, at CR or
// LF, or when a conversion has no destination of its kind left. Returns the conversions made.
int spscanf(std::string_view text, const char* format, std::initializer_list<ScanTarget> targets);
