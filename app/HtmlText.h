// CXHTMLStatic's model: a static text that draws a small subset of HTML (bold, italic,
// underline, strike-through, centring, bigger and smaller text, subscript and superscript, font
// colour, background colour, face and size, a fixed-pitch code face, line breaks, horizontal rules,
// character entities and links), laid out into drawing operations with an injected text measurer.
//
// How a view uses it: it owns one CXHTMLModel per control. On a paint it calls Paint() with the
// client size, its base font and a measurer in that font's terms, and draws the returned
// operations in order (fill, text runs, rules); Paint() lays the text out again only after
// SetText() (the "cache" of the control: every other paint returns the same operations). A mouse
// move asks LinkAt() to choose the hand cursor; a click calls Click(), which opens the link
// through the document opener the view installed (the desktop's browser, for example) or, for an
// "APP:" target, sends the registered application command.
//
// Fonts are LOGFONT-like: `height` negative is the character height, positive the cell height
// (the view maps |height| to its point or pixel size); weight 400 or 700. Texts are UTF-8; the
// entities give their characters in UTF-8.
//
// Markup state: the tag counters (bold, italic, underline, centre, strike, subscript,
// superscript), the waiting rules, the rule thickness and the link flag outlive a paint (a text
// that leaves a tag open starts the next layout in that state); SetText clears them. Colours and
// the font start afresh at every layout.
//
// Thread safety: none; one thread (the view's UI thread) uses a model.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct HtmlFont {
    int height = -12;
    int weight = 400;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    std::string face;  // at most kMaxFaceName bytes
    bool operator==(const HtmlFont&) const = default;
};
inline constexpr size_t kMaxFaceName = 31;

struct HtmlFontMetrics {
    int height = 0;  // of a text line
    int ascent = 0;
    int descent = 0;
};

class HtmlMeasurer {
  public:
    virtual ~HtmlMeasurer() = default;
    virtual int TextWidth(const HtmlFont& font, std::string_view text) = 0;
    virtual HtmlFontMetrics Metrics(const HtmlFont& font) = 0;
};

struct HtmlRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    bool operator==(const HtmlRect&) const = default;
};

struct HtmlDrawOp {
    enum Kind { kFill, kText, kRule };
    Kind kind = kFill;
    // kFill: the rectangle. kText: left, top (right and bottom: left + width, top + line height).
    // kRule: a line from left to right at top, `thickness` pixels thick.
    HtmlRect rect;
    std::string text;          // kText
    HtmlFont font;             // kText
    uint32_t color = 0;        // 0x00BBGGRR: the fill, the text or the rule colour
    uint32_t background = 0;   // kText: the text background (when not transparent)
    bool transparent = false;  // kText: no text background
    int thickness = 0;         // kRule
};

struct HtmlLink {
    HtmlRect rect;
    std::string target;
};

struct HtmlPaintContext {
    int width = 0;
    int height = 0;
    HtmlFont baseFont;
    bool transparent = false;  // the control shows what lies behind it: no fill, no text background
    bool visible = true;
};

class CXHTMLModel {
  public:
    // Colours: the system colours Window and WindowText (NamedColors.h).
    CXHTMLModel();

    // Sets the text and lays it out again at the next paint; clears the markup state.
    void SetText(std::string text);
    // The text as a plain window-text change: shown only when a layout happens for another reason.
    void SetWindowText(std::string text) { text_ = std::move(text); }
    const std::string& GetText() const { return text_; }
    // Store a colour (0x00BBGGRR, or a text NamedColors resolves) and return the previous value;
    // the change shows at the next layout.
    uint32_t SetBackgroundColor(uint32_t color);
    uint32_t SetBackgroundColor(const char* name);
    uint32_t SetForegroundColor(uint32_t color);
    uint32_t SetForegroundColor(const char* name);

    // The drawing operations for the context; laid out again only when SetText was called since
    // the last layout.
    const std::vector<HtmlDrawOp>& Paint(const HtmlPaintContext& context, HtmlMeasurer& measurer);
    bool NeedsLayout() const { return redraw_; }
    const std::vector<HtmlLink>& Links() const { return links_; }
    // The index of the first link holding the point (client coordinates), or -1.
    int LinkAt(int x, int y) const;

    // Opens a non-"APP:" target; true when it was opened.
    using DocumentOpener = std::function<bool(const std::string& target)>;
    void SetDocumentOpener(DocumentOpener opener) { opener_ = std::move(opener); }
    // An application command: `send` delivers it and returns false when its window is gone (the
    // record is then passed over).
    void AddAppCommand(std::string name, std::function<bool()> send);
    // A click at the point: opens the first link holding it. True when it was opened.
    bool Click(int x, int y);
    // "APP:name" (or "\"APP:name"), without regard to case, goes to DispatchAppCommand; any other
    // target to the document opener.
    bool GotoURL(const std::string& target);
    bool DispatchAppCommand(std::string name);
    // Whether a link target gets a tooltip (not "APP:" ones).
    static bool IsAppTarget(std::string_view target);
    // Made only of spaces and tabs (an empty text is blank).
    static bool IsBlank(std::string_view text);

  private:
    struct AppCommand {
        std::string name;
        std::function<bool()> send;
    };
    // One layout of the text into ops_ and links_, step by step (HtmlText.cpp).
    class LayoutPass;
    void ResetMarkup();
    void Layout(const HtmlPaintContext& context, HtmlMeasurer& measurer);

    std::string text_;
    uint32_t background_;
    uint32_t foreground_;
    bool redraw_ = true;
    // The markup state (see the header comment).
    int underline_ = 0, bold_ = 0, italic_ = 0, center_ = 0, strike_ = 0, sub_ = 0, sup_ = 0;
    int rulesWaiting_ = 0;
    bool inLink_ = false;
    int ruleThickness_ = 2;

    std::vector<HtmlDrawOp> ops_;
    std::vector<HtmlLink> links_;
    DocumentOpener opener_;
    std::vector<AppCommand> appCommands_;
};
