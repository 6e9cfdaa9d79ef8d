#include "app/NamedColors.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Row {
    uint32_t value;  // 0x00BBGGRR, or kSystemFlag | index
    const char* name;
};

// #RRGGBB as written, stored 0x00BBGGRR.
constexpr uint32_t Rgb(uint32_t rrggbb) {
    return ((rrggbb >> 16) & 0xFF) | (rrggbb & 0xFF00) | ((rrggbb & 0xFF) << 16);
}
constexpr uint32_t Sys(int index) {
    return CXNamedColors::kSystemFlag | static_cast<uint32_t>(index);
}

constexpr Row kRows[] = {
    {Rgb(0x29548C), "OrvelBlue"},
    {Rgb(0xF0F8FF), "AliceBlue"},
    {Rgb(0xFAEBD7), "AntiqueWhite"},
    {Rgb(0x00FFFF), "Aqua"},
    {Rgb(0x7FFFD4), "Aquamarine"},
    {Rgb(0xF0FFFF), "Azure"},
    {Rgb(0xF5F5DC), "Beige"},
    {Rgb(0xFFE4C4), "Bisque"},
    {Rgb(0x000000), "Black"},
    {Rgb(0xFFFFCD), "BlanchedAlmond"},
    {Rgb(0x0000FF), "Blue"},
    {Rgb(0x8A2BE2), "BlueViolet"},
    {Rgb(0xA52A2A), "Brown"},
    {Rgb(0xDEB887), "Burlywood"},
    {Rgb(0x5F9EA0), "CadetBlue"},
    {Rgb(0x7FFF00), "Chartreuse"},
    {Rgb(0xD2691E), "Chocolate"},
    {Rgb(0xFF7F50), "Coral"},
    {Rgb(0x6495ED), "CornflowerBlue"},
    {Rgb(0xFFF8DC), "Cornsilk"},
    {Rgb(0xDC143C), "Crimson"},
    {Rgb(0x00FFFF), "Cyan"},
    {Rgb(0x00008B), "DarkBlue"},
    {Rgb(0x008B8B), "DarkCyan"},
    {Rgb(0xB8860B), "DarkGoldenRod"},
    {Rgb(0xA9A9A9), "DarkGray"},
    {Rgb(0x006400), "DarkGreen"},
    {Rgb(0xBDB76B), "DarkKhaki"},
    {Rgb(0x8B008B), "DarkMagenta"},
    {Rgb(0x556B2F), "DarkOliveGreen"},
    {Rgb(0xFF8C00), "DarkOrange"},
    {Rgb(0x9932CC), "DarkOrchid"},
    {Rgb(0x8B0000), "DarkRed"},
    {Rgb(0xE9967A), "DarkSalmon"},
    {Rgb(0x8FBC8F), "DarkSeaGreen"},
    {Rgb(0x483D8B), "DarkSlateBlue"},
    {Rgb(0x2F4F4F), "DarkSlateGray"},
    {Rgb(0x00CED1), "DarkTurquoise"},
    {Rgb(0x9400D3), "DarkViolet"},
    {Rgb(0xFF1493), "DeepPink"},
    {Rgb(0x00BFFF), "DeepSkyBlue"},
    {Rgb(0x696969), "DimGray"},
    {Rgb(0x1E90FF), "DodgerBlue"},
    {Rgb(0xB22222), "FireBrick"},
    {Rgb(0xFFFAF0), "FloralWhite"},
    {Rgb(0x228B22), "ForestGreen"},
    {Rgb(0xFF00FF), "Fuchsia"},
    {Rgb(0xDCDCDC), "Gainsboro"},
    {Rgb(0xF8F8FF), "GhostWhite"},
    {Rgb(0xFFD700), "Gold"},
    {Rgb(0xDAA520), "GoldenRod"},
    {Rgb(0x7F7F7F), "Gray"},
    {Rgb(0x008000), "Green"},
    {Rgb(0xADFF2F), "GreenYellow"},
    {Rgb(0xF0FFF0), "HoneyDew"},
    {Rgb(0xFF69B4), "HotPink"},
    {Rgb(0xCD5C5C), "IndianRed"},
    {Rgb(0x4B0082), "Indigo"},
    {Rgb(0xFFFFF0), "Ivory"},
    {Rgb(0xF0E68C), "Khaki"},
    {Rgb(0xE6E6FA), "Lavender"},
    {Rgb(0xFFF0F5), "LavenderBlush"},
    {Rgb(0x7CFC00), "Lawngreen"},
    {Rgb(0xFFFACD), "LemonChiffon"},
    {Rgb(0xADD8E6), "LightBlue"},
    {Rgb(0xF08080), "LightCoral"},
    {Rgb(0xE0FFFF), "LightCyan"},
    {Rgb(0xFAFAD2), "LightGoldenRodYellow"},
    {Rgb(0x90EE90), "LightGreen"},
    {Rgb(0xD3D3D3), "LightGrey"},
    {Rgb(0xFFB6C1), "LightPink"},
    {Rgb(0xFFA07A), "LightSalmon"},
    {Rgb(0x20B2AA), "LightSeaGreen"},
    {Rgb(0x87CEFA), "LightSkyBlue"},
    {Rgb(0x778899), "LightSlateGray"},
    {Rgb(0xB0C4DE), "LightSteelBlue"},
    {Rgb(0xFFFFE0), "LightYellow"},
    {Rgb(0x00FF00), "Lime"},
    {Rgb(0x32CD32), "LimeGreen"},
    {Rgb(0xFAF0E6), "Linen"},
    {Rgb(0xFF00FF), "Magenta"},
    {Rgb(0x800000), "Maroon"},
    {Rgb(0x66CDAA), "MediumAquamarine"},
    {Rgb(0x0000CD), "MediumBlue"},
    {Rgb(0xBA55D3), "MediumOrchid"},
    {Rgb(0x9370DB), "MediumPurple"},
    {Rgb(0x3CB371), "MediumSeaGreen"},
    {Rgb(0x7B68EE), "MediumSlateBlue"},
    {Rgb(0x00FA9A), "MediumSpringGreen"},
    {Rgb(0x48D1CC), "MediumTurquoise"},
    {Rgb(0xC71585), "MediumVioletRed"},
    {Rgb(0x191970), "MidnightBlue"},
    {Rgb(0xF5FFFA), "MintCream"},
    {Rgb(0xFFE4E1), "MistyRose"},
    {Rgb(0xFFE4B5), "Moccasin"},
    {Rgb(0xFFDEAD), "NavajoWhite"},
    {Rgb(0x000080), "Navy"},
    {Rgb(0xFDF5E6), "OldLace"},
    {Rgb(0x808000), "Olive"},
    {Rgb(0x6B8E23), "OliveDrab"},
    {Rgb(0xFFA500), "Orange"},
    {Rgb(0xFF4500), "OrangeRed"},
    {Rgb(0xDA70D6), "Orchid"},
    {Rgb(0xEEE8AA), "PaleGoldenRod"},
    {Rgb(0x98FB98), "PaleGreen"},
    {Rgb(0xAFEEEE), "PaleTurquoise"},
    {Rgb(0xDB7093), "PaleVioletRed"},
    {Rgb(0xFFEFD5), "PapayaWhip"},
    {Rgb(0xFFDAB9), "PeachPuff"},
    {Rgb(0xCD853F), "Peru"},
    {Rgb(0xFFC0CB), "Pink"},
    {Rgb(0xDDA0DD), "Plum"},
    {Rgb(0xB0E0E6), "PowderBlue"},
    {Rgb(0x800080), "Purple"},
    {Rgb(0xFF0000), "Red"},
    {Rgb(0xBC8F8F), "RosyBrown"},
    {Rgb(0x4169E1), "RoyalBlue"},
    {Rgb(0x8B4513), "SaddleBrown"},
    {Rgb(0xFA8072), "Salmon"},
    {Rgb(0xF4A460), "SandyBrown"},
    {Rgb(0x2E8B57), "SeaGreen"},
    {Rgb(0xFFF5EE), "SeaShell"},
    {Rgb(0xA0522D), "Sienna"},
    {Rgb(0xC0C0C0), "Silver"},
    {Rgb(0x87CEEB), "SkyBlue"},
    {Rgb(0x6A5ACD), "SlateBlue"},
    {Rgb(0x708090), "SlateGray"},
    {Rgb(0xFFFAFA), "Snow"},
    {Rgb(0x00FF7F), "SpringGreen"},
    {Rgb(0x4682B4), "SteelBlue"},
    {Rgb(0xD2B48C), "Tan"},
    {Rgb(0x008080), "Teal"},
    {Rgb(0xD8BFD8), "Thistle"},
    {Rgb(0xFF6347), "Tomato"},
    {Rgb(0x40E0D0), "Turquoise"},
    {Rgb(0xEE82EE), "Violet"},
    {Rgb(0xF5DEB3), "Wheat"},
    {Rgb(0xFFFFFF), "White"},
    {Rgb(0xF5F5F5), "WhiteSmoke"},
    {Rgb(0xFFFF00), "Yellow"},
    {Rgb(0x8BCD32), "YellowGreen"},
    {Sys(10), "ActiveBorder"},
    {Sys(2), "ActiveCaption"},
    {Sys(9), "ActiveCaptionText"},
    {Sys(12), "AppWorkspace"},
    {Sys(1), "Background"},
    {Sys(15), "BtnFace"},
    {Sys(20), "BtnHighlight"},
    {Sys(20), "BtnHilight"},
    {Sys(16), "BtnShadow"},
    {Sys(18), "BtnText"},
    {Sys(9), "CaptionText"},
    {Sys(15), "Control"},
    {Sys(16), "ControlDark"},
    {Sys(21), "ControlDarkDark"},
    {Sys(20), "ControlLight"},
    {Sys(20), "ControlLightLight"},
    {Sys(18), "ControlText"},
    {Sys(1), "Desktop"},
    {Sys(27), "GradientActiveCaption"},
    {Sys(28), "GradientInactiveCaption"},
    {Sys(17), "GrayText"},
    {Sys(13), "Highlight"},
    {Sys(14), "HighlightText"},
    {Sys(26), "HotLight"},
    {Sys(26), "HotTrack"},
    {Sys(11), "InactiveBorder"},
    {Sys(3), "InactiveCaption"},
    {Sys(19), "InactiveCaptionText"},
    {Sys(24), "Info"},
    {Sys(24), "InfoBk"},
    {Sys(23), "InfoText"},
    {Sys(4), "Menu"},
    {Sys(30), "MenuBar"},
    {Sys(29), "MenuHilight"},
    {Sys(7), "MenuText"},
    {Sys(0), "ScrollBar"},
    {Sys(5), "Window"},
    {Sys(6), "WindowFrame"},
    {Sys(8), "WindowText"},
};
static_assert(sizeof kRows / sizeof kRows[0] == CXNamedColors::kRowCount);

// A light desktop scheme, for a view that installs no resolver (and for headless runs).
constexpr uint32_t kDefaultSystemColors[CXNamedColors::kMaxSystemColor + 1] = {
    Rgb(0xD4D0C8), Rgb(0x3A6EA5), Rgb(0x0A246A), Rgb(0x808080), Rgb(0xD4D0C8), Rgb(0xFFFFFF),
    Rgb(0x000000), Rgb(0x000000), Rgb(0x000000), Rgb(0xFFFFFF), Rgb(0xD4D0C8), Rgb(0xD4D0C8),
    Rgb(0x808080), Rgb(0x0A246A), Rgb(0xFFFFFF), Rgb(0xD4D0C8), Rgb(0x808080), Rgb(0x808080),
    Rgb(0x000000), Rgb(0xD4D0C8), Rgb(0xFFFFFF), Rgb(0x404040), Rgb(0xD4D0C8), Rgb(0x000000),
    Rgb(0xFFFFE1), Rgb(0xB5B5B5), Rgb(0x000080), Rgb(0xA6CAF0), Rgb(0xC0C0C0), Rgb(0x316AC5),
    Rgb(0xD4D0C8),
};

std::atomic<SystemColorResolver> gResolver{nullptr};

uint32_t Resolve(uint32_t value) {
    if ((value & CXNamedColors::kSystemFlag) == 0) return value;
    int index = static_cast<int>(value & 0xFF);
    if (index > CXNamedColors::kMaxSystemColor) return 0;
    SystemColorResolver resolver = gResolver.load(std::memory_order_acquire);
    return (resolver != nullptr ? resolver(index) : kDefaultSystemColors[index]) & 0x00FFFFFF;
}

// A decimal number at the start of `text`, cut to its low 8 bits (saturating first: no overflow).
uint32_t DecimalByte(const char* text) {
    long long number = std::strtoll(text, nullptr, 10);
    return static_cast<uint32_t>(static_cast<unsigned long long>(number) & 0xFF);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two characters read as hexadecimal, stopping at the first that is not a digit.
uint32_t HexPair(const char* p) {
    uint32_t value = 0;
    for (int i = 0; i < 2; ++i) {
        int digit = HexDigit(p[i]);
        if (digit < 0) break;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
}

bool IsHexText(const char* text) {
    return std::strlen(text) == 7 && text[0] == '#';
}

uint32_t FromHex(const char* text) {
    return HexPair(text + 1) | HexPair(text + 3) << 8 | HexPair(text + 5) << 16;
}

void Copy(const char* text, char* buffer, size_t size) {
    std::memset(buffer, 0, size);
    std::strncpy(buffer, text, size - 1);
}

}  // namespace

void SetSystemColorResolver(SystemColorResolver resolver) {
    gResolver.store(resolver, std::memory_order_release);
}

CXNamedColors CXNamedColors::FromSystemColor(int index) {
    CXNamedColors color;
    color.SetSystemColor(index);
    return color;
}

void CXNamedColors::SetFromText(const char* text) {
    if (text == nullptr) return;
    value_ = 0;
    if (const char* comma = std::strchr(text, ',')) {
        const char* second = std::strchr(comma + 1, ',');
        value_ = DecimalByte(text) | DecimalByte(comma + 1) << 8 |
                 (second != nullptr ? DecimalByte(second + 1) : 0) << 16;
    } else if (std::strchr(text, '#') == nullptr) {
        SetName(text);
    } else if (IsHexText(text)) {
        value_ = FromHex(text);
    }
}

void CXNamedColors::SetHex(const char* text) {
    if (text == nullptr) return;
    value_ = IsHexText(text) ? FromHex(text) : 0;
}

void CXNamedColors::SetName(const char* name) {
    if (name == nullptr) return;
    value_ = 0;
    for (const Row& row : kRows) {
        if (strcasecmp(row.name, name) == 0) {
            value_ = row.value;
            return;
        }
    }
}

void CXNamedColors::SetRGB(int red, int green, int blue) {
    value_ = (static_cast<uint32_t>(red) & 0xFF) | (static_cast<uint32_t>(green) & 0xFF) << 8 |
             (static_cast<uint32_t>(blue) & 0xFF) << 16;
}

void CXNamedColors::SetSystemColor(int index) {
    if (index >= 0 && index <= kMaxSystemColor) value_ = Sys(index);
}

uint32_t CXNamedColors::GetRGB() const {
    return Resolve(value_);
}

int CXNamedColors::GetColorIndex() const {
    for (int i = 0; i < kRowCount; ++i) {
        if (kRows[i].value == value_) return i;
    }
    return -1;
}

void CXNamedColors::GetName(char* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) return;
    std::memset(buffer, 0, size);
    int index = GetColorIndex();
    if (index >= 0) Copy(kRows[index].name, buffer, size);
}

void CXNamedColors::GetHex(char* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) return;
    std::memset(buffer, 0, size);
    uint32_t rgb = GetRGB();
    std::snprintf(buffer, size, "#%02X%02X%02X", rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
}

void CXNamedColors::GetRGBString(char* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) return;
    std::memset(buffer, 0, size);
    uint32_t rgb = GetRGB();
    std::snprintf(buffer, size, "%u,%u,%u", rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
}

uint32_t CXNamedColors::GetColorByIndex(int index) {
    if (index < 0 || index >= kRowCount) return 0xFFFFFFFFu;
    return Resolve(kRows[index].value);
}

void CXNamedColors::GetNameByIndex(int index, char* buffer, size_t size) {
    if (index < 0 || index >= kRowCount || buffer == nullptr || size == 0) return;
    Copy(kRows[index].name, buffer, size);
}
