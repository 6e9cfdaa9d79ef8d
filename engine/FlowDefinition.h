// Installed flow definitions (filters) in the form the classifier reads.
#pragma once

#include <cstdint>

// Placeholder while the full definition is built; filled in by the flow-definition code.
struct FLOWCONTEXT {};
