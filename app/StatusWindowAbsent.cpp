// The build without the toolkit: the server always runs headless.
#ifndef PELLIX_WITH_WX
#include "app/StatusWindow.h"

bool StatusWindowBuilt() {
    return false;
}
bool OpenStatusDisplay() {
    return false;
}
bool AskOnStatusDisplay(const char*, const char*, bool*) {
    return false;
}
void RunStatusWindow(StatusDialogModel&, const std::function<void()>&) {}
bool StatusWindowShown() {
    return false;
}
#endif
