#include "app/LogList.h"

#include <algorithm>
#include <utility>

#include "host/Mutex.h"

CLogList::CLogList(TextMeasurer measure) : measure_(std::move(measure)) {}

int CLogList::LineExtent(std::string_view line) const {
    int width =
        measure_ ? measure_(line) : static_cast<int>(std::min<size_t>(line.size(), 1 << 20));
    if (width < 0) width = 0;
    return width + kLogLineExtentMargin;
}

int CLogList::AddString(std::string_view line) {
    int top;
    {
        host::MutexLock lock(lines_);
        int index = static_cast<int>(text_.size());
        text_.emplace_back(line);
        int extent = LineExtent(line);
        extent_.push_back(extent);
        horizontalExtent_ = std::max(horizontalExtent_, extent);
        if (index > kLogListOverflowIndex) {
            text_.erase(text_.begin(), text_.begin() + kLogListDropCount);
            extent_.erase(extent_.begin(), extent_.begin() + kLogListDropCount);
            horizontalExtent_ = *std::max_element(extent_.begin(), extent_.end());
            index -= kLogListDropCount;
        }
        topIndex_ = index;
        ++version_;
        top = index;
    }
    NotifyChanged();
    return top;
}

void CLogList::ResetContent() {
    {
        host::MutexLock lock(lines_);
        text_.clear();
        extent_.clear();
        topIndex_ = 0;
        horizontalExtent_ = 0;
        ++version_;
    }
    NotifyChanged();
}

CLogList::View CLogList::Snapshot() const {
    host::MutexLock lock(lines_);
    return View{text_, topIndex_, horizontalExtent_, version_};
}

size_t CLogList::GetCount() const {
    host::MutexLock lock(lines_);
    return text_.size();
}

int CLogList::GetHorizontalExtent() const {
    host::MutexLock lock(lines_);
    return horizontalExtent_;
}

void CLogList::SetChangeListener(std::function<void()> listener) {
    host::MutexLock lock(listener_);
    onChange_ = std::move(listener);
}

void CLogList::NotifyChanged() {
    host::MutexLock lock(listener_);
    if (onChange_) onChange_();
}

void LogListSink::AttachList(CLogList* list) {
    host::MutexLock lock(mutex_);
    list_ = list;
}

void LogListSink::SetDialogRunning(bool running) {
    host::MutexLock lock(mutex_);
    dialogRunning_ = running;
}

bool LogListSink::OnLogLine(const char* text, bool timed) {
    host::MutexLock lock(mutex_);
    if (timed && !dialogRunning_) return false;
    if (list_ != nullptr) list_->AddString(text != nullptr ? text : "");
    return true;
}

bool LogListSink::ShowsLogList() {
    host::MutexLock lock(mutex_);
    return list_ != nullptr;
}

LogListSink& TheLogListSink() {
    static LogListSink sink;
    return sink;
}

void RegisterLogListSink() {
    SetEngineEventSink(&TheLogListSink());
}
