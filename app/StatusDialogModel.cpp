#include "app/StatusDialogModel.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/HeadlessDialog.h"
#include "app/PellixServer.h"
#include "app/ServerLog.h"
#include "app/StatusFormat.h"
#include "engine/AdapterList.h"
#include "engine/Dimensions.h"
#include "engine/EngineControl.h"
#include "engine/EngineEvents.h"
#include "engine/GlobalContext.h"
#include "host/Mutex.h"
#include "platform/Trace.h"
#include "service/DisplayStats.h"
#include "service/Operations.h"
#include "service/Registration.h"

StatusDialogModel theStatusModel;

namespace {

using K = ControlKind;
using A = ControlAlign;

// Left half: x 11..207, right half: 211..406; the vertical line at 208.
const std::vector<StatusControlSpec> kControls = {
    {IDC_STATS_BOX, K::GroupBox, A::Left, "Impairment Interface Configuration and Statistics", 7, 4,
     403, 188},
    {IDC_ADAPTER_A, K::Edit, A::Centre, "", 14, 17, 190, 12},
    {IDC_ADAPTER_B, K::Edit, A::Centre, "", 214, 17, 190, 12},
    {IDC_ACTIVITY_AB, K::Static, A::Centre, "No packet handled from A to B", 14, 33, 190, 9},
    {IDC_ACTIVITY_BA, K::Static, A::Centre, "No packet handled from B to A", 214, 33, 190, 9},
    {-1, K::Frame, A::Left, "", 208, 17, 1, 170},
    // Direction boxes: heads, row labels, values.
    {1037, K::Static, A::Centre, "Incoming on A", 82, 47, 60, 9},
    {1038, K::Static, A::Centre, "Outgoing on B", 144, 47, 60, 9},
    {1035, K::Static, A::Centre, "Incoming on B", 282, 47, 60, 9},
    {1036, K::Static, A::Centre, "Outgoing on A", 344, 47, 60, 9},
    {1010, K::Static, A::Centre, "Packets per Second", 12, 60, 68, 9},
    {1015, K::Static, A::Centre, "Packets", 12, 74, 68, 9},
    {1009, K::Static, A::Centre, "Throughput", 12, 88, 68, 9},
    {1013, K::Static, A::Centre, "Packets per Second", 212, 60, 68, 9},
    {1016, K::Static, A::Centre, "Packets", 212, 74, 68, 9},
    {1012, K::Static, A::Centre, "Throughput", 212, 88, 68, 9},
    {1043, K::Edit, A::Right, "", 82, 58, 60, 12},
    {1044, K::Edit, A::Right, "", 82, 72, 60, 12},
    {1042, K::Edit, A::Right, "", 82, 86, 60, 12},
    {1054, K::Edit, A::Right, "", 144, 58, 60, 12},
    {1055, K::Edit, A::Right, "", 144, 72, 60, 12},
    {1053, K::Edit, A::Right, "", 144, 86, 60, 12},
    {1051, K::Edit, A::Right, "", 282, 58, 60, 12},
    {1052, K::Edit, A::Right, "", 282, 72, 60, 12},
    {1050, K::Edit, A::Right, "", 282, 86, 60, 12},
    {1046, K::Edit, A::Right, "", 344, 58, 60, 12},
    {1047, K::Edit, A::Right, "", 344, 72, 60, 12},
    {1045, K::Edit, A::Right, "", 344, 86, 60, 12},
    // Side rows: labels, counts, percentages.
    {1085, K::Static, A::Left, "Handled Packets:", 14, 110, 70, 9},
    {1086, K::Static, A::Left, "Lost Packets:", 14, 124, 70, 9},
    {1087, K::Static, A::Left, "Delayed Packets:", 14, 138, 70, 9},
    {1011, K::Static, A::Left, "Out-of-Sequence:", 14, 152, 70, 9},
    {1088, K::Static, A::Left, "Fragmented packets:", 14, 166, 70, 9},
    {1056, K::Edit, A::Right, "", 86, 108, 64, 12},
    {1058, K::Edit, A::Right, "", 86, 122, 64, 12},
    {1059, K::Edit, A::Right, "", 86, 136, 64, 12},
    {1049, K::Edit, A::Right, "", 86, 150, 64, 12},
    {1074, K::Edit, A::Right, "", 86, 164, 64, 12},
    {1063, K::Edit, A::Right, "", 154, 108, 50, 12},
    {1064, K::Edit, A::Right, "", 154, 122, 50, 12},
    {1065, K::Edit, A::Right, "", 154, 136, 50, 12},
    {1069, K::Edit, A::Right, "", 154, 150, 50, 12},
    {1075, K::Edit, A::Right, "", 154, 164, 50, 12},
    {1089, K::Static, A::Left, "Handled Packets:", 214, 110, 70, 9},
    {1090, K::Static, A::Left, "Lost Packets:", 214, 124, 70, 9},
    {1091, K::Static, A::Left, "Delayed Packets:", 214, 138, 70, 9},
    {1014, K::Static, A::Left, "Out-of-Sequence:", 214, 152, 70, 9},
    {1092, K::Static, A::Left, "Fragmented packets:", 214, 166, 70, 9},
    {1060, K::Edit, A::Right, "", 286, 108, 64, 12},
    {1061, K::Edit, A::Right, "", 286, 122, 64, 12},
    {1062, K::Edit, A::Right, "", 286, 136, 64, 12},
    {1057, K::Edit, A::Right, "", 286, 150, 64, 12},
    {1076, K::Edit, A::Right, "", 286, 164, 64, 12},
    {1066, K::Edit, A::Right, "", 354, 108, 50, 12},
    {1067, K::Edit, A::Right, "", 354, 122, 50, 12},
    {1068, K::Edit, A::Right, "", 354, 136, 50, 12},
    {1070, K::Edit, A::Right, "", 354, 150, 50, 12},
    {1077, K::Edit, A::Right, "", 354, 164, 50, 12},
    {IDC_RESET_COUNTERS, K::DefaultButton, A::Centre, "Reset Counters", 7, 195, 70, 14},
    // Current parameters.
    {IDC_PARAMS_BOX, K::GroupBox, A::Left, "Current Parameters", 7, 212, 200, 80},
    {-1, K::Static, A::Left, "Refresh Period (in second):", 12, 225, 120, 9},
    {IDC_REFRESH_PERIOD, K::Edit, A::Left, "", 135, 223, 66, 12},
    {-1, K::Static, A::Left, "Sampling to Compute Throughputs:", 12, 238, 120, 9},
    {IDC_SAMPLING, K::Edit, A::Left, "", 135, 236, 66, 12},
    {-1, K::Static, A::Left, "# Buffers:", 12, 251, 120, 9},
    {IDC_BUFFERS, K::Edit, A::Left, "", 135, 249, 66, 12},
    {-1, K::Static, A::Left, "Out-of-Sequence:", 12, 264, 120, 9},
    {IDC_OUT_OF_SEQUENCE_MODE, K::Edit, A::Left, "", 135, 262, 66, 12},
    {-1, K::Static, A::Left, "Application of Laws:", 12, 277, 120, 9},
    {IDC_LAW_LEVEL, K::Edit, A::Left, "", 135, 275, 66, 12},
    // Current client connection.
    {IDC_CLIENT_BOX, K::GroupBox, A::Left, "Current Client Connection", 214, 212, 196, 80},
    {-1, K::Static, A::Left, "Client:", 220, 227, 30, 9},
    {IDC_CLIENT, K::Edit, A::Centre, "", 252, 225, 152, 12},
    {IDC_SHOW_CONTEXT, K::Button, A::Centre, "Show Current Context", 220, 256, 88, 14},
    {IDC_RESET_LOGS, K::Button, A::Centre, "Reset Logs", 316, 256, 88, 14},
    {IDC_LOG_LIST, K::ListBox, A::Left, "", 7, 296, 403, 42},
};

bool IsIn(int id, std::initializer_list<int> ids) {
    for (int x : ids) {
        if (x == id) return true;
    }
    return false;
}

// The 14 statistics edit fields and the 18 count and percentage fields the reset empties.
constexpr int kResetFields[] = {1042, 1043, 1044, 1045, 1046, 1047, 1049, 1050, 1051, 1052, 1053,
                                1054, 1055, 1057, 1056, 1058, 1059, 1060, 1061, 1062, 1063, 1064,
                                1065, 1066, 1067, 1068, 1069, 1070, 1074, 1075, 1076, 1077};

uint32_t NowMs() {
    return ActivityClockNow();
}

constexpr const char* kRestoreCaption = "Pellix Server";
constexpr const char* kRestoreFailed =
    "An error has occured when restoring the previous context.\nThe relaying process has been "
    "stopped.";
constexpr const char* kCloseQuestion =
    "There is a Pellix Client currently connected. Would you like to close Pellix Server anyway ?";
// Messages waiting for the window: more than this many unseen ones are dropped, oldest first.
constexpr size_t kMaxQueuedMessages = 16;

// Adapters the list really holds (its count is bounded by its 8 entries).
int ListedCount(const sGetDriverInfo& info) {
    return info.NumberOfInterface < 0   ? 0
           : info.NumberOfInterface > 8 ? 8
                                        : static_cast<int>(info.NumberOfInterface);
}

}  // namespace

const std::vector<StatusControlSpec>& StatusDialogControls() {
    return kControls;
}

ControlColours StatusControlColours(int id, bool relaying, const bool active[kSideCount]) {
    constexpr uint32_t kBlue = 0x0000FF, kWhite = 0xFFFFFF, kBlack = 0x000000, kRed = 0xFF0000,
                       kGreen = 0x008000, kGrey = 0x737373, kPaleGreen = 0xF2FFD9,
                       kLightGreen = 0xDAFBAC, kPaleBlue = 0xEEF2F7, kLavender = 0xC7BCD6,
                       kValue = 0x3170C4;
    auto make = [](uint32_t text, bool hasBackground, uint32_t background) {
        ControlColours c;
        c.hasText = true;
        c.text = text;
        c.hasBackground = hasBackground;
        c.background = background;
        return c;
    };
    if (IsIn(id, {1006, 1007})) return make(kBlue, true, kWhite);
    if (IsIn(id, {1017, 1018, 1019})) return make(kBlue, false, 0);
    if (IsIn(id, {1027, 1028, 1031, 1072, 1073})) return make(kBlack, true, kWhite);
    if (id == 1032) return make(kRed, true, kWhite);
    if (id == IDC_ACTIVITY_AB || id == IDC_ACTIVITY_BA) {
        const int side = id == IDC_ACTIVITY_AB ? 0 : 1;
        return make(relaying && active[side] ? kGreen : kRed, true, kWhite);
    }
    if (IsIn(id, {1009, 1010, 1011, 1015, 1037, 1038, 1085, 1086, 1087, 1088})) {
        return make(kGrey, true, kPaleGreen);
    }
    if (IsIn(id, {1012, 1013, 1014, 1016, 1035, 1036, 1089, 1090, 1091, 1092})) {
        return make(kGrey, true, kPaleBlue);
    }
    if (IsIn(id, {1042, 1043, 1044, 1049, 1056, 1058, 1059, 1063, 1064, 1065, 1069, 1074, 1075})) {
        return make(kValue, true, active[0] ? kLightGreen : kPaleGreen);
    }
    if (IsIn(id, {1053, 1054, 1055}))
        return make(kValue, true, active[1] ? kLightGreen : kPaleGreen);
    if (IsIn(id, {1045, 1046, 1047, 1050, 1051, 1052, 1057, 1060, 1061, 1062, 1066, 1067, 1068,
                  1070, 1076, 1077})) {
        return make(kValue, true, active[1] ? kLavender : kPaleBlue);
    }
    return ControlColours{};
}

void StatusBoxHalves(int l, int t, int r, int b, PaintRect out[2]) {
    out[0] = {l + 4, t + 15, r - (r - (l + 4)) / 2, b - 4, 0xF2FFD9};
    out[1] = {l + (r - 4 - l) / 2, t + 15, r - 4, b - 4, 0xEEF2F7};
}

std::string InterfaceText(int side, int index, const sGetDriverInfo& info) {
    char text[80];
    const char letter = static_cast<char>('A' + side);
    if (index < 0 || index >= ListedCount(info)) {
        std::snprintf(text, sizeof text, "%c Interface: not defined", letter);
    } else {
        const unsigned char* m = info.InterfaceInfo[index].EthernetAddr;
        std::snprintf(text, sizeof text, "%c Interface MAC addr %02X-%02X-%02X-%02X-%02X-%02X",
                      letter, m[0], m[1], m[2], m[3], m[4], m[5]);
    }
    return text;
}

std::string AdapterDisplayText(int index, const sGetDriverInfo& info) {
    if (index < 0 || index >= ListedCount(info)) return {};
    const sInterfaceInfo& adapter = info.InterfaceInfo[index];
    const std::string friendly(FieldText(adapter.FriendlyName));
    const std::string connection = DriverNameToText(adapter.DriverName);
    const unsigned char* m = adapter.EthernetAddr;
    // Both fields are bounded (255 and 63 characters): the text always fits.
    char text[512];
    if (adapter.Throughput != 0) {
        std::snprintf(text, sizeof text, "%s (%d Mb/s) %02X-%02X-%02X-%02X-%02X-%02X %s ",
                      friendly.c_str(), static_cast<int>(adapter.Throughput / 1000000u), m[0], m[1],
                      m[2], m[3], m[4], m[5], connection.c_str());
    } else {
        std::snprintf(text, sizeof text, "%s (MAC %02X-%02X-%02X-%02X-%02X-%02X) %s ",
                      friendly.c_str(), m[0], m[1], m[2], m[3], m[4], m[5], connection.c_str());
    }
    return text;
}

int FindAdapterByText(const std::string& text, const sGetDriverInfo& info) {
    const int count = ListedCount(info);
    for (int i = 0; i < count; ++i) {
        if (AdapterDisplayText(i, info) == text) return i;
    }
    return -1;
}

std::string MacBytesText(int index, const sGetDriverInfo& info) {
    if (index < 0 || index >= ListedCount(info)) return {};
    const unsigned char* m = info.InterfaceInfo[index].EthernetAddr;
    char text[32];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X %02X %02X", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return text;
}

StatusDialogModel::StatusDialogModel() {
    for (const StatusControlSpec& spec : kControls) {
        if (spec.id >= 0) texts_[spec.id] = spec.text;
    }
}

std::string StatusDialogModel::Text(int id) const {
    host::MutexLock lock(mu_);
    auto it = texts_.find(id);
    return it == texts_.end() ? std::string() : it->second;
}

void StatusDialogModel::SetText(int id, const std::string& text) {
    host::MutexLock lock(mu_);
    SetTextLocked(id, text);
    PostLocked();
}

void StatusDialogModel::SetTextLocked(int id, const std::string& text) {
    std::string& slot = texts_[id];
    if (slot == text) return;
    slot = text;
    changed_.insert(id);
}

void StatusDialogModel::PostLocked() {
    if ((changed_.empty() && !repaint_ && !close_ && !exit_ && messages_.empty()) || postPending_ ||
        !poster_) {
        return;
    }
    postPending_ = true;
    poster_();
}

void StatusDialogModel::RefreshStatistics() {
    const sDisplayStatsRecord stats = CopyDisplayStats();
    DisplayTotals totals;
    {
        host::MutexLock lock(mtxDisplayStats);
        totals.desequenced[0] = nTotalDesequencedA;
        totals.desequenced[1] = nTotalDesequencedB;
        totals.fragmented[0] = nTotalFragmentedA;
        totals.fragmented[1] = nTotalFragmentedB;
    }
    const auto texts = BuildStatisticsTexts(
        stats, totals, NowMs(), theEngineControl.Configuration()->sConfiguration.nEchantillon,
        bUseKibiUnit.load() != 0);
    host::MutexLock lock(mu_);
    for (const auto& [id, text] : texts) SetTextLocked(id, text);
    repaint_ = true;
    PostLocked();
}

void StatusDialogModel::RefreshParameters() {
    const sConfiguration config = theEngineControl.Configuration()->sConfiguration;
    const sGetDriverInfo adapters = theEngineControl.RememberedAdapters();
    char text[80];
    host::MutexLock lock(mu_);
    std::snprintf(text, sizeof text, "%d s", config.nRefreshIHM);
    SetTextLocked(IDC_REFRESH_PERIOD, text);
    std::snprintf(text, sizeof text, "%d s", config.nEchantillon);
    SetTextLocked(IDC_SAMPLING, text);
    SetTextLocked(IDC_OUT_OF_SEQUENCE_MODE, config.bModeEthernet ? "Disabled" : "Enabled");
    SetTextLocked(IDC_LAW_LEVEL, config.cNetworkMode ? "Per connection" : "Flow Level");
    std::snprintf(text, sizeof text, "%d", static_cast<int>(config.lBufferMultiFlux));
    SetTextLocked(IDC_BUFFERS, text);
    SetTextLocked(IDC_ADAPTER_A, InterfaceText(0, config.nDriverA, adapters));
    SetTextLocked(IDC_ADAPTER_B, InterfaceText(1, config.nDriverB, adapters));
    PostLocked();
}

void StatusDialogModel::RefreshActivity() {
    const bool relaying = theEngineControl.IsRelaying();
    host::MutexLock lock(mu_);
    SetTextLocked(IDC_ACTIVITY_BA,
                  FormatRelayingStatus(1, relaying, theEngineControl.IsSideActive(1)));
    SetTextLocked(IDC_ACTIVITY_AB,
                  FormatRelayingStatus(0, relaying, theEngineControl.IsSideActive(0)));
    repaint_ = true;
    PostLocked();
}

void StatusDialogModel::Repaint() {
    host::MutexLock lock(mu_);
    repaint_ = true;
    PostLocked();
}

void StatusDialogModel::OnResetCounters() {
    ClearDisplayStats(theEngineControl.Configuration()->sConfiguration.nEchantillon, NowMs());
    host::MutexLock lock(mu_);
    for (int id : kResetFields) SetTextLocked(id, "");
    PostLocked();
}

void StatusDialogModel::OnTimer() {
    const bool relaying = theEngineControl.IsRelaying();
    {
        host::MutexLock lock(mu_);
        if (blink_) {
            blink_ = 0;
            SetTextLocked(IDC_ACTIVITY_AB, "");
            SetTextLocked(IDC_ACTIVITY_BA, "");
        } else {
            blink_ = 1;
            SetTextLocked(IDC_ACTIVITY_BA,
                          FormatRelayingStatus(1, relaying, theEngineControl.IsSideActive(1)));
            SetTextLocked(IDC_ACTIVITY_AB,
                          FormatRelayingStatus(0, relaying, theEngineControl.IsSideActive(0)));
        }
        repaint_ = true;
        PostLocked();
    }
    // With a client registered, its own polling feeds the statistics.
    if (nClientConnected.load() == 0 && relaying) {
        sGetStats stats{};
        ns_GetFlowStats(nullptr, &stats);
    }
}

void StatusDialogModel::RequestClose() {
    host::MutexLock lock(mu_);
    close_ = true;
    PostLocked();
}

bool StatusDialogModel::CloseRequested() const {
    host::MutexLock lock(mu_);
    return close_;
}

StatusDialogModel::CloseQuestion StatusDialogModel::CloseQuestionFor(bool canVeto) const {
    CloseQuestion question;
    question.ask = nClientConnected.load() != 0 && canVeto;
    if (question.ask) question.message = {kStatusDialogTitle, kCloseQuestion};
    return question;
}

bool StatusDialogModel::AnswerClose(bool closeAnyway) {
    if (!closeAnyway) return false;
    theApp.m_bClosing = true;
    StopRefreshTimer();
    return true;
}

void StatusDialogModel::OnInitDialog(bool driverInitialized,
                                     const std::function<void()>& launchClient) {
    std::fprintf(stderr, "%s\n", kStatusDialogTitle);
    if (driverInitialized) {
        RestorePreviousContext();
        OnResetCounters();
        if (launchClient) launchClient();
    } else {
        OnResetCounters();
        theEngineControl.MarkRelaying(false);
        RefreshActivity();
        AddTimedLogLine("Server is running in restricted mode.");
    }
    StartRefreshTimer();
    host::MutexLock lock(mu_);
    SetTextLocked(IDC_CLIENT, "(No Client Connected)");
    SetTextLocked(IDC_ADAPTER_A, "A Interface: not selected");
    SetTextLocked(IDC_ADAPTER_B, "B Interface: not selected");
    repaint_ = true;
    PostLocked();
}

void StatusDialogModel::RestorePreviousContext() {
    sGetDriverInfo adapters{};
    theEngineControl.GetDriverInfo(&adapters);  // remembered when read
    adapters = theEngineControl.RememberedAdapters();
    sConfiguration stored = theEngineControl.Configuration()->sConfiguration;
    int indexA = FindAdapterByText(std::string(FieldText(stored.DriverNameA)), adapters);
    int indexB = FindAdapterByText(std::string(FieldText(stored.DriverNameB)), adapters);
    if (indexA == indexB) indexB = -1;
    auto storeIndices = [&] {
        theEngineControl.UpdateSettings([&](sConfiguration& settings) {
            settings.nDriverA = indexA;
            settings.nDriverB = indexB;
        });
    };
    storeIndices();
    if (indexA == -1 || indexB == -1) {
        WriteTrace(TRACE_GENERAL, "Previous context: adapter A %d, adapter B %d: nothing restored",
                   indexA, indexB);
        for (int i = 0; i < ListedCount(adapters); ++i) {
            WriteTrace(TRACE_GENERAL, "Previous context: adapter %d is '%s'", i,
                       AdapterDisplayText(i, adapters).c_str());
        }
        return;
    }

    // One result flag for every call: each test reads what the last call wrote into it (a call
    // that is refused leaves it as it was).
    bool result = false;
    bool failed = false;
    sConfiguration settings = theEngineControl.Configuration()->sConfiguration;
    ns_ChangeConfiguration(nullptr, settings, &result);
    const sInterfaceInfo& adapterA = adapters.InterfaceInfo[indexA];
    const sInterfaceInfo& adapterB = adapters.InterfaceInfo[indexB];
    const bool wifi = adapterA.bWifi || adapterB.bWifi;
    auto define = [&](int side, const sInterfaceInfo& own, const sInterfaceInfo& other) {
        sDefineInterface record{};
        record.Interface = static_cast<eInterface>(side);
        std::memcpy(record.DriverName, own.DriverName, sizeof record.DriverName);
        record.bWifi = wifi;
        sDefineInterface opposite{};
        opposite.Interface = static_cast<eInterface>(1 - side);
        std::memcpy(opposite.DriverName, other.DriverName, sizeof opposite.DriverName);
        ns_DefineInterface(nullptr, &record, &opposite, &result);
        return result;
    };
    if (!define(INTERFACE_A, adapterA, adapterB)) {
        indexA = -1;
        failed = true;
    }
    if (!define(INTERFACE_B, adapterB, adapterA)) {
        indexB = -1;
        failed = true;
    }
    if (failed) {
        storeIndices();
    } else {
        result = false;
        sStartFlow all{};
        all.nFlowId = -1;
        ns_StartFlow(nullptr, all, &result);
    }
    WriteTrace(TRACE_GENERAL, "Previous context: adapter A %d, adapter B %d, %s", indexA, indexB,
               failed || !result ? "failed" : "restored");
    if (failed || !result) MessageBox(kRestoreCaption, kRestoreFailed);
}

void StatusDialogModel::InactivateBothSides(bool flag) {
    if (!flag) return;
    for (eInterface side : {INTERFACE_A, INTERFACE_B}) {
        bool inactivated = false;
        ns_InactiveInterface(nullptr, side, &inactivated);
    }
}

void StatusDialogModel::StartRefreshTimer() {
    host::MutexLock lock(mu_);
    timerId_ = 1;
}

void StatusDialogModel::StopRefreshTimer() {
    host::MutexLock lock(mu_);
    timerId_ = 0;
}

int StatusDialogModel::RefreshTimerId() const {
    host::MutexLock lock(mu_);
    return timerId_;
}

void StatusDialogModel::TimerTick() {
    if (RefreshTimerId() != 0) OnTimer();
}

void StatusDialogModel::OnExitServer() {
    {
        host::MutexLock lock(mu_);
        timerId_ = 0;
        exitRequested_ = true;
        if (poster_) {
            exit_ = true;
            PostLocked();
            return;
        }
    }
    // No window: the modal run that stands for it ends.
    if (CHeadlessDialog* dialog = pModalDialog.load()) dialog->EndDialog();
}

bool StatusDialogModel::ExitRequested() const {
    host::MutexLock lock(mu_);
    return exitRequested_;
}

void StatusDialogModel::MessageBox(const std::string& caption, const std::string& text) {
    StatusMessage message{caption, text};
    MessageObserver observer;
    {
        host::MutexLock lock(mu_);
        observer = observer_;
        if (!observer && poster_) {
            if (messages_.size() >= kMaxQueuedMessages) messages_.erase(messages_.begin());
            messages_.push_back(std::move(message));
            PostLocked();
            return;
        }
    }
    if (observer) {
        observer(message);
    } else {
        ServerMessageBox(caption.c_str(), text.c_str());
    }
}

void StatusDialogModel::SetMessageObserver(MessageObserver observer) {
    host::MutexLock lock(mu_);
    observer_ = std::move(observer);
}

void StatusDialogModel::AttachView(Poster poster) {
    host::MutexLock lock(mu_);
    if (detached_) return;
    poster_ = std::move(poster);
    postPending_ = false;
    for (const auto& [id, text] : texts_) changed_.insert(id);
    repaint_ = true;
    PostLocked();
}

void StatusDialogModel::DetachView() {
    host::MutexLock lock(mu_);
    poster_ = nullptr;
    detached_ = true;
}

StatusDialogModel::Updates StatusDialogModel::TakeUpdates() {
    host::MutexLock lock(mu_);
    Updates updates;
    for (int id : changed_) updates.texts.emplace_back(id, texts_[id]);
    changed_.clear();
    updates.repaint = repaint_;
    updates.close = close_;
    updates.exit = exit_;
    updates.messages.swap(messages_);
    repaint_ = false;
    close_ = false;
    exit_ = false;
    postPending_ = false;
    return updates;
}
