// The status window's About box and new-version notice, drawn with wxWidgets over AboutModel
// (app/AboutModel.h) and NewVersionNotice (app/NewVersionNotice.h).
//
// Thread safety: UI thread only, like every window; AttachNewVersionNotices makes
// ReportNewVersion, callable from any thread, post the notice to the UI thread.
#pragma once

#include <wx/checkbox.h>
#include <wx/dialog.h>

#include <string>

#include "app/AboutModel.h"
#include "app/NewVersionNotice.h"

class CXHTMLStatic;

// The About box (caption "About Pellix Server..."); "OK" ends it.
class CAboutDlg : public wxDialog {
  public:
    explicit CAboutDlg(wxWindow* parent = nullptr);
};

// Runs the About box modally over `parent` (the system menu's "About" item).
void ShowAboutBox(wxWindow* parent);

// The new-version notice. Set m_strLink (the markup of control 1096, NewVersionLinkMarkup) before
// showing it; after it ends m_bCheckNewVersion holds the answer: false when it was closed with OK
// and "Don't check new version anymore" ticked, else true.
class CNewVersionUI : public wxDialog {
    CNewVersionUIModel model_;  // first: the references below name its members

  public:
    explicit CNewVersionUI(wxWindow* parent);

    std::string& m_strLink = model_.m_strLink;
    const bool& m_bCheckNewVersion = model_.m_bCheckNewVersion;

    CXHTMLStatic* TextControl(int id) const;
    wxCheckBox* CheckBox() const { return dontCheck_; }

  private:
    void OnInitDialog(wxInitDialogEvent& event);
    void OnOK(wxCommandEvent& event);

    wxCheckBox* dontCheck_ = nullptr;
};

// Runs the notice modally for what the check found; stores the answer in the "CheckNewVersion"
// setting (bCheckNewVersion). Returns the answer.
bool ShowNewVersionNotice(wxWindow* parent, const NewVersionFound& found);

// While attached, a notice reported from any thread opens over `parent` on the UI thread; a
// notice posted before DetachNewVersionNotices and handled after it is dropped.
void AttachNewVersionNotices(wxWindow* parent);
void DetachNewVersionNotices();
