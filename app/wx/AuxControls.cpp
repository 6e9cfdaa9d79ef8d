#include "app/wx/AuxControls.h"

#include <dlfcn.h>
#include <wx/utils.h>

namespace {

// The GTK list's column functions, found at run time in the toolkit the program already loaded
// (no GTK headers are needed to build); null when absent.
using GetColumnFn = void* (*)(void* treeView, int index);
using SetMinWidthFn = void (*)(void* column, int width);

struct GtkColumnApi {
    GetColumnFn getColumn = nullptr;
    SetMinWidthFn setMinWidth = nullptr;
};

const GtkColumnApi& ColumnApi() {
    static const GtkColumnApi api = [] {
        GtkColumnApi found;
        found.getColumn =
            reinterpret_cast<GetColumnFn>(dlsym(RTLD_DEFAULT, "gtk_tree_view_get_column"));
        found.setMinWidth = reinterpret_cast<SetMinWidthFn>(
            dlsym(RTLD_DEFAULT, "gtk_tree_view_column_set_min_width"));
        return found;
    }();
    return api;
}

}  // namespace

CHScrollListBox::CHScrollListBox(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                 const wxSize& size, long style)
    : wxListBox(parent, id, pos, size, 0, nullptr, style) {}

int CHScrollListBox::GetItemTextWidth(const wxString& text) const {
    wxCoord width = 0, height = 0;
    GetTextExtent(text, &width, &height);
    return ListItemTextWidth(width, false);
}

int CHScrollListBox::DoInsertItems(const wxArrayStringsAdapter& items, unsigned int pos,
                                   void** clientData, wxClientDataType type) {
    const int result = wxListBox::DoInsertItems(items, pos, clientData, type);
    if (result < 0) return result;
    for (size_t i = 0; i < items.GetCount(); ++i) WidenHorizontalExtent(items[i]);
    ApplyExtent();
    return result;
}

void CHScrollListBox::DoDeleteOneItem(unsigned int n) {
    wxListBox::DoDeleteOneItem(n);
    RecomputeHorizontalExtent();
}

void CHScrollListBox::DoClear() {
    wxListBox::DoClear();
    extent_.Reset();
    ApplyExtent();
}

void CHScrollListBox::WidenHorizontalExtent(const wxString& text) {
    extent_.Widen(GetItemTextWidth(text));
}

void CHScrollListBox::RecomputeHorizontalExtent() {
    const int count = static_cast<int>(GetCount());
    if (count != 0) {
        wxBusyCursor busy;
        extent_.Recompute(count, [this](int i) { return GetItemTextWidth(GetString(i)); });
    } else {
        extent_.Reset();
    }
    ApplyExtent();
}

void CHScrollListBox::ApplyExtent() {
    const GtkColumnApi& api = ColumnApi();
    if (api.getColumn == nullptr || api.setMinWidth == nullptr || m_treeview == nullptr) return;
    if (void* column = api.getColumn(m_treeview, 0)) api.setMinWidth(column, extent_.Get());
}

CMyEdit::CMyEdit(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos,
                 const wxSize& size, long style)
    : wxTextCtrl(parent, id, value, pos, size, style | wxTE_READONLY) {
    // Eaten: not skipped, so the field's own handling never sees them.
    auto eat = [](wxMouseEvent&) {};
    for (const wxEventTypeTag<wxMouseEvent>& type :
         {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_LEFT_DCLICK, wxEVT_MIDDLE_DOWN, wxEVT_MIDDLE_UP,
          wxEVT_MIDDLE_DCLICK, wxEVT_RIGHT_DOWN, wxEVT_RIGHT_UP, wxEVT_RIGHT_DCLICK,
          wxEVT_AUX1_DOWN, wxEVT_AUX2_DOWN})
        Bind(type, eat);
    Bind(wxEVT_SET_FOCUS, [](wxFocusEvent&) {});
    Bind(wxEVT_CONTEXT_MENU, [](wxContextMenuEvent&) {});
}
