// CXHTMLStatic: the HTML-like static text control drawn with wxWidgets, a thin view over
// CXHTMLModel (app/HtmlText.h).
//
// The control lays its text out through the model with a measurer that measures in the device
// context it draws into, draws the model's operations (fill, text runs, rules) into a cached
// bitmap, and repaints from that bitmap until its text is set again with SetText (a label set
// with SetLabel, the plain window text, shows at the next rebuild). Over a link the cursor is the
// hand; a click opens the link through the model: "APP:" targets go to its application commands,
// other targets to the document opener, which by default hands plain "http://" and "https://"
// addresses (DownloadAddressIsSafe, app/AboutModel.h) to the desktop's browser and refuses
// anything else.
//
// The first control made installs the system colour resolver of CXNamedColors with the
// toolkit's colours, read once on the UI thread.
//
// Thread safety: UI thread only, like every window.
#pragma once

#include <wx/bitmap.h>
#include <wx/control.h>

#include "app/HtmlText.h"

class CXHTMLStatic : public wxControl {
  public:
    CXHTMLStatic(wxWindow* parent, wxWindowID id, const wxString& markup,
                 const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize);

    // Sets the text and redraws at once.
    void SetText(const wxString& markup);
    // The plain window text: shown when the cache is rebuilt for another reason.
    void SetLabel(const wxString& markup) override;
    wxString GetLabel() const override;

    // Store a colour and return the previous one (0x00BBGGRR); shown at the next SetText.
    uint32_t SetBackgroundColor(uint32_t color) { return model_.SetBackgroundColor(color); }
    uint32_t SetBackgroundColor(const char* name) { return model_.SetBackgroundColor(name); }
    uint32_t SetForegroundColor(uint32_t color) { return model_.SetForegroundColor(color); }
    uint32_t SetForegroundColor(const char* name) { return model_.SetForegroundColor(name); }

    CXHTMLModel& Model() { return model_; }
    // The drawn bitmap (rebuilt now when the text changed since the last paint).
    const wxBitmap& RenderedBitmap();

    // The base font of the layout: the control's font in LOGFONT terms (negative pixel height).
    HtmlFont BaseFont() const;

  private:
    void OnPaint(wxPaintEvent& event);
    void OnMotion(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void Rebuild();

    CXHTMLModel model_;
    wxBitmap cache_;
    bool overLink_ = false;
};
