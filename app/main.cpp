// PellixServer: the impairment server. Its life is the application object's (app/PellixServer.h).
#include "app/PellixServer.h"

int main(int argc, char** argv) {
    return PellixServerMain(argc, argv);
}
