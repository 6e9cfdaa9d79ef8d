#include "app/AboutModel.h"

#include <strings.h>

#include "platform/Trace.h"

namespace {

using K = DialogControlSpec;

constexpr DialogControlSpec kAboutControls[] = {
    {K::kFrame, -1, "", 7, 4, 242, 104},
    {K::kIcon, IDC_ABOUT_ICON, "", 14, 12, 21, 20},
    {K::kStatic, IDC_ABOUT_PRODUCT, kAboutProductLine, 42, 13, 200, 9},
    {K::kStatic, IDC_ABOUT_DESCRIPTION, kAboutDescription, 42, 24, 200, 9},
    {K::kPicture, IDC_ABOUT_PICTURE, "", 14, 38, 228, 64},
    {K::kStatic, IDC_ABOUT_LEGAL,
     "Copyright (C) 2024 Orvel. All rights reserved.\n"
     "This program is protected by copyright law. Copying or\n"
     "distributing it without the written permission of Orvel is prohibited.",
     10, 114, 236, 34},
    {K::kStatic, IDC_ABOUT_CONTACT,
     "Contact: support@orvelnet.example\nhttps://www.orvelnet.example/pellix/", 10, 152, 236, 18},
    {K::kDefaultButton, IDOK_BUTTON, "OK", 103, 180, 50, 14},
};

constexpr const char* kThanksMarkup =
    "<CENTER><B><FONT SIZE=\"+6\">Thank you for using our software!</FONT></B></CENTER>";
constexpr const char* kAvailableMarkup =
    "<CENTER><B><FONT SIZE=\"+6\" COLOR=\"#000000\">A new version is available for "
    "downloading</FONT></B></CENTER>";
// The template's own text of control 1096 (replaced by m_strLink when the dialog opens).
constexpr const char* kTemplateLinkMarkup =
    "<CENTER>You may download it from:</CENTER><BR><CENTER><U><A "
    "HREF=\"https://www.orvelnet.example/pellix/\">https://www.orvelnet.example/pellix/</A></U></"
    "CENTER>";

constexpr DialogControlSpec kNewVersionControls[] = {
    {K::kPicture, IDC_NEWVERSION_PICTURE, "", 0, 0, 263, 58},
    {K::kHtml, IDC_NEWVERSION_THANKS, kThanksMarkup, 7, 64, 249, 32},
    {K::kHtml, IDC_NEWVERSION_AVAILABLE, kAvailableMarkup, 7, 100, 249, 44},
    {K::kHtml, IDC_NEWVERSION_LINK, kTemplateLinkMarkup, 7, 150, 249, 48},
    {K::kCheckBox, IDC_NEWVERSION_DONT_CHECK, kDontCheckNewVersion, 7, 208, 180, 10},
    {K::kDefaultButton, IDOK_BUTTON, "OK", 106, 229, 50, 14},
};

constexpr size_t kMaxDownloadAddress = 512;

}  // namespace

std::span<const DialogControlSpec> AboutDialogControls() {
    return kAboutControls;
}

std::span<const DialogControlSpec> NewVersionDialogControls() {
    return kNewVersionControls;
}

bool DownloadAddressIsSafe(std::string_view address) {
    if (address.size() > kMaxDownloadAddress) return false;
    const bool http = address.size() > 7 && strncasecmp(address.data(), "http://", 7) == 0;
    const bool https = address.size() > 8 && strncasecmp(address.data(), "https://", 8) == 0;
    if (!http && !https) return false;
    for (unsigned char c : address) {
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '&')
            return false;
    }
    return true;
}

std::string NewVersionLinkMarkup(std::string_view address) {
    const std::string shown(DownloadAddressIsSafe(address) ? address : kDefaultDownloadAddress);
    return "<CENTER>You may download it from:</CENTER><BR><CENTER><U><A HREF=\"" + shown +
           "\"><FONT SIZE=\"+2\">" + shown + "</FONT></A>.</U></CENTER>";
}

void CNewVersionUIModel::OnInitDialog(const std::function<void()>& setControls) {
    WriteTrace(TRACE_FLOW, "CNewVersionUI: OnInitDialog");
    if (setControls) setControls();
    m_bCheckNewVersion = true;
    WriteTrace(TRACE_FLOW, "CNewVersionUI: values set");
}

void CNewVersionUIModel::OnOK(bool dontCheckTicked) {
    WriteTrace(TRACE_FLOW, "CNewVersionUI: onOK");
    m_bCheckNewVersion = !dontCheckTicked;
}
