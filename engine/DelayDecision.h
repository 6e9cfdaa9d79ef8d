// Delay, jitter and throughput decisions (filled in shortly).
#pragma once

struct DELAYSTATE {};
