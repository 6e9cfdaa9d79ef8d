// The status window's two small dialogs as the view draws them, without the toolkit:
//
// - the About box (CAboutDlg), opened from the system menu: its template as a table of controls
//   (dialog units, ids, texts), built by the view in that order;
// - the new-version notice (CNewVersionUI): its template, the markup of its three HTML-like text
//   controls, the download-link markup put into control 1096, and the dialog's logic
//   (CNewVersionUIModel: what it traces and sets when it opens and on OK).
//
// Thread safety: the tables and functions keep no state. A CNewVersionUIModel belongs to its
// dialog and is used on the UI thread only.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

// A control of a dialog template; positions and sizes in dialog units.
struct DialogControlSpec {
    enum Kind { kButton, kDefaultButton, kIcon, kStatic, kPicture, kFrame, kCheckBox, kHtml };
    Kind kind;
    int id;  // -1: no id of its own
    const char* text;
    int x, y, w, h;
};

inline constexpr int IDOK_BUTTON = 1;

// The About box: template 100, 256 x 202 dialog units.
inline constexpr const char* kAboutCaption = "About Pellix Server...";
inline constexpr int kAboutWidthDu = 256;
inline constexpr int kAboutHeightDu = 202;
inline constexpr const char* kAboutProductLine = "Pellix Server - Version 7.0 - January 2024";
inline constexpr const char* kAboutDescription = "Impairment Tool for IP Networks";
// Ids of the About box's own texts (its template gives them none; these let a view and a test
// find them).
inline constexpr int IDC_ABOUT_PRODUCT = 1201;
inline constexpr int IDC_ABOUT_DESCRIPTION = 1202;
inline constexpr int IDC_ABOUT_LEGAL = 1203;
inline constexpr int IDC_ABOUT_CONTACT = 1204;
inline constexpr int IDC_ABOUT_ICON = 1205;
inline constexpr int IDC_ABOUT_PICTURE = 1206;
std::span<const DialogControlSpec> AboutDialogControls();

// The new-version notice: template 137, 263 x 251 dialog units.
inline constexpr const char* kNewVersionCaption = "Pellix - New Version available";
inline constexpr int kNewVersionWidthDu = 263;
inline constexpr int kNewVersionHeightDu = 251;
inline constexpr int IDC_NEWVERSION_THANKS = 1083;
inline constexpr int IDC_NEWVERSION_AVAILABLE = 1097;
inline constexpr int IDC_NEWVERSION_LINK = 1096;
inline constexpr int IDC_NEWVERSION_DONT_CHECK = 1098;
inline constexpr int IDC_NEWVERSION_PICTURE = 1207;
inline constexpr const char* kDontCheckNewVersion = "Don't check new version anymore";
// The colours OnInitDialog gives the three text controls.
inline constexpr const char* kNewVersionBackground = "#C0C0C0";
inline constexpr const char* kNewVersionForeground = "#29548C";
// The address the notice points to when none is given (or the one given is refused).
inline constexpr const char* kDefaultDownloadAddress = "https://www.orvelnet.example/pellix/";
std::span<const DialogControlSpec> NewVersionDialogControls();

// The download link's markup (the form of string 106) for `address`: "You may download it
// from:" centred, a line break, then centred and underlined a link to the address whose visible
// text is the address at size "+2", and a period. An address DownloadAddressIsSafe refuses is
// replaced by kDefaultDownloadAddress.
std::string NewVersionLinkMarkup(std::string_view address);
// An address that may be put into the markup and opened by a click: "http://" or "https://"
// (any case), at most 512 characters, no blank, control character, quote, angle bracket,
// backslash or ampersand (which would change the markup or name an entity).
bool DownloadAddressIsSafe(std::string_view address);

// CNewVersionUI's logic. The view builds the controls from NewVersionDialogControls, calls
// OnInitDialog when the dialog opens (applying its colours and m_strLink), OnOK with the check
// box's state when OK is pressed, and leaves the model alone on Cancel or the close box.
class CNewVersionUIModel {
  public:
    // Traces "CNewVersionUI: OnInitDialog" (TRACE_FLOW), runs `setControls` (the view gives the
    // three text controls kNewVersionBackground and kNewVersionForeground, unticks the check box
    // and gives control 1096 the text m_strLink), sets m_bCheckNewVersion to true and traces
    // "CNewVersionUI: values set".
    void OnInitDialog(const std::function<void()>& setControls);
    // Traces "CNewVersionUI: onOK"; m_bCheckNewVersion is true when the box is not ticked.
    void OnOK(bool dontCheckTicked);

    std::string m_strLink;            // filled by whoever shows the dialog, before it opens
    bool m_bCheckNewVersion = false;  // read by whoever showed it, after it ends
};
