#include "engine/DataInterface.h"

DATAINTERFACE::DATAINTERFACE() = default;
