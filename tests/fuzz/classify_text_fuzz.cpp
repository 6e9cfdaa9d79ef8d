// libFuzzer harness over the criterion text readers and the filter translation: the input is read
// as range text, IPv6 text, scanner text, CR LF lines and first lines of application messages, and
// its bytes fill the criterion slots of a filter that is then installed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "engine/EngineModel.h"
#include "engine/FlowDefinition.h"
#include "engine/ProtocolReaders.h"
#include "engine/TextScanner.h"
#include "platform/Trace.h"
#include "tests/unit/support/ClassifyFrames.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nTraceLevel.store(0);
    ResetEngineModel();
    ResetFlowDefinitions();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> copy(new char[size]);
    if (size) std::memcpy(copy.get(), data, size);
    std::string_view text(copy.get(), size);

    RANGELIST list;
    PortRange(text, list);
    uint8_t address[16];
    ReadIPv6Address(text, address);
    int32_t a = 0, b = 0;
    char word[20];
    spscanf(text, "%s %d %h %s", {word, &a, &b, word});
    const char* cursor = copy.get();
    int remaining = static_cast<int>(size);
    const char* line;
    int lineLength;
    while (GetNextLine(&cursor, &remaining, &line, &lineLength)) {
        if (lineLength < 1 || lineLength > kMaxScanLine) std::abort();
    }
    const char* name;
    int code, status, opcode, qr, rcode;
    ParseFtpLine(data, static_cast<uint32_t>(size), &name, &code, &status);
    ParseHttpLine(data, static_cast<uint32_t>(size), &name, &code, &status);
    GetDhcpMessageType(data, static_cast<uint32_t>(size), &code);
    GetDnsHeader(data, static_cast<uint32_t>(size), &opcode, &qr, &rcode);
    GetPtpMessageType(data, static_cast<uint32_t>(size), &code);
    GetArpOperation(data, static_cast<uint32_t>(size), &code);

    // The input's bytes as raw criterion slots of set 0 and the pattern.
    auto filter = std::make_unique<sMaskList>();
    auto* raw = reinterpret_cast<unsigned char*>(&filter->sBasic.sParam[0]);
    std::memcpy(raw, data, std::min(size, sizeof filter->sBasic.sParam));
    for (auto& p : filter->sBasic.sParam) p.bDefined = (p.nOperator & 1) != 0;
    if (size > 8) {
        std::memcpy(&filter->sBasic.sPattern.lPatternLength, data, 4);
        std::memcpy(&filter->sBasic.sPattern.lOffset, data + 4, 4);
        filter->sBasic.sPattern.bDefined = true;
        std::memcpy(filter->sBasic.sPattern.abPattern, data, std::min<size_t>(size, 50));
    }
    filter->nAddParam = size > 0 ? data[0] : 0;
    classify_test::Install(*filter, size % NB_FLOW, static_cast<int>(size % kSideCount));
    return 0;
}
