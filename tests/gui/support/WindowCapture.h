// What the screen shows of a window, for the window tests' screenshots and pixel checks. Call on
// the toolkit's thread.
#pragma once

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/window.h>

namespace pellix::gui {

// The window's screen rectangle, drawn first.
inline wxImage CaptureWindow(wxWindow* window) {
    window->Update();
    const wxRect rect = window->GetScreenRect();
    wxBitmap bitmap(rect.GetWidth(), rect.GetHeight());
    wxMemoryDC memory(bitmap);
    wxScreenDC screen;
    memory.Blit(0, 0, rect.GetWidth(), rect.GetHeight(), &screen, rect.GetX(), rect.GetY());
    memory.SelectObject(wxNullBitmap);
    return bitmap.ConvertToImage();
}

}  // namespace pellix::gui
