// Loss and duplication decisions (filled in shortly).
#pragma once

struct LOSTSTATE {};
struct DECISIONSCRATCH {};
