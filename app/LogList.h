// CLogList: the status window's log list (control 1001) as a model the view only draws.
//
// The list keeps its lines in arrival order, at most kMaxLogLines: the line whose index would be
// above kLogListOverflowIndex makes the kLogListDropCount oldest lines go. It keeps the horizontal
// extent of a list box that scrolls as wide as its widest line: the width of a line is the
// injected measurer's width plus 3 pixels; an added line only widens it, a deletion recomputes it
// over the remaining lines, emptying the list sets it to 0.
//
// How a view uses it: it builds one CLogList with a measurer (a function of the text giving its
// width in pixels in the list's font) and attaches it with LogListSink::AttachList; it reads
// Snapshot() on its UI thread and redraws, when told by the change listener (which runs on the
// thread that changed the list: the view posts a redraw to its UI thread from it, never waits on
// that thread). "Reset Logs" calls ResetContent(). Before the window goes, the view detaches the
// list (AttachList(nullptr)) and clears its listener; nothing reaches the list afterwards.
//
// Thread safety: every member may be called from any thread. Lines and extent are guarded by
// lines_ (the locks are annotated: the compiler checks them); the measurer runs under it, so it
// must be callable from any thread and must not call back into the list (a view measures from a
// per-character width table made once on its UI thread, for example). The listener is guarded by
// listener_, held while it runs: once SetChangeListener returns, the previous listener is not
// running and will not run again.
//
// LogListSink: the engine event sink (engine/EngineEvents.h) whose receiver is the log list.
// RegisterLogListSink() is the one registration (start-up calls it once); the sink stays
// registered for the life of the process. It keeps every plain line (traced by the event
// delivery); a timed line is kept only while the main dialog runs (SetDialogRunning), otherwise
// it is dropped, trace included. A kept line is added to the attached list, if any; headless (no
// list) it reaches the operator on stderr (an operator line, platform/Trace.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/EngineEvents.h"
#include "host/Mutex.h"

inline constexpr size_t kMaxLogLines = 501;
inline constexpr int kLogListOverflowIndex = 500;
inline constexpr int kLogListDropCount = 10;
// Pixels added to a measured text width for a line's extent.
inline constexpr int kLogLineExtentMargin = 3;

// Width in pixels of a text in the list's font.
using TextMeasurer = std::function<int(std::string_view text)>;

class CLogList {
  public:
    // A null measurer counts one pixel per byte.
    explicit CLogList(TextMeasurer measure = nullptr);
    CLogList(const CLogList&) = delete;
    CLogList& operator=(const CLogList&) = delete;

    // Appends a line; when its index would be above kLogListOverflowIndex, the
    // kLogListDropCount oldest lines go first. Returns the line's index after the deletions (the
    // top index the view scrolls to).
    int AddString(std::string_view line);
    // Empties the list; the extent becomes 0.
    void ResetContent();

    struct View {
        std::vector<std::string> lines;
        int topIndex = 0;          // the last added line's index; 0 when empty
        int horizontalExtent = 0;  // pixels
        uint64_t version = 0;      // changes with every change of the list
    };
    View Snapshot() const;
    size_t GetCount() const;
    int GetHorizontalExtent() const;

    // Called after each change, on the changing thread, without the list's lock. Null: none.
    void SetChangeListener(std::function<void()> listener);

  private:
    void NotifyChanged() EXCLUDES(lines_, listener_);
    int LineExtent(std::string_view line) const REQUIRES(lines_);

    const TextMeasurer measure_;
    mutable host::Mutex lines_;
    std::vector<std::string> text_ GUARDED_BY(lines_);
    std::vector<int> extent_ GUARDED_BY(lines_);  // extent of each line of text_
    int topIndex_ GUARDED_BY(lines_) = 0;
    int horizontalExtent_ GUARDED_BY(lines_) = 0;
    uint64_t version_ GUARDED_BY(lines_) = 0;

    host::Mutex listener_;
    std::function<void()> onChange_ GUARDED_BY(listener_);
};

class LogListSink : public EngineEventSink {
  public:
    LogListSink() = default;
    LogListSink(const LogListSink&) = delete;
    LogListSink& operator=(const LogListSink&) = delete;

    // The list that receives the kept lines; null detaches. When it returns, no delivery uses the
    // previous list any more. REQUIRES: the list outlives its attachment.
    void AttachList(CLogList* list);
    // The main dialog runs: timed lines are kept. Set when it starts, cleared when it ends.
    void SetDialogRunning(bool running);

    bool OnLogLine(const char* text, bool timed) override;
    bool ShowsLogList() override;

  private:
    host::Mutex mutex_;
    CLogList* list_ GUARDED_BY(mutex_) = nullptr;
    bool dialogRunning_ GUARDED_BY(mutex_) = false;
};

// The process's log-list sink.
LogListSink& TheLogListSink();
// Registers TheLogListSink() as the engine's event sink (idempotent).
void RegisterLogListSink();
