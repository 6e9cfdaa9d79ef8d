#include "app/wx/HtmlTextCtrl.h"

#include <strings.h>
#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include <array>
#include <atomic>
#include <cmath>
#include <map>

#include "app/AboutModel.h"
#include "app/NamedColors.h"

namespace {

wxColour ToColour(uint32_t bgr) {
    return wxColour(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

// The toolkit's system colours, read once on the UI thread; the resolver reads them from any
// thread (each entry is written before the resolver is installed, then only read).
std::array<std::atomic<uint32_t>, CXNamedColors::kMaxSystemColor + 1> gSystemColours;

uint32_t ResolveSystemColour(int index) {
    if (index < 0 || index > CXNamedColors::kMaxSystemColor) return 0;
    return gSystemColours[index].load(std::memory_order_relaxed);
}

void InstallSystemColours() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int i = 0; i <= CXNamedColors::kMaxSystemColor; ++i) {
        // The toolkit's system colour indexes are those of the Windows COLOR_ constants.
        const wxColour colour = wxSystemSettings::GetColour(static_cast<wxSystemColour>(i));
        const uint32_t bgr = colour.IsOk() ? (uint32_t{colour.Blue()} << 16) |
                                                 (uint32_t{colour.Green()} << 8) | colour.Red()
                                           : 0;
        gSystemColours[i].store(bgr, std::memory_order_relaxed);
    }
    SetSystemColorResolver(&ResolveSystemColour);
}

// Only a plain web address goes to the browser: no file, program or other scheme is opened.
bool OpenInBrowser(const std::string& target) {
    if (!DownloadAddressIsSafe(target)) return false;
    return wxLaunchDefaultBrowser(wxString::FromUTF8(target));
}

// Measures in the device context the control draws into; one wxFont per LOGFONT-like font.
class DcMeasurer : public HtmlMeasurer {
  public:
    explicit DcMeasurer(wxDC& dc) : dc_(dc) {}

    const wxFont& FontFor(const HtmlFont& font) {
        auto it = fonts_.find(Key(font));
        if (it != fonts_.end()) return it->second;
        wxFont made(wxFontInfo().Family(wxFONTFAMILY_SWISS));
        const int pixels = std::max(1, std::abs(font.height));
        made.SetPixelSize(wxSize(0, pixels));
        made.SetWeight(font.weight >= 700 ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL);
        made.SetStyle(font.italic ? wxFONTSTYLE_ITALIC : wxFONTSTYLE_NORMAL);
        made.SetUnderlined(font.underline);
        made.SetStrikethrough(font.strikeOut);
        if (!font.face.empty() && !made.SetFaceName(wxString::FromUTF8(font.face))) {
            // A face this desktop lacks: the fixed-pitch code face keeps its pitch.
            if (strcasecmp(font.face.c_str(), "Courier New") == 0)
                made.SetFamily(wxFONTFAMILY_TELETYPE);
        }
        return fonts_.emplace(Key(font), made).first->second;
    }

    int TextWidth(const HtmlFont& font, std::string_view text) override {
        dc_.SetFont(FontFor(font));
        wxCoord width = 0, height = 0;
        dc_.GetTextExtent(wxString::FromUTF8(text.data(), text.size()), &width, &height);
        return width;
    }

    HtmlFontMetrics Metrics(const HtmlFont& font) override {
        dc_.SetFont(FontFor(font));
        const wxFontMetrics metrics = dc_.GetFontMetrics();
        return {metrics.height, metrics.ascent, metrics.descent};
    }

  private:
    static std::string Key(const HtmlFont& font) {
        return std::to_string(font.height) + '/' + std::to_string(font.weight) + '/' +
               (font.italic ? 'i' : '-') + (font.underline ? 'u' : '-') +
               (font.strikeOut ? 's' : '-') + '/' + font.face;
    }

    wxDC& dc_;
    std::map<std::string, wxFont> fonts_;
};

}  // namespace

CXHTMLStatic::CXHTMLStatic(wxWindow* parent, wxWindowID id, const wxString& markup,
                           const wxPoint& pos, const wxSize& size)
    : wxControl(parent, id, pos, size, wxBORDER_NONE) {
    InstallSystemColours();
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    model_.SetDocumentOpener(&OpenInBrowser);
    model_.SetWindowText(markup.utf8_string());
    Bind(wxEVT_PAINT, &CXHTMLStatic::OnPaint, this);
    Bind(wxEVT_MOTION, &CXHTMLStatic::OnMotion, this);
    Bind(wxEVT_LEFT_UP, &CXHTMLStatic::OnLeftUp, this);
    Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent& event) {
        if (overLink_) SetCursor(wxNullCursor);
        overLink_ = false;
        event.Skip();
    });
}

void CXHTMLStatic::SetText(const wxString& markup) {
    model_.SetText(markup.utf8_string());
    Refresh();
    Update();
}

void CXHTMLStatic::SetLabel(const wxString& markup) {
    model_.SetWindowText(markup.utf8_string());
}

wxString CXHTMLStatic::GetLabel() const {
    return wxString::FromUTF8(model_.GetText());
}

HtmlFont CXHTMLStatic::BaseFont() const {
    const wxFont font = GetFont().IsOk() ? GetFont() : *wxNORMAL_FONT;
    HtmlFont base;
    // The character height (the cell less its internal leading), as the toolkit draws the font.
    wxBitmap probe(1, 1);
    wxMemoryDC dc(probe);
    dc.SetFont(font);
    const wxFontMetrics metrics = dc.GetFontMetrics();
    const int character = metrics.height - metrics.internalLeading;
    base.height = -std::max(1, character > 0 ? character : metrics.ascent + metrics.descent);
    base.weight = font.GetWeight() >= wxFONTWEIGHT_BOLD ? 700 : 400;
    base.face = font.GetFaceName().utf8_string();
    return base;
}

void CXHTMLStatic::Rebuild() {
    const wxSize size = GetClientSize();
    const int width = std::max(1, size.GetWidth());
    const int height = std::max(1, size.GetHeight());
    const bool relayout = model_.NeedsLayout();
    if (!relayout && cache_.IsOk() && cache_.GetSize() == wxSize(width, height)) return;

    cache_ = wxBitmap(width, height, 24);
    wxMemoryDC dc(cache_);
    DcMeasurer measurer(dc);
    HtmlPaintContext context;
    context.width = width;
    context.height = height;
    context.baseFont = BaseFont();
    context.visible = IsShown();
    if (!relayout) model_.SetText(model_.GetText());  // a new size: lay out again
    const std::vector<HtmlDrawOp>& ops = model_.Paint(context, measurer);
    for (const HtmlDrawOp& op : ops) {
        switch (op.kind) {
            case HtmlDrawOp::kFill:
                dc.SetPen(*wxTRANSPARENT_PEN);
                dc.SetBrush(wxBrush(ToColour(op.color)));
                dc.DrawRectangle(op.rect.left, op.rect.top, op.rect.right - op.rect.left,
                                 op.rect.bottom - op.rect.top);
                break;
            case HtmlDrawOp::kText:
                dc.SetFont(measurer.FontFor(op.font));
                dc.SetTextForeground(ToColour(op.color));
                if (op.transparent) {
                    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
                } else {
                    dc.SetBackgroundMode(wxBRUSHSTYLE_SOLID);
                    dc.SetTextBackground(ToColour(op.background));
                }
                dc.DrawText(wxString::FromUTF8(op.text), op.rect.left, op.rect.top);
                break;
            case HtmlDrawOp::kRule:
                dc.SetPen(*wxTRANSPARENT_PEN);
                dc.SetBrush(wxBrush(ToColour(op.color)));
                dc.DrawRectangle(op.rect.left, op.rect.top, op.rect.right - op.rect.left,
                                 std::max(1, op.thickness));
                break;
        }
    }
    dc.SelectObject(wxNullBitmap);
}

const wxBitmap& CXHTMLStatic::RenderedBitmap() {
    Rebuild();
    return cache_;
}

void CXHTMLStatic::OnPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    Rebuild();
    dc.DrawBitmap(cache_, 0, 0);
}

void CXHTMLStatic::OnMotion(wxMouseEvent& event) {
    if (!model_.Links().empty() && IsShown()) {
        const bool over = model_.LinkAt(event.GetX(), event.GetY()) >= 0;
        if (over != overLink_) SetCursor(over ? wxCursor(wxCURSOR_HAND) : wxNullCursor);
        overLink_ = over;
    }
    event.Skip();
}

void CXHTMLStatic::OnLeftUp(wxMouseEvent& event) {
    model_.Click(event.GetX(), event.GetY());
    event.Skip();
}
