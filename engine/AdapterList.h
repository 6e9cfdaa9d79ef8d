// The adapter list record (sGetDriverInfo) as every layer reads it: its bound and the text of its
// names. Constants and pure functions only: no state.
#pragma once

#include <string>

// Adapters listed in an sGetDriverInfo at most.
constexpr int kMaxListedAdapters = 8;

// The connection name of an adapter as the UTF-16LE DriverName of the records: at most 63
// characters and a terminating zero, the rest zero. Invalid UTF-8 bytes become U+FFFD.
void ConnectionNameToDriverName(const std::string& name, unsigned char out[128]);
// A UTF-16LE DriverName as UTF-8 text for traces (bounded by the 128 bytes).
std::string DriverNameToText(const unsigned char name[128]);
