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
    : background_(CXNamedColors::FromSystemColor(kWindowColor).GetRGB()),
      foreground_(CXNamedColors::FromSystemColor(kWindowTextColor).GetRGB()) {}

void CXHTMLModel::ResetMarkup() {
    redraw_ = true;
    underline_ = bold_ = italic_ = center_ = strike_ = sub_ = sup_ = 0;
    rulesWaiting_ = 0;
    inLink_ = false;
    ruleThickness_ = 2;
}

void CXHTMLModel::SetText(std::string text) {
    ResetMarkup();
    text_ = std::move(text);
}

uint32_t CXHTMLModel::SetBackgroundColor(uint32_t color) {
    return std::exchange(background_, color);
}

uint32_t CXHTMLModel::SetBackgroundColor(const char* name) {
    return SetBackgroundColor(CXNamedColors(name).GetRGB());
}

uint32_t CXHTMLModel::SetForegroundColor(uint32_t color) {
    return std::exchange(foreground_, color);
}

uint32_t CXHTMLModel::SetForegroundColor(const char* name) {
    return SetForegroundColor(CXNamedColors(name).GetRGB());
}

const std::vector<HtmlDrawOp>& CXHTMLModel::Paint(const HtmlPaintContext& context,
                                                  HtmlMeasurer& measurer) {
    if (redraw_) {
        redraw_ = false;
        Layout(context, measurer);
    }
    return ops_;
}

// One layout pass: the pen (the current rectangle, whose top is the line being filled, and the
// x where the last chunk ended), the font and colours the markup selects, and the open link.
// The markup counters themselves live in the model and outlast the pass.
class CXHTMLModel::LayoutPass {
  public:
    static constexpr int kLeftMargin = 0;
    static constexpr int kRightMargin = 0;

    LayoutPass(CXHTMLModel& model, const HtmlPaintContext& context, HtmlMeasurer& measurer)
        : model_(model),
          context_(context),
          measurer_(measurer),
          textColor_(model.foreground_),
          background_(model.background_),
          rect_{kLeftMargin, 0, context.width - kRightMargin, context.height},
          base_(BaseFont()),
          font_(base_) {}

    // Lays the whole text out, tag by tag and chunk by chunk.
    void Run(std::string_view all) {
        size_t pos = 0;
        while (pos < all.size()) {
            std::string_view attributes;
            auto [tag, next] = all[pos] == '<' ? TagAt(all, pos, &attributes)
                                               : std::pair<Tag, size_t>{Tag::kNone, pos};
            if (tag == Tag::kNone) {
                size_t end = all[pos] == '<' ? pos + 1 : all.find('<', pos);
                if (end == std::string_view::npos) end = all.size();
                DrawChunk(all.substr(pos, end - pos));
                next = end;
            } else {
                ApplyTag(tag, attributes);
            }
            pos = next;
            if (model_.rulesWaiting_ > 0) DrawRule();
        }
    }

  private:
    // The context's font, its face cut to the longest name, styled by the markup state.
    HtmlFont BaseFont() const {
        HtmlFont base = context_.baseFont;
        if (base.face.size() > kMaxFaceName) base.face.resize(kMaxFaceName);
        base.weight = model_.bold_ > 0 ? 700 : 400;
        base.italic = model_.italic_ > 0;
        base.underline = model_.underline_ > 0;
        base.strikeOut = model_.strike_ > 0;
        return base;
    }

    // Every tag but text: a style counter, the font, a link, a rule or a line break.
    void ApplyTag(Tag tag, std::string_view attributes) {
        CXHTMLModel& m = model_;
        switch (tag) {
            case Tag::kB:
                ++m.bold_;
                break;
            case Tag::kEndB:
                Down(m.bold_);
                break;
            case Tag::kI:
                ++m.italic_;
                break;
            case Tag::kEndI:
                Down(m.italic_);
                break;
            case Tag::kU:
                ++m.underline_;
                break;
            case Tag::kEndU:
                Down(m.underline_);
                break;
            case Tag::kCenter:
                ++m.center_;
                break;
            case Tag::kEndCenter:
                Down(m.center_);
                break;
            case Tag::kStrike:
                ++m.strike_;
                break;
            case Tag::kEndStrike:
                Down(m.strike_);
                break;
            case Tag::kBig:
            case Tag::kEndSmall:
                Grow(font_, true);
                break;
            case Tag::kSmall:
            case Tag::kEndBig:
                Grow(font_, false);
                break;
            case Tag::kSub:
                ++m.sub_;
                break;
            case Tag::kEndSub:
                Down(m.sub_);
                break;
            case Tag::kSup:
                ++m.sup_;
                break;
            case Tag::kEndSup:
                Down(m.sup_);
                break;
            case Tag::kFont:
                ApplyFontAttributes(attributes);
                break;
            case Tag::kEndFont:
                EndFont();
                break;
            case Tag::kCode:
                font_.face = "Courier New";
                break;
            case Tag::kEndCode:
                font_ = base_;
                break;
            case Tag::kLink: {
                // The value between the double quotes: from the tag's tenth character to the
                // character before its '>'.
                std::string_view inside =
                    attributes.size() >= 2 ? attributes.substr(1, attributes.size() - 2) : "";
                linkTarget_ = std::string(inside);
                m.inLink_ = true;
                break;
            }
            case Tag::kEndLink:
                m.inLink_ = false;
                break;
            case Tag::kRule:
                ApplyRuleSize(attributes);
                ++m.rulesWaiting_;
                DrawChunk("\r\n");
                break;
            case Tag::kBreak:
                DrawChunk("\r\n");
                break;
            case Tag::kNone:
                break;
        }
    }

    // <FONT COLOR="..." BGCOLOR="..." FACE="..." SIZE="...">: the first attribute without its
    // quoted value ends the reading.
    void ApplyFontAttributes(std::string_view attributes) {
        size_t at = 0;
        while (at < attributes.size()) {
            if (attributes[at] == ' ') {
                ++at;
                continue;
            }
            std::string_view value;
            if (StartsWithNoCase(attributes, at, "COLOR")) {
                if (!QuotedValue(attributes, at, &value)) break;
                textColor_ = Resolve(value);
            } else if (StartsWithNoCase(attributes, at, "BGCOLOR")) {
                if (!QuotedValue(attributes, at, &value)) break;
                background_ = Resolve(value);
            } else if (StartsWithNoCase(attributes, at, "FACE")) {
                if (!QuotedValue(attributes, at, &value)) break;
                font_.face = std::string(value.substr(0, kMaxFaceName));
            } else if (StartsWithNoCase(attributes, at, "SIZE")) {
                if (!QuotedValue(attributes, at, &value)) break;
                font_.height = ClampHeight(font_.height - Decimal(value));
                sizeApplied_ = true;
            } else {
                size_t space = attributes.find(' ', at);
                at = space == std::string_view::npos ? attributes.size() : space;
            }
        }
    }

    // </FONT>: the model's colours and the base font again; a size change moves the pen down by
    // the last chunk's descent.
    void EndFont() {
        textColor_ = model_.foreground_;
        background_ = model_.background_;
        font_ = base_;
        if (sizeApplied_) {
            rect_.top += lastDescent_;
            sizeApplied_ = false;
        }
    }

    // <HR SIZE=n>: the thickness of the rules to come, within 0..kMaxRuleThickness.
    void ApplyRuleSize(std::string_view attributes) {
        size_t size = 0;
        while ((size = attributes.find_first_of("sS", size)) != std::string_view::npos) {
            if (StartsWithNoCase(attributes, size, "SIZE")) break;
            ++size;
        }
        if (size == std::string_view::npos) return;
        size_t equals = attributes.find('=', size + 4);
        if (equals == std::string_view::npos) return;
        long thickness = Decimal(attributes.substr(equals + 1));
        model_.ruleThickness_ = static_cast<int>(std::clamp<long>(thickness, 0, kMaxRuleThickness));
    }

    // Draws a chunk of text (or a line break, "\r\n") in the current style, raised or lowered for
    // <SUB>/<SUP>, centred for <CENTER>, and records its link rectangle inside <A>.
    void DrawChunk(std::string_view chunk) {
        const CXHTMLModel& m = model_;
        font_.weight = m.bold_ > 0 ? 700 : 400;
        font_.italic = m.italic_ > 0;
        font_.underline = m.underline_ > 0;
        font_.strikeOut = m.strike_ > 0;
        const HtmlFontMetrics metrics = measurer_.Metrics(font_);
        lastDescent_ = metrics.descent;
        const int k = metrics.ascent / 2;
        int shift = 0;
        if (m.sub_ > 0) shift += k;
        if (m.sup_ > 0) shift -= k;
        rect_.top += shift;
        rect_.bottom += shift;
        const std::string visible = ChunkText(chunk);
        const int chunkWidth = measurer_.TextWidth(font_, visible);
        const int savedLeft = rect_.left;
        if (m.center_ > 0) rect_.left = (rect_.right - rect_.left - chunkWidth) / 2;
        const int endX = FillLines(chunk, x_, metrics);
        rect_.left = savedLeft;
        x_ = chunk == "\r\n" ? 0 : endX;
        rect_.top -= shift;
        rect_.bottom -= shift;
        if (m.inLink_) {
            model_.links_.push_back(
                {{x_ - chunkWidth, rect_.top, x_, rect_.top + metrics.height}, linkTarget_});
        }
    }

    // The line filler: draws `chunk` from `startX` on the current line, wrapping at word
    // boundaries, and moves the pen to the last line; returns where the last line ended.
    int FillLines(std::string_view chunk, int startX, const HtmlFontMetrics& metrics) {
        if (rect_.top >= rect_.bottom - 1) return 0;
        const int lineHeight = metrics.height;
        int lineY = rect_.top;
        int endX = 0;
        std::string line;
        size_t pos = 0;
        while (pos < chunk.size() && lineY < rect_.bottom) {
            while (pos < chunk.size() && chunk[pos] == ' ') {
                if (startX != 0) line.push_back(' ');
                ++pos;
            }
            Word word = ScanWord(chunk, pos);
            const int limit = rect_.right - startX - 2;
            bool fits = measurer_.TextWidth(font_, line + word.text) < limit;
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
            bool draw = lineBreak || !consumed || pos >= chunk.size();
            if (!draw) continue;
            if (line.empty()) break;
            const int width = measurer_.TextWidth(font_, line);
            endX = startX + rect_.left + width;
            if (lineY <= rect_.bottom - lineHeight) {
                DrawText(line, startX + rect_.left, lineY, width, lineHeight);
                if (pos < chunk.size() || lineBreak) lineY += lineHeight;
            }
            line.clear();
            startX = 0;
        }
        rect_.top = lineY + lineHeight > rect_.bottom ? rect_.bottom : lineY;
        return endX;
    }

    void DrawText(const std::string& line, int left, int top, int width, int lineHeight) {
        HtmlDrawOp op;
        op.kind = HtmlDrawOp::kText;
        op.rect = {left, top, left + width, top + lineHeight};
        op.text = line;
        op.font = font_;
        op.color = textColor_;
        op.background = background_;
        op.transparent = context_.transparent;
        model_.ops_.push_back(std::move(op));
    }

    // A waiting <HR>: a rule across the whole width at the pen, which moves down by its
    // thickness.
    void DrawRule() {
        CXHTMLModel& m = model_;
        HtmlDrawOp op;
        op.kind = HtmlDrawOp::kRule;
        op.rect = {rect_.left - kLeftMargin, rect_.top, rect_.right + kRightMargin, rect_.top};
        op.thickness = m.ruleThickness_;
        op.color = textColor_;
        m.ops_.push_back(std::move(op));
        rect_.top += m.ruleThickness_;
        rect_.bottom += m.ruleThickness_;
        --m.rulesWaiting_;
    }

    CXHTMLModel& model_;
    const HtmlPaintContext& context_;
    HtmlMeasurer& measurer_;
    uint32_t textColor_;
    uint32_t background_;
    HtmlRect rect_;  // the pen: its top is the line being filled
    HtmlFont base_;  // the font </FONT> and </CODE> return to
    HtmlFont font_;  // the font of the next chunk
    std::string linkTarget_;
    int x_ = 0;  // where the last chunk ended on its line
    bool sizeApplied_ = false;
    int lastDescent_ = 0;
};

void CXHTMLModel::Layout(const HtmlPaintContext& context, HtmlMeasurer& measurer) {
    ops_.clear();
    links_.clear();
    const std::string text = ReplaceEntities(text_);
    if (!context.transparent) {
        HtmlDrawOp fill;
        fill.kind = HtmlDrawOp::kFill;
        fill.rect = {0, 0, context.width, context.height};
        fill.color = background_;
        ops_.push_back(std::move(fill));
    }
    if (text.empty() || !context.visible) return;
    LayoutPass(*this, context, measurer).Run(text);
}

int CXHTMLModel::LinkAt(int x, int y) const {
    for (size_t i = 0; i < links_.size(); ++i) {
        if (links_[i].rect.Contains(x, y)) return static_cast<int>(i);
    }
    return -1;
}

void CXHTMLModel::AddAppCommand(std::string name, std::function<bool()> send) {
    appCommands_.push_back({std::move(name), std::move(send)});
}

bool CXHTMLModel::Click(int x, int y) {
    int link = LinkAt(x, y);
    return link >= 0 && GotoURL(links_[link].target);
}

bool CXHTMLModel::IsAppTarget(std::string_view target) {
    return StartsWithNoCase(target, 0, "APP:") || StartsWithNoCase(target, 0, "\"APP:");
}

bool CXHTMLModel::GotoURL(const std::string& target) {
    if (StartsWithNoCase(target, 0, "APP:")) return DispatchAppCommand(target.substr(4));
    if (StartsWithNoCase(target, 0, "\"APP:")) return DispatchAppCommand(target.substr(5));
    return opener_ && opener_(target);
}

bool CXHTMLModel::DispatchAppCommand(std::string name) {
    if (!name.empty() && name.front() == '"') name.erase(0, 1);
    if (!name.empty() && name.back() == '"') name.pop_back();
    for (const AppCommand& command : appCommands_) {
        if (strcasecmp(command.name.c_str(), name.c_str()) != 0) continue;
        if (command.send && command.send()) return true;
    }
    return false;
}

bool CXHTMLModel::IsBlank(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
}
