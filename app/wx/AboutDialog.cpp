#include "app/wx/AboutDialog.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "app/Settings.h"
#include "app/wx/HtmlTextCtrl.h"

namespace {

const wxColour kOrvelBlue(0x29, 0x54, 0x8C);

// The product's picture: its name and description in white on the maker's blue.
wxBitmap ProductPicture(const wxSize& size, bool withText) {
    wxBitmap bitmap(std::max(1, size.GetWidth()), std::max(1, size.GetHeight()), 24);
    wxMemoryDC dc(bitmap);
    dc.GradientFillLinear(wxRect(bitmap.GetSize()), kOrvelBlue, kOrvelBlue.ChangeLightness(140),
                          wxEAST);
    if (withText) {
        dc.SetTextForeground(*wxWHITE);
        wxFont title(wxFontInfo(20).Bold().Family(wxFONTFAMILY_SWISS));
        dc.SetFont(title);
        const wxSize titleSize = dc.GetTextExtent("Pellix Server");
        const int top = std::max(0, (size.GetHeight() - titleSize.GetHeight() * 2) / 2);
        dc.DrawText("Pellix Server", 12, top);
        dc.SetFont(wxFontInfo(10).Family(wxFONTFAMILY_SWISS));
        dc.DrawText(kAboutDescription, 14, top + titleSize.GetHeight() + 4);
    } else {
        dc.SetTextForeground(*wxWHITE);
        dc.SetFont(wxFontInfo(wxSize(0, size.GetHeight() * 3 / 4)).Bold());
        const wxSize letter = dc.GetTextExtent("P");
        dc.DrawText("P", (size.GetWidth() - letter.GetWidth()) / 2,
                    (size.GetHeight() - letter.GetHeight()) / 2);
    }
    dc.SelectObject(wxNullBitmap);
    return bitmap;
}

// Builds a template's controls on `dialog`, in the table's order.
void BuildControls(wxDialog* dialog, std::span<const DialogControlSpec> controls) {
    for (const DialogControlSpec& spec : controls) {
        const wxPoint pos = dialog->ConvertDialogToPixels(wxPoint(spec.x, spec.y));
        const wxSize size = dialog->ConvertDialogToPixels(wxSize(spec.w, spec.h));
        const int id = spec.id >= 0 ? spec.id : wxID_ANY;
        const wxString text = wxString::FromUTF8(spec.text);
        switch (spec.kind) {
            case DialogControlSpec::kButton:
            case DialogControlSpec::kDefaultButton: {
                auto* button = new wxButton(dialog, id, text, pos, size);
                if (spec.kind == DialogControlSpec::kDefaultButton) button->SetDefault();
                break;
            }
            case DialogControlSpec::kIcon:
                new wxStaticBitmap(dialog, id, ProductPicture(size, false), pos, size);
                break;
            case DialogControlSpec::kPicture:
                new wxStaticBitmap(dialog, id, ProductPicture(size, true), pos, size);
                break;
            case DialogControlSpec::kStatic:
                new wxStaticText(dialog, id, text, pos, size, wxST_NO_AUTORESIZE);
                break;
            case DialogControlSpec::kFrame:
                new wxStaticBox(dialog, id, text, pos, size);
                break;
            case DialogControlSpec::kCheckBox:
                new wxCheckBox(dialog, id, text, pos, size);
                break;
            case DialogControlSpec::kHtml:
                new CXHTMLStatic(dialog, id, text, pos, size);
                break;
        }
    }
}

// The window notices open over; set and read on the UI thread only.
wxWindow* gNoticeParent = nullptr;

}  // namespace

CAboutDlg::CAboutDlg(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, kAboutCaption, wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE) {
    BuildControls(this, AboutDialogControls());
    SetClientSize(ConvertDialogToPixels(wxSize(kAboutWidthDu, kAboutHeightDu)));
    SetAffirmativeId(IDOK_BUTTON);
    SetEscapeId(IDOK_BUTTON);
    CentreOnParent();
}

void ShowAboutBox(wxWindow* parent) {
    CAboutDlg about(parent);
    about.ShowModal();
}

CNewVersionUI::CNewVersionUI(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, kNewVersionCaption, wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE) {
    BuildControls(this, NewVersionDialogControls());
    dontCheck_ = dynamic_cast<wxCheckBox*>(FindWindow(IDC_NEWVERSION_DONT_CHECK));
    SetClientSize(ConvertDialogToPixels(wxSize(kNewVersionWidthDu, kNewVersionHeightDu)));
    SetEscapeId(wxID_CANCEL);
    Bind(wxEVT_INIT_DIALOG, &CNewVersionUI::OnInitDialog, this);
    Bind(wxEVT_BUTTON, &CNewVersionUI::OnOK, this, IDOK_BUTTON);
    CentreOnParent();
}

CXHTMLStatic* CNewVersionUI::TextControl(int id) const {
    return dynamic_cast<CXHTMLStatic*>(FindWindow(id));
}

void CNewVersionUI::OnInitDialog(wxInitDialogEvent&) {
    model_.OnInitDialog([this] {
        for (int id : {IDC_NEWVERSION_THANKS, IDC_NEWVERSION_AVAILABLE, IDC_NEWVERSION_LINK}) {
            if (CXHTMLStatic* text = TextControl(id)) {
                text->SetBackgroundColor(kNewVersionBackground);
                text->SetForegroundColor(kNewVersionForeground);
            }
        }
        if (dontCheck_ != nullptr) dontCheck_->SetValue(false);
        if (CXHTMLStatic* link = TextControl(IDC_NEWVERSION_LINK))
            link->SetLabel(wxString::FromUTF8(model_.m_strLink));
    });
}

void CNewVersionUI::OnOK(wxCommandEvent&) {
    model_.OnOK(dontCheck_ != nullptr && dontCheck_->GetValue());
    EndDialog(wxID_OK);
}

bool ShowNewVersionNotice(wxWindow* parent, const NewVersionFound& found) {
    CNewVersionUI notice(parent);
    notice.m_strLink = NewVersionLinkMarkup(found.link);
    notice.ShowModal();
    bCheckNewVersion = notice.m_bCheckNewVersion;
    return notice.m_bCheckNewVersion;
}

void AttachNewVersionNotices(wxWindow* parent) {
    gNoticeParent = parent;
    AttachNewVersionView([](const NewVersionFound& found) {
        if (wxTheApp == nullptr) return;
        wxTheApp->CallAfter([found] {
            if (gNoticeParent != nullptr) ShowNewVersionNotice(gNoticeParent, found);
        });
    });
}

void DetachNewVersionNotices() {
    AttachNewVersionView(nullptr);
    gNoticeParent = nullptr;
}
