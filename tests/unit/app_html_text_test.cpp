// The HTML-like static text: markup to drawing operations, the layout with a fixed measurer,
// links and the layout cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/HtmlText.h"
#include "app/NamedColors.h"

namespace {

// 10 pixels a character (UTF-8 sequences count once); lines 16 high, ascent 12, descent 4.
class FixedMeasurer : public HtmlMeasurer {
  public:
    int TextWidth(const HtmlFont&, std::string_view text) override {
        int characters = 0;
        for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
        return characters * 10;
    }
    HtmlFontMetrics Metrics(const HtmlFont&) override { return {16, 12, 4}; }
};

struct TextRun {
    std::string text;
    int x, y;
};

HtmlPaintContext Context(int width = 400, int height = 200) {
    HtmlPaintContext context;
    context.width = width;
    context.height = height;
    context.baseFont.face = "Sans";
    return context;
}

std::vector<HtmlDrawOp> Lay(const std::string& markup, int width = 400, int height = 200) {
    CXHTMLModel model;
    model.SetText(markup);
    FixedMeasurer measurer;
    return model.Paint(Context(width, height), measurer);
}

std::vector<TextRun> Runs(const std::vector<HtmlDrawOp>& ops) {
    std::vector<TextRun> runs;
    for (const HtmlDrawOp& op : ops) {
        if (op.kind == HtmlDrawOp::kText) runs.push_back({op.text, op.rect.left, op.rect.top});
    }
    return runs;
}

std::string Joined(const std::vector<HtmlDrawOp>& ops) {
    std::string all;
    for (const TextRun& r : Runs(ops))
        all += "[" + r.text + "@" + std::to_string(r.x) + "," + std::to_string(r.y) + "]";
    return all;
}

TEST(HtmlText, MarkupToRuns) {
    struct Case {
        const char* markup;
        const char* runs;
    } cases[] = {
        {"plain text", "[plain text@0,0]"},
        // Entities: replaced once each, never taken as tags.
        {"&lt;B&gt;", "[<B>@0,0]"},
        {"&amp;lt;", "[&lt;@0,0]"},
        {"5&euro; &copy;&nbsp;x", "[5\u20AC \u00A9 x@0,0]"},
        // Unknown tags and unclosed tag openers are plain text, drawn in full.
        {"a<Q>b", "[a@0,0][<@10,0][Q>b@20,0]"},
        {"x<FONT color=\"red\"", "[x@0,0][<@10,0][FONT color=\"red\"@20,0]"},
        {"x<A HREF=\"y", "[x@0,0][<@10,0][A HREF=\"y@20,0]"},
        // Line breaks: <BR> and a newline.
        {"a<BR>b", "[a@0,0][ @10,0][b@0,16]"},
        {"a\nb", "[a @0,0][b@0,16]"},
        // Tags are removed whatever their case; a run continues at the x where the last ended.
        {"<b>bold</B> <i>it</I>", "[bold@0,0][ @40,0][it@50,0]"},
        // Words wrap at the width (a 100-pixel control holds lines under 98 pixels).
        {"aaaa bbbb cccc", "[aaaa @0,0][bbbb cccc@0,16]"},
        // A word wider than the line is not split.
        {"abcdefghijklmnop q", "[abcdefghijklmnop @0,0][q@0,16]"},
    };
    for (const Case& k : cases) {
        int width = std::string(k.markup) == "aaaa bbbb cccc" ||
                            std::string(k.markup) == "abcdefghijklmnop q"
                        ? 100
                        : 400;
        EXPECT_EQ(Joined(Lay(k.markup, width)), k.runs) << k.markup;
    }
}

TEST(HtmlText, StylesColoursAndFonts) {
    std::vector<HtmlDrawOp> ops =
        Lay("<B><I><U><STRIKE>s</STRIKE></U></I></B>"
            "<FONT COLOR=\"Red\" BGCOLOR=\"#00FF00\" FACE=\"Serif\" SIZE=\"+2\">f</FONT>"
            "<FONT color=\"255,0,0\">g</FONT><FONT COLOR=\"nosuch\">h</FONT>"
            "<BIG>i</BIG><SMALL>j</SMALL><CODE>k</CODE>l");
    std::vector<const HtmlDrawOp*> text;
    for (const HtmlDrawOp& op : ops) {
        if (op.kind == HtmlDrawOp::kText) text.push_back(&op);
    }
    ASSERT_EQ(text.size(), 8u);
    const HtmlDrawOp& s = *text[0];
    EXPECT_EQ(s.font.weight, 700);
    EXPECT_TRUE(s.font.italic && s.font.underline && s.font.strikeOut);
    EXPECT_EQ(s.color, 0u);  // WindowText
    const HtmlDrawOp& f = *text[1];
    EXPECT_EQ(f.font.weight, 400);
    EXPECT_EQ(f.color, 0x0000FFu);
    EXPECT_EQ(f.background, 0x00FF00u);
    EXPECT_EQ(f.font.face, "Serif");
    EXPECT_EQ(f.font.height, -14);
    // After </FONT> with a size: the next run one descent lower.
    EXPECT_EQ(text[2]->rect.top, 4);
    EXPECT_EQ(text[2]->color, 0x0000FFu);
    EXPECT_EQ(text[2]->font.height, -12);
    EXPECT_EQ(text[3]->color, 0u);  // an unknown name is black
    EXPECT_EQ(text[4]->font.height, -13);
    EXPECT_EQ(text[5]->font.height, -11);
    EXPECT_EQ(text[6]->font.face, "Courier New");
    EXPECT_EQ(text[7]->font.face, "Sans");
    EXPECT_EQ(text[7]->background, 0xFFFFFFu);  // Window
    // The fill comes first, in the control's background.
    ASSERT_EQ(ops[0].kind, HtmlDrawOp::kFill);
    EXPECT_EQ(ops[0].color, 0xFFFFFFu);
}

// An end tag before any start tag of its kind changes nothing: the start tag after it applies.
TEST(HtmlText, StrayEndTagsLeaveTheStylesAsTheyWere) {
    const struct {
        const char* markup;
        int weight;
        bool italic, underline, strikeOut;
    } cases[] = {
        {"</B><B>x", 700, false, false, false},
        {"</B></B><B>x", 700, false, false, false},
        {"</I><I>x", 400, true, false, false},
        {"</U><U>x", 400, false, true, false},
        {"</STRIKE><STRIKE>x", 400, false, false, true},
        {"<B>a</B></B><B>x", 700, false, false, false},
    };
    for (const auto& c : cases) {
        const std::vector<HtmlDrawOp> ops = Lay(c.markup);
        const HtmlDrawOp* last = nullptr;
        for (const HtmlDrawOp& op : ops) {
            if (op.kind == HtmlDrawOp::kText) last = &op;
        }
        ASSERT_NE(last, nullptr) << c.markup;
        EXPECT_EQ(last->text, "x") << c.markup;
        EXPECT_EQ(last->font.weight, c.weight) << c.markup;
        EXPECT_EQ(last->font.italic, c.italic) << c.markup;
        EXPECT_EQ(last->font.underline, c.underline) << c.markup;
        EXPECT_EQ(last->font.strikeOut, c.strikeOut) << c.markup;
    }
}

TEST(HtmlText, CentreSubSupAndRules) {
    std::vector<HtmlDrawOp> ops =
        Lay("<CENTER>abcd</CENTER><BR><SUB>x</SUB><SUP>y</SUP>"
            "<HR SIZE=5>z");
    std::vector<TextRun> runs = Runs(ops);
    // abcd, the <BR>'s blank, x, y, the <HR>'s blank, z.
    ASSERT_EQ(runs.size(), 6u);
    EXPECT_EQ(runs[0].x, (400 - 40) / 2);
    EXPECT_EQ(runs[2].y, 16 + 6);  // subscript: half the ascent lower
    EXPECT_EQ(runs[3].y, 16 - 6);  // superscript
    const HtmlDrawOp* rule = nullptr;
    for (const HtmlDrawOp& op : ops) {
        if (op.kind == HtmlDrawOp::kRule) rule = &op;
    }
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->thickness, 5);
    EXPECT_EQ(rule->rect.top, 32);
    EXPECT_EQ(rule->rect.left, 0);
    EXPECT_EQ(rule->rect.right, 400);
    EXPECT_EQ(runs[5].text, "z");
    EXPECT_EQ(runs[5].y, 37);
}

TEST(HtmlText, LinesBelowTheControlAreDropped) {
    std::vector<TextRun> runs = Runs(Lay("a<BR>b<BR>c<BR>d", 400, 40));
    std::string shown;
    for (const TextRun& r : runs) shown += r.text;
    EXPECT_EQ(shown, "a b ");
}

TEST(HtmlText, LinksAndCommands) {
    CXHTMLModel model;
    std::vector<std::string> opened;
    model.SetDocumentOpener([&](const std::string& target) {
        opened.push_back(target);
        return true;
    });
    int saves = 0;
    model.AddAppCommand("Dead", [] { return false; });
    model.AddAppCommand("save", [&] {
        ++saves;
        return true;
    });
    // "aaaa bbbb" wraps in 100 pixels: the link's rectangle is on its last line only.
    model.SetText(
        "<A HREF=\"http://example.invalid/\">aaaa bbbb cccc</A> x <A HREF=\"APP:Save\">s</A>"
        "<A HREF=\"app:dead\">d</A>");
    FixedMeasurer measurer;
    model.Paint(Context(100, 200), measurer);
    ASSERT_EQ(model.Links().size(), 3u);
    EXPECT_EQ(model.Links()[0].target, "http://example.invalid/");
    EXPECT_EQ(model.Links()[0].rect.top, 16);
    EXPECT_EQ(model.LinkAt(5, 5), -1);
    EXPECT_TRUE(model.Click(model.Links()[0].rect.right - 1, 20));
    EXPECT_EQ(opened, std::vector<std::string>{"http://example.invalid/"});
    HtmlRect s = model.Links()[1].rect;
    EXPECT_TRUE(model.Click(s.left, s.top));
    EXPECT_EQ(saves, 1);
    HtmlRect d = model.Links()[2].rect;
    EXPECT_FALSE(model.Click(d.left, d.top));  // its window is gone
    EXPECT_FALSE(model.GotoURL("\"APP:Nothing\""));
    EXPECT_TRUE(model.GotoURL("\"APP:SAVE\""));
    EXPECT_EQ(saves, 2);
    EXPECT_TRUE(CXHTMLModel::IsAppTarget("\"app:x"));
    EXPECT_FALSE(CXHTMLModel::IsAppTarget("http://app:x"));
    EXPECT_TRUE(CXHTMLModel::IsBlank(" \t"));
    EXPECT_FALSE(CXHTMLModel::IsBlank(" x"));
}

TEST(HtmlText, LayoutIsCachedUntilSetTextAndOpenTagsCarryOver) {
    CXHTMLModel model;
    FixedMeasurer measurer;
    model.SetText("<B>open");
    EXPECT_EQ(model.Paint(Context(), measurer)[1].font.weight, 700);
    // A colour change or a plain window text shows only at the next layout.
    EXPECT_EQ(model.SetForegroundColor("Blue"), 0u);
    model.SetWindowText("other");
    EXPECT_EQ(model.Paint(Context(), measurer)[1].text, "open");
    EXPECT_EQ(model.Paint(Context(), measurer)[1].color, 0u);
    // SetText: a new layout, the counters cleared.
    model.SetText("plain");
    const std::vector<HtmlDrawOp>& ops = model.Paint(Context(), measurer);
    EXPECT_EQ(ops[1].font.weight, 400);
    EXPECT_EQ(ops[1].color, 0xFF0000u);
    // Empty text or a hidden control: the fill only.
    model.SetText("");
    EXPECT_EQ(model.Paint(Context(), measurer).size(), 1u);
    HtmlPaintContext hidden = Context();
    hidden.visible = false;
    hidden.transparent = true;
    model.SetText("x");
    EXPECT_TRUE(model.Paint(hidden, measurer).empty());
}

TEST(HtmlText, HostileMarkupEnds) {
    // Stray entity marks, huge sizes, unterminated attributes, tiny controls: all end.
    const char* cases[] = {
        "\x01",
        "a\x01\x7F",
        "<FONT SIZE=\"99999999999\">x</FONT>",
        "<FONT COLOR=\"red>x",
        "<HR SIZE=-5>x<HR SIZE=99999999>y",
        "<A HREF=>x</A>",
        "<SUB><SUB><SUP>x",
        "</B></B></CENTER>x",
    };
    for (const char* markup : cases) {
        for (int width : {0, 1, 400}) Lay(markup, width, width / 2);
    }
    std::string many;
    for (int i = 0; i < 2000; ++i) many += "word<BR>";
    EXPECT_FALSE(Runs(Lay(many)).empty());
}

}  // namespace
