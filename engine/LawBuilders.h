// The engine's part of a law descriptor row (LawDescriptors.h): how the law draws its values and
// how its loss, delay or content tables are built, by the table builders (LawTables.h) and the
// generator threads (LawThreads.h). The builders themselves sit next to their rows in
// LawDescriptors.cpp, so that a law is one row and its builder in one place.
//
// Thread safety: a builder writes only the table and the percentage state it is given, the
// file buffers through LawValueFiles.h (under their own locks), and draws from theRandom; the
// callers hold the locks their tables and states need (see LawTables.h and LawThreads.h).
#pragma once

#include <cstdint>

#include "engine/DelayDecision.h"
#include "engine/LawDescriptors.h"
#include "engine/LossDecision.h"
#include "engine/Random.h"
#include "schema/Records.h"

// What a loss builder fills: a table started by StartLostTable, the flow and side's loss
// percentage state, and the slot (0 or 1) the one-in-N trace lines name; `draw`: its row's draw.
struct LossBuild {
    int flow;
    int side;
    int slot;
    sServerPercent* state;
    LOSTTABLE* table;
    LawDraw draw;
};

struct LawBuilder {
    // How the row's builders draw values (GetNextLawValue): handed to them with each build.
    LawDraw draw = LawDraw::kNone;
    // FillPercent draws percentage positions from the law's tPercent.d (from the generator: such
    // a row's draw is kGenerator).
    bool drawsPositions = false;
    // Loss list: fills the started table from the law's rule. Null: the list's table builder
    // refuses the law (a file or fixed-count law is built by the generator itself).
    void (*loss)(const sLawParameters& law, const LossBuild& build) = nullptr;
    // Loss list: fills a started table from the flow and side's value file; false when there is
    // nothing to install. Null: the law reads no file.
    bool (*lossFromFile)(const sLawList& law, int flow, int side, LOSTTABLE* table) = nullptr;
    // Delay list: sets the table's type, constants and values after its name, flow, side and
    // type DELAY_VALUES are set, drawing `draw`'s way. Null: a table of zeros.
    void (*delay)(const sLawParameters& law, LawDraw draw, int flow, int side,
                  DELAYTABLE* table) = nullptr;
    // Delay list: copies the value file into a built table (generator threads); `slot` names the
    // table in the trace line.
    void (*delayFromFile)(const sLawParameters& law, int flow, int side, int slot,
                          DELAYTABLE* table) = nullptr;
    // Content list: fills the values with `state`, the content generator's percentage state,
    // drawing `draw`'s way. Null: the list's table builder refuses the law.
    void (*content)(const sLawParameters& law, LawDraw draw, sServerPercent* state,
                    int32_t* values) = nullptr;
    // The generator's trace line of the law before its table is built (loss and content).
    void (*trace)(const sLawParameters& law, int flow, int side, int slot) = nullptr;
};

// The builder of law `law` of list `kind`, or null when the list has no such law.
const LawBuilder* FindLawBuilder(eLawKind kind, int law);
// True when law number `law` draws percentage positions in some list.
bool LawDrawsPositions(int law);

// A short tag of the calling thread for the generators' trace lines (LawThreads.cpp).
unsigned LawThreadTag();
