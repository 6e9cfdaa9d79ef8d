// Named colours: the text forms, the table's lookups by name, value and index, and system
// colour references.
#include <gtest/gtest.h>

#include <string>

#include "app/NamedColors.h"

namespace {

std::string Hex(const CXNamedColors& c) {
    char buffer[8];
    c.GetHex(buffer, sizeof buffer);
    return buffer;
}

std::string Name(const CXNamedColors& c) {
    char buffer[32];
    c.GetName(buffer, sizeof buffer);
    return buffer;
}

TEST(NamedColors, TextForms) {
    struct Case {
        const char* text;
        const char* hex;
    } cases[] = {
        {"Red", "#FF0000"},
        {"red", "#FF0000"},
        {"#FF0000", "#FF0000"},
        {"#ff0000", "#FF0000"},
        {"255,0,0", "#FF0000"},
        {"128,64", "#804000"},
        {"300,0,0", "#2C0000"},
        {"-1,0,256", "#FF0000"},
        {"99999999999999999999,1,2", "#FF0102"},
        {"#FF00", "#000000"},
        {"FF0000", "#000000"},
        {"NoSuchColour", "#000000"},
        {"#F G0 1", "#0F0000"},
        {"", "#000000"},
        {"OrvelBlue", "#29548C"},
        {"BlanchedAlmond", "#FFFFCD"},
        {"gray", "#7F7F7F"},
        {"YellowGreen", "#8BCD32"},
        {"LIGHTGREY", "#D3D3D3"},
        {"LightGray", "#000000"},
        {"burlywood", "#DEB887"},
    };
    for (const Case& k : cases) {
        CXNamedColors c(CXNamedColors(0x123456u));
        c.SetFromText(k.text);
        EXPECT_EQ(Hex(c), k.hex) << k.text;
    }
    CXNamedColors kept(0x123456u);
    kept.SetFromText(nullptr);
    kept.SetHex(nullptr);
    kept.SetName(nullptr);
    EXPECT_EQ(kept.GetValue(), 0x123456u);
    kept.SetHex("red");
    EXPECT_EQ(kept.GetValue(), 0u);
    CXNamedColors rgb;
    rgb.SetRGB(128, 64, 300);
    EXPECT_EQ(rgb.GetRed(), 128);
    EXPECT_EQ(rgb.GetGreen(), 64);
    EXPECT_EQ(rgb.GetBlue(), 44);
    char text[16];
    rgb.GetRGBString(text, sizeof text);
    EXPECT_STREQ(text, "128,64,44");
    rgb.GetRGBString(text, 4);  // cut at size - 1
    EXPECT_STREQ(text, "128");
}

TEST(NamedColors, TableByValueAndIndex) {
    EXPECT_EQ(Name(CXNamedColors("#00FFFF")), "Aqua");
    EXPECT_EQ(Name(CXNamedColors("Cyan")), "Aqua");
    EXPECT_EQ(Name(CXNamedColors("#FF00FF")), "Fuchsia");
    EXPECT_EQ(Name(CXNamedColors("#010203")), "");
    EXPECT_EQ(CXNamedColors("#010203").GetColorIndex(), -1);
    struct Case {
        int index;
        const char* name;
        uint32_t value;
    } rows[] = {
        {0, "OrvelBlue", 0x8C5429},      {1, "AliceBlue", 0xFFF8F0},
        {69, "LightGrey", 0xD3D3D3},     {140, "YellowGreen", 0x32CD8B},
        {141, "ActiveBorder", 0xC8D0D4}, {177, "Window", 0xFFFFFF},
        {179, "WindowText", 0x000000},
    };
    for (const Case& k : rows) {
        char buffer[32] = "x";
        CXNamedColors::GetNameByIndex(k.index, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, k.name);
        EXPECT_EQ(CXNamedColors::GetColorByIndex(k.index), k.value) << k.name;
    }
    EXPECT_EQ(CXNamedColors::GetColorByIndex(180), 0xFFFFFFFFu);
    EXPECT_EQ(CXNamedColors::GetColorByIndex(-1), 0xFFFFFFFFu);
    char untouched[4] = "abc";
    CXNamedColors::GetNameByIndex(180, untouched, sizeof untouched);
    EXPECT_STREQ(untouched, "abc");
}

TEST(NamedColors, SystemReferencesFollowTheResolver) {
    CXNamedColors window("Window");
    EXPECT_EQ(window.GetColorIndex(), 177);
    EXPECT_EQ(Name(window), "Window");
    EXPECT_EQ(Hex(window), "#FFFFFF");
    SetSystemColorResolver([](int index) { return index == 5 ? 0x00332211u : 0u; });
    EXPECT_EQ(Hex(window), "#112233");
    EXPECT_EQ(window.GetRGB(), 0x332211u);
    SetSystemColorResolver(nullptr);
    // The last system colour, 30, resolves like the others, with or without a resolver.
    CXNamedColors menuBar("MenuBar");
    EXPECT_EQ(Hex(menuBar), "#D4D0C8");
    SetSystemColorResolver([](int index) { return index == 30 ? 0x00ABCDEFu : 0u; });
    EXPECT_EQ(Hex(menuBar), "#EFCDAB");
    EXPECT_EQ(Hex(CXNamedColors::FromSystemColor(30)), "#EFCDAB");
    SetSystemColorResolver(nullptr);
    EXPECT_EQ(Name(CXNamedColors::FromSystemColor(20)), "BtnHighlight");
    EXPECT_EQ(CXNamedColors::FromSystemColor(31).GetValue(), 0u);
    CXNamedColors c(0x123456u);
    c.SetSystemColor(31);
    c.SetSystemColor(-1);
    EXPECT_EQ(c.GetValue(), 0x123456u);
}

}  // namespace
