// CXNamedColors: a colour value written and read as a name, as "#RRGGBB", as "R,G,B" decimal
// text, or as a reference to one of the 31 system colours (indexes of the Windows COLOR_
// constants), resolved each time it is read so that it follows the desktop's colour scheme.
//
// The value is 32 bits: top bit clear, a colour 0x00BBGGRR (red in the low byte); top bit set, a
// system colour reference whose index is in the low bits. The table of 180 rows {value, name}:
// row 0 "OrvelBlue", rows 1-140 the HTML/X11 colour names, rows 141-179 the system colour names.
//
// How a view uses it: it resolves colour texts (the HTML-like control's COLOR and BGCOLOR) with
// SetFromText and GetRGB, and installs once, on its UI thread at start, a resolver of the system
// colours from the toolkit's settings (SetSystemColorResolver); without one, a fixed light scheme
// answers.
//
// Thread safety: a CXNamedColors object is a plain value (copy it freely; one object is not to be
// written by two threads at once). The table is constant. The resolver is an atomic pointer: it
// may be installed from any thread and must itself be callable from any thread that reads a
// colour.
#pragma once

#include <cstddef>
#include <cstdint>

// The system colour of an index 0..30 as 0x00BBGGRR.
using SystemColorResolver = uint32_t (*)(int index);
// Null puts back the built-in light scheme.
void SetSystemColorResolver(SystemColorResolver resolver);

class CXNamedColors {
  public:
    static constexpr int kRowCount = 180;
    static constexpr int kMaxSystemColor = 30;
    static constexpr uint32_t kSystemFlag = 0x80000000u;

    CXNamedColors() = default;
    explicit CXNamedColors(uint32_t value) : value_(value) {}
    // From a system colour index; above 30 leaves black.
    static CXNamedColors FromSystemColor(int index);
    explicit CXNamedColors(const char* text) { SetFromText(text); }
    virtual ~CXNamedColors() = default;

    // Null leaves the value; otherwise black first, then decimal text (a comma), a name (neither
    // a comma nor '#'), or "#RRGGBB" (exactly seven characters); anything else stays black.
    void SetFromText(const char* text);
    // "#RRGGBB" as above; any other text gives black; null leaves the value.
    void SetHex(const char* text);
    // The first row of that name without regard to case; none gives black; null leaves the value.
    void SetName(const char* name);
    void SetRGB(int red, int green, int blue);
    // 0..30: a reference to that system colour; other indexes leave the value.
    void SetSystemColor(int index);

    // The colour 0x00BBGGRR; a system reference resolved now.
    uint32_t GetRGB() const;
    uint8_t GetRed() const { return GetRGB() & 0xFF; }
    uint8_t GetGreen() const { return (GetRGB() >> 8) & 0xFF; }
    uint8_t GetBlue() const { return (GetRGB() >> 16) & 0xFF; }
    // The raw value (a system reference unresolved).
    uint32_t GetValue() const { return value_; }
    // The first row whose stored value equals this value exactly, or -1.
    int GetColorIndex() const;
    // Each: with a buffer and a size not 0, zero-fills the buffer and writes at most size - 1
    // characters: the row's name (nothing without a row), "#%02X%02X%02X", "%u,%u,%u".
    void GetName(char* buffer, size_t size) const;
    void GetHex(char* buffer, size_t size) const;
    void GetRGBString(char* buffer, size_t size) const;

    // Row `index` (0..179) resolved like GetRGB; otherwise 0xFFFFFFFF.
    static uint32_t GetColorByIndex(int index);
    // Row `index`'s name into the buffer as GetName.
    static void GetNameByIndex(int index, char* buffer, size_t size);

  private:
    uint32_t value_ = 0;
};
