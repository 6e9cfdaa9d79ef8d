#include "app/LogList.h"

#include <algorithm>
#include <utility>

CLogList::CLogList(TextMeasurer measure) : mMeasure(std::move(measure)) {}

int CLogList::LineExtent(std::string_view line) const {
    int width =
        mMeasure ? mMeasure(line) : static_cast<int>(std::min<size_t>(line.size(), 1 << 20));
    if (width < 0) width = 0;
    return width + kLogLineExtentMargin;
}

int CLogList::AddString(std::string_view line) {
    int top;
    {
        std::lock_guard<std::mutex> lock(mLines);
        int index = static_cast<int>(mText.size());
        mText.emplace_back(line);
        int extent = LineExtent(line);
        mExtent.push_back(extent);
        mHorizontalExtent = std::max(mHorizontalExtent, extent);
        if (index > kLogListOverflowIndex) {
            mText.erase(mText.begin(), mText.begin() + kLogListDropCount);
            mExtent.erase(mExtent.begin(), mExtent.begin() + kLogListDropCount);
            mHorizontalExtent = *std::max_element(mExtent.begin(), mExtent.end());
            index -= kLogListDropCount;
        }
        mTopIndex = index;
        ++mVersion;
        top = index;
    }
    NotifyChanged();
    return top;
}

void CLogList::ResetContent() {
    {
        std::lock_guard<std::mutex> lock(mLines);
        mText.clear();
        mExtent.clear();
        mTopIndex = 0;
        mHorizontalExtent = 0;
        ++mVersion;
    }
    NotifyChanged();
}

CLogList::View CLogList::Snapshot() const {
    std::lock_guard<std::mutex> lock(mLines);
    return View{mText, mTopIndex, mHorizontalExtent, mVersion};
}

size_t CLogList::GetCount() const {
    std::lock_guard<std::mutex> lock(mLines);
    return mText.size();
}

int CLogList::GetHorizontalExtent() const {
    std::lock_guard<std::mutex> lock(mLines);
    return mHorizontalExtent;
}

void CLogList::SetChangeListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mListener);
    mOnChange = std::move(listener);
}

void CLogList::NotifyChanged() {
    std::lock_guard<std::mutex> lock(mListener);
    if (mOnChange) mOnChange();
}

void LogListSink::AttachList(CLogList* list) {
    std::lock_guard<std::mutex> lock(mMutex);
    mList = list;
}

void LogListSink::SetDialogRunning(bool running) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDialogRunning = running;
}

bool LogListSink::OnLogLine(const char* text, bool timed) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (timed && !mDialogRunning) return false;
    if (mList != nullptr) mList->AddString(text != nullptr ? text : "");
    return true;
}

bool LogListSink::ShowsLogList() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mList != nullptr;
}

LogListSink& TheLogListSink() {
    static LogListSink sink;
    return sink;
}

void RegisterLogListSink() {
    SetEngineEventSink(&TheLogListSink());
}
