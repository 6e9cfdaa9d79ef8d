// Packet-content change (filled in shortly).
#pragma once

struct PACKETCONTENTSTATE {};
