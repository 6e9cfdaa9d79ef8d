// CHScrollListBox's rule for its horizontal scroll range (its "horizontal extent"), without the
// toolkit: the range is as wide as the widest line, measured in the list's font.
//
// A line's width is its measured width plus 3 pixels; with tab stops (LBS_USETABSTOPS) the low
// 16 bits, signed, of its tabbed width plus 2. An added or inserted line only widens the range;
// a deletion (or a directory listing) measures every line again; emptying the list sets it to 0.
//
// Thread safety: none; a ListBoxExtent belongs to its list box (UI thread).
#pragma once

#include <functional>

// The width a line counts for, from its measured (or tabbed) width in pixels.
int ListItemTextWidth(int measuredWidth, bool useTabStops);

class ListBoxExtent {
  public:
    int Get() const { return extent_; }
    // After a line was added or inserted: the range grows to its width, never shrinks.
    void Widen(int itemWidth);
    // After a deletion: the widest of the `count` lines (0 when there are none).
    void Recompute(int count, const std::function<int(int index)>& itemWidth);
    // After the list was emptied.
    void Reset() { extent_ = 0; }

  private:
    int extent_ = 0;
};
