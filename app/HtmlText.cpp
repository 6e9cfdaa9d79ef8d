#include "app/HtmlText.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/NamedColors.h"

namespace {

constexpr int kWindowColor = 5;
constexpr int kWindowTextColor = 8;
constexpr char kEntityMark = '\x01';
constexpr int kFirstEntityCode = 2;
// Rule thickness and size steps are held within these (pixels, font units).
constexpr int kMaxRuleThickness = 1000;
constexpr int kMaxFontHeight = 1000;

struct Entity {
    const char* name;
    const char* character;  // UTF-8
};

// In replacement order; entity i gets the placeholder code i + 2.
constexpr Entity kEntities[] = {
    {"&amp;", "&"},         {"&bull;", "\u2022"},   {"&cent;", "\u00A2"},   {"&copy;", "\u00A9"},
    {"&deg;", "\u00B0"},    {"&euro;", "\u20AC"},   {"&frac12;", "\u00BD"}, {"&frac14;", "\u00BC"},
    {"&gt;", ">"},          {"&iquest;", "\u00BF"}, {"&lt;", "<"},          {"&micro;", "\u00B5"},
    {"&middot;", "\u00B7"}, {"&nbsp;", " "},        {"&para;", "\u00B6"},   {"&plusmn;", "\u00B1"},
    {"&pound;", "\u00A3"},  {"&quot;", "\""},       {"&reg;", "\u00AE"},    {"&sect;", "\u00A7"},
    {"&sup1;", "\u00B9"},   {"&sup2;", "\u00B2"},   {"&times;", "\u00D7"},  {"&trade;", "\u2122"},
};
constexpr int kEntityCount = sizeof kEntities / sizeof kEntities[0];
static_assert(kEntityCount == 24);

enum class Tag {
    kNone,
    kB,
    kEndB,
    kI,
    kEndI,
    kU,
    kEndU,
    kCenter,
    kEndCenter,
    kStrike,
    kEndStrike,
    kBig,
    kEndBig,
    kSmall,
    kEndSmall,
    kSub,
    kEndSub,
    kSup,
    kEndSup,
    kFont,
    kEndFont,
    kCode,
    kEndCode,
    kLink,
    kEndLink,
    kRule,
    kBreak,
};

struct TagName {
    const char* text;
    Tag tag;
    bool attributes;  // the tag runs on to its first '>'
};

constexpr TagName kTags[] = {
    {"<B>", Tag::kB, false},           {"</B>", Tag::kEndB, false},
    {"<I>", Tag::kI, false},           {"</I>", Tag::kEndI, false},
    {"<U>", Tag::kU, false},           {"</U>", Tag::kEndU, false},
    {"<CENTER>", Tag::kCenter, false}, {"</CENTER>", Tag::kEndCenter, false},
    {"<STRIKE>", Tag::kStrike, false}, {"</STRIKE>", Tag::kEndStrike, false},
    {"<BIG>", Tag::kBig, false},       {"</BIG>", Tag::kEndBig, false},
    {"<SMALL>", Tag::kSmall, false},   {"</SMALL>", Tag::kEndSmall, false},
    {"<SUB>", Tag::kSub, false},       {"</SUB>", Tag::kEndSub, false},
    {"<SUP>", Tag::kSup, false},       {"</SUP>", Tag::kEndSup, false},
    {"<FONT", Tag::kFont, true},       {"</FONT>", Tag::kEndFont, false},
    {"<CODE>", Tag::kCode, false},     {"</CODE>", Tag::kEndCode, false},
    {"<A HREF=", Tag::kLink, true},    {"</A>", Tag::kEndLink, false},
    {"<HR", Tag::kRule, true},         {"<BR>", Tag::kBreak, false},
};

bool StartsWithNoCase(std::string_view text, size_t pos, std::string_view prefix) {
    return text.size() - pos >= prefix.size() &&
           strncasecmp(text.data() + pos, prefix.data(), prefix.size()) == 0;
}

// The tag at `pos` and the position after it (its first '>' included); kNone when the text there
// opens no tag, or opens one with attributes that never closes.
std::pair<Tag, size_t> TagAt(std::string_view text, size_t pos, std::string_view* attributes) {
    for (const TagName& name : kTags) {
        std::string_view prefix(name.text);
        if (!StartsWithNoCase(text, pos, prefix)) continue;
        if (!name.attributes) return {name.tag, pos + prefix.size()};
        size_t close = text.find('>', pos + prefix.size());
        if (close == std::string_view::npos) return {Tag::kNone, pos};
        *attributes = text.substr(pos + prefix.size(), close - pos - prefix.size());
        return {name.tag, close + 1};
    }
    return {Tag::kNone, pos};
}

void Down(int& counter) {
    if (counter > 0) --counter;
}

int ClampHeight(long value) {
    return static_cast<int>(std::clamp<long>(value, -kMaxFontHeight, kMaxFontHeight));
}

// <BIG> (grow) and </SMALL>; <SMALL> and </BIG> shrink.
void Grow(HtmlFont& font, bool grow) {
    if (font.height <= 0) {
        font.height = ClampHeight(font.height + (grow ? -1L : 1L));
    } else {
        font.height = ClampHeight(font.height + (grow ? 1L : -1L));
    }
}

// The text with each entity replaced by kEntityMark and its code; stray marks are dropped first.
std::string ReplaceEntities(const std::string& source) {
    std::string text;
    text.reserve(source.size());
    for (char c : source) {
        if (c != kEntityMark) text.push_back(c);
    }
    for (int i = 0; i < kEntityCount; ++i) {
        const std::string name = kEntities[i].name;
        const char mark[3] = {kEntityMark, static_cast<char>(kFirstEntityCode + i), '\0'};
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 2)) {
            text.replace(at, name.size(), mark);
        }
    }
    return text;
}

struct Word {
    std::string text;
    bool lineBreak = false;
    size_t next = 0;
};

Word ScanWord(std::string_view text, size_t pos) {
    Word word;
    while (pos < text.size()) {
        char c = text[pos++];
        if (c == '\r') continue;
        if (c == '\n') {
            word.text.push_back(' ');
            word.lineBreak = true;
            break;
        }
        if (c == kEntityMark) {
            if (pos >= text.size()) break;
            int index = static_cast<unsigned char>(text[pos++]) - kFirstEntityCode;
            word.text += index >= 0 && index < kEntityCount ? kEntities[index].character : " ";
            continue;
        }
        word.text.push_back(c);
        if (c == ' ') break;
    }
    word.next = pos;
    return word;
}

// The visible text of a chunk, for measuring it whole (entities as their characters).
std::string ChunkText(std::string_view chunk) {
    std::string text;
    for (size_t pos = 0; pos < chunk.size();) {
        Word word = ScanWord(chunk, pos);
        text += word.text;
        pos = word.next;
    }
    return text;
}

// The text between the next two double quotes from `pos`; `pos` moves past the second.
bool QuotedValue(std::string_view text, size_t& pos, std::string_view* value) {
    size_t open = text.find('"', pos);
    if (open == std::string_view::npos) return false;
    size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    *value = text.substr(open + 1, close - open - 1);
    pos = close + 1;
    return true;
}

long Decimal(std::string_view text) {
    std::string digits(text);
    long value = std::strtol(digits.c_str(), nullptr, 10);
    return std::clamp<long>(value, -kMaxFontHeight, kMaxFontHeight);
}

uint32_t Resolve(std::string_view text) {
    return CXNamedColors(std::string(text).c_str()).GetRGB();
}

}  // namespace

CXHTMLModel::CXHTMLModel()
    : mBackground(CXNamedColors::FromSystemColor(kWindowColor).GetRGB()),
      mForeground(CXNamedColors::FromSystemColor(kWindowTextColor).GetRGB()) {}

void CXHTMLModel::ResetMarkup() {
    mRedraw = true;
    mUnderline = mBold = mItalic = mCenter = mStrike = mSub = mSup = 0;
    mRulesWaiting = 0;
    mInLink = false;
    mRuleThickness = 2;
}

void CXHTMLModel::SetText(std::string text) {
    ResetMarkup();
    mText = std::move(text);
}

uint32_t CXHTMLModel::SetBackgroundColor(uint32_t color) {
    return std::exchange(mBackground, color);
}

uint32_t CXHTMLModel::SetBackgroundColor(const char* name) {
    return SetBackgroundColor(CXNamedColors(name).GetRGB());
}

uint32_t CXHTMLModel::SetForegroundColor(uint32_t color) {
    return std::exchange(mForeground, color);
}

uint32_t CXHTMLModel::SetForegroundColor(const char* name) {
    return SetForegroundColor(CXNamedColors(name).GetRGB());
}

const std::vector<HtmlDrawOp>& CXHTMLModel::Paint(const HtmlPaintContext& context,
                                                  HtmlMeasurer& measurer) {
    if (mRedraw) {
        mRedraw = false;
        Layout(context, measurer);
    }
    return mOps;
}

void CXHTMLModel::Layout(const HtmlPaintContext& context, HtmlMeasurer& measurer) {
    mOps.clear();
    mLinks.clear();
    const std::string text = ReplaceEntities(mText);
    uint32_t textColor = mForeground;
    uint32_t background = mBackground;
    if (!context.transparent) {
        HtmlDrawOp fill;
        fill.kind = HtmlDrawOp::kFill;
        fill.rect = {0, 0, context.width, context.height};
        fill.color = background;
        mOps.push_back(std::move(fill));
    }
    if (text.empty() || !context.visible) return;

    constexpr int kLeftMargin = 0;
    constexpr int kRightMargin = 0;
    HtmlRect rect{kLeftMargin, 0, context.width - kRightMargin, context.height};
    int y = rect.top;
    HtmlFont base = context.baseFont;
    if (base.face.size() > kMaxFaceName) base.face.resize(kMaxFaceName);
    base.weight = mBold > 0 ? 700 : 400;
    base.italic = mItalic > 0;
    base.underline = mUnderline > 0;
    base.strikeOut = mStrike > 0;
    HtmlFont font = base;
    std::string linkTarget;
    int x = 0;
    bool sizeApplied = false;
    int lastDescent = 0;

    // The line filler: draws `chunk` from `startX` on the current line; returns where the last
    // line ended.
    auto fillLines = [&](std::string_view chunk, int startX, const HtmlFont& drawFont,
                         const HtmlFontMetrics& metrics) {
        if (rect.top >= rect.bottom - 1) return 0;
        const int lineHeight = metrics.height;
        int lineY = rect.top;
        int endX = 0;
        std::string line;
        size_t pos = 0;
        while (pos < chunk.size() && lineY < rect.bottom) {
            while (pos < chunk.size() && chunk[pos] == ' ') {
                if (startX != 0) line.push_back(' ');
                ++pos;
            }
            Word word = ScanWord(chunk, pos);
            const int limit = rect.right - startX - 2;
            bool fits = measurer.TextWidth(drawFont, line + word.text) < limit;
            bool draw = false;
            bool consumed = false;
            if (fits) {
                line += word.text;
                consumed = true;
            } else if (line.empty()) {
                if (startX != 0) {
                    lineY += lineHeight;
                    startX = 0;
                    continue;
                }
                line = word.text;  // a word wider than the line is never split
                consumed = true;
            }
            if (consumed) pos = word.next;
            bool lineBreak = consumed && word.lineBreak;
            draw = lineBreak || !consumed || pos >= chunk.size();
            if (!draw) continue;
            if (line.empty()) break;
            const int width = measurer.TextWidth(drawFont, line);
            endX = startX + rect.left + width;
            if (lineY <= rect.bottom - lineHeight) {
                HtmlDrawOp op;
                op.kind = HtmlDrawOp::kText;
                op.rect = {startX + rect.left, lineY, startX + rect.left + width,
                           lineY + lineHeight};
                op.text = line;
                op.font = drawFont;
                op.color = textColor;
                op.background = background;
                op.transparent = context.transparent;
                mOps.push_back(std::move(op));
                if (pos < chunk.size() || lineBreak) lineY += lineHeight;
            }
            line.clear();
            startX = 0;
        }
        rect.top = lineY + lineHeight > rect.bottom ? rect.bottom : lineY;
        y = rect.top;
        return endX;
    };

    auto drawChunk = [&](std::string_view chunk) {
        font.weight = mBold > 0 ? 700 : 400;
        font.italic = mItalic > 0;
        font.underline = mUnderline > 0;
        font.strikeOut = mStrike > 0;
        const HtmlFontMetrics metrics = measurer.Metrics(font);
        lastDescent = metrics.descent;
        const int k = metrics.ascent / 2;
        int shift = 0;
        if (mSub > 0) shift += k;
        if (mSup > 0) shift -= k;
        y += shift;
        rect.top += shift;
        rect.bottom += shift;
        const std::string visible = ChunkText(chunk);
        const int chunkWidth = measurer.TextWidth(font, visible);
        const int savedLeft = rect.left;
        if (mCenter > 0) rect.left = (rect.right - rect.left - chunkWidth) / 2;
        const int endX = fillLines(chunk, x, font, metrics);
        rect.left = savedLeft;
        x = chunk == "\r\n" ? 0 : endX;
        y -= shift;
        rect.top -= shift;
        rect.bottom -= shift;
        if (mInLink) {
            mLinks.push_back(
                {{x - chunkWidth, rect.top, x, rect.top + metrics.height}, linkTarget});
        }
    };

    auto drawRule = [&]() {
        HtmlDrawOp op;
        op.kind = HtmlDrawOp::kRule;
        op.rect = {rect.left - kLeftMargin, rect.top, rect.right + kRightMargin, rect.top};
        op.thickness = mRuleThickness;
        op.color = textColor;
        mOps.push_back(std::move(op));
        y += mRuleThickness;
        rect.top += mRuleThickness;
        rect.bottom += mRuleThickness;
        --mRulesWaiting;
    };

    const std::string_view all(text);
    size_t pos = 0;
    while (pos < all.size()) {
        std::string_view attributes;
        auto [tag, next] = all[pos] == '<' ? TagAt(all, pos, &attributes)
                                           : std::pair<Tag, size_t>{Tag::kNone, pos};
        switch (tag) {
            case Tag::kB:
                ++mBold;
                break;
            case Tag::kEndB:
                Down(mBold);
                break;
            case Tag::kI:
                ++mItalic;
                break;
            case Tag::kEndI:
                Down(mItalic);
                break;
            case Tag::kU:
                ++mUnderline;
                break;
            case Tag::kEndU:
                Down(mUnderline);
                break;
            case Tag::kCenter:
                ++mCenter;
                break;
            case Tag::kEndCenter:
                Down(mCenter);
                break;
            case Tag::kStrike:
                ++mStrike;
                break;
            case Tag::kEndStrike:
                Down(mStrike);
                break;
            case Tag::kBig:
            case Tag::kEndSmall:
                Grow(font, true);
                break;
            case Tag::kSmall:
            case Tag::kEndBig:
                Grow(font, false);
                break;
            case Tag::kSub:
                ++mSub;
                break;
            case Tag::kEndSub:
                Down(mSub);
                break;
            case Tag::kSup:
                ++mSup;
                break;
            case Tag::kEndSup:
                Down(mSup);
                break;
            case Tag::kFont: {
                size_t at = 0;
                while (at < attributes.size()) {
                    if (attributes[at] == ' ') {
                        ++at;
                        continue;
                    }
                    std::string_view value;
                    if (StartsWithNoCase(attributes, at, "COLOR")) {
                        if (!QuotedValue(attributes, at, &value)) break;
                        textColor = Resolve(value);
                    } else if (StartsWithNoCase(attributes, at, "BGCOLOR")) {
                        if (!QuotedValue(attributes, at, &value)) break;
                        background = Resolve(value);
                    } else if (StartsWithNoCase(attributes, at, "FACE")) {
                        if (!QuotedValue(attributes, at, &value)) break;
                        font.face = std::string(value.substr(0, kMaxFaceName));
                    } else if (StartsWithNoCase(attributes, at, "SIZE")) {
                        if (!QuotedValue(attributes, at, &value)) break;
                        font.height = ClampHeight(font.height - Decimal(value));
                        sizeApplied = true;
                    } else {
                        size_t space = attributes.find(' ', at);
                        at = space == std::string_view::npos ? attributes.size() : space;
                    }
                }
                break;
            }
            case Tag::kEndFont:
                textColor = mForeground;
                background = mBackground;
                font = base;
                if (sizeApplied) {
                    y += lastDescent;
                    rect.top += lastDescent;
                    sizeApplied = false;
                }
                break;
            case Tag::kCode:
                font.face = "Courier New";
                break;
            case Tag::kEndCode:
                font = base;
                break;
            case Tag::kLink: {
                // The value between the double quotes: from the tag's tenth character to the
                // character before its '>'.
                std::string_view inside =
                    attributes.size() >= 2 ? attributes.substr(1, attributes.size() - 2) : "";
                linkTarget = std::string(inside);
                mInLink = true;
                break;
            }
            case Tag::kEndLink:
                mInLink = false;
                break;
            case Tag::kRule: {
                size_t size = 0;
                while ((size = attributes.find_first_of("sS", size)) != std::string_view::npos) {
                    if (StartsWithNoCase(attributes, size, "SIZE")) break;
                    ++size;
                }
                if (size != std::string_view::npos) {
                    size_t equals = attributes.find('=', size + 4);
                    if (equals != std::string_view::npos) {
                        long thickness = Decimal(attributes.substr(equals + 1));
                        mRuleThickness =
                            static_cast<int>(std::clamp<long>(thickness, 0, kMaxRuleThickness));
                    }
                }
                ++mRulesWaiting;
                drawChunk("\r\n");
                break;
            }
            case Tag::kBreak:
                drawChunk("\r\n");
                break;
            case Tag::kNone: {
                size_t end = all[pos] == '<' ? pos + 1 : all.find('<', pos);
                if (end == std::string_view::npos) end = all.size();
                drawChunk(all.substr(pos, end - pos));
                next = end;
                break;
            }
        }
        pos = next;
        if (mRulesWaiting > 0) drawRule();
    }
}

int CXHTMLModel::LinkAt(int x, int y) const {
    for (size_t i = 0; i < mLinks.size(); ++i) {
        if (mLinks[i].rect.Contains(x, y)) return static_cast<int>(i);
    }
    return -1;
}

void CXHTMLModel::AddAppCommand(std::string name, std::function<bool()> send) {
    mAppCommands.push_back({std::move(name), std::move(send)});
}

bool CXHTMLModel::Click(int x, int y) {
    int link = LinkAt(x, y);
    return link >= 0 && GotoURL(mLinks[link].target);
}

bool CXHTMLModel::IsAppTarget(std::string_view target) {
    return StartsWithNoCase(target, 0, "APP:") || StartsWithNoCase(target, 0, "\"APP:");
}

bool CXHTMLModel::GotoURL(const std::string& target) {
    if (StartsWithNoCase(target, 0, "APP:")) return DispatchAppCommand(target.substr(4));
    if (StartsWithNoCase(target, 0, "\"APP:")) return DispatchAppCommand(target.substr(5));
    return mOpener && mOpener(target);
}

bool CXHTMLModel::DispatchAppCommand(std::string name) {
    if (!name.empty() && name.front() == '"') name.erase(0, 1);
    if (!name.empty() && name.back() == '"') name.pop_back();
    for (const AppCommand& command : mAppCommands) {
        if (strcasecmp(command.name.c_str(), name.c_str()) != 0) continue;
        if (command.send && command.send()) return true;
    }
    return false;
}

bool CXHTMLModel::IsBlank(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
}
