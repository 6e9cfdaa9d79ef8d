#include "app/ListBoxExtent.h"

#include <algorithm>
#include <cstdint>

int ListItemTextWidth(int measuredWidth, bool useTabStops) {
    if (useTabStops) return static_cast<int16_t>(measuredWidth & 0xFFFF) + 2;
    return measuredWidth + 3;
}

void ListBoxExtent::Widen(int itemWidth) {
    if (extent_ < itemWidth) extent_ = itemWidth;
}

void ListBoxExtent::Recompute(int count, const std::function<int(int index)>& itemWidth) {
    int widest = 0;
    for (int i = 0; i < count; ++i) widest = std::max(widest, itemWidth(i));
    extent_ = widest;
}
