// Two small controls of the status window, drawn with wxWidgets.
//
// CHScrollListBox: the log list, a list box whose horizontal scroll range stays as wide as its
// widest line (ListBoxExtent, app/ListBoxExtent.h): every way of adding lines (Append, Insert,
// Set) widens it, every deletion measures the remaining lines again (under the busy cursor),
// Clear sets it to 0. Lines are measured with the list's font. On GTK the range is given to the
// list's column as its minimum width, so the list scrolls that far.
//
// CMyEdit: a read-only value field that a mouse click never activates: mouse buttons neither
// reach the field nor move the focus or the active window, and the field takes no focus, so its
// text can be neither selected nor changed with the mouse.
//
// Thread safety: UI thread only, like every window.
#pragma once

#include <wx/listbox.h>
#include <wx/textctrl.h>

#include "app/ListBoxExtent.h"

class CHScrollListBox : public wxListBox {
  public:
    CHScrollListBox(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                    long style);

    // The scroll range in pixels.
    int GetHorizontalExtent() const { return extent_.Get(); }
    // A line's width in the list's font, plus the margin of ListItemTextWidth.
    int GetItemTextWidth(const wxString& text) const;

  protected:
    int DoInsertItems(const wxArrayStringsAdapter& items, unsigned int pos, void** clientData,
                      wxClientDataType type) override;
    void DoDeleteOneItem(unsigned int n) override;
    void DoClear() override;

  private:
    void WidenHorizontalExtent(const wxString& text);
    void RecomputeHorizontalExtent();
    void ApplyExtent();

    ListBoxExtent extent_;
};

class CMyEdit : public wxTextCtrl {
  public:
    CMyEdit(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos,
            const wxSize& size, long style);

    bool AcceptsFocus() const override { return false; }
    bool AcceptsFocusFromKeyboard() const override { return false; }
};
