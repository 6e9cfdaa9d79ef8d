// Application-level criteria and the sessions they track: crafted frames against hand-built
// criteria sets, SIP/SDP messages against the parse contexts, and the classifier end to end.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/Classifier.h"
#include "engine/DataInterface.h"
#include "engine/EngineModel.h"
#include "engine/FlowDefinition.h"
#include "engine/LossDecision.h"
#include "engine/SessionTracking.h"
#include "host/Mutex.h"
#include "platform/Trace.h"
#include "unit/support/ClassifyFrames.h"

namespace {

using namespace classify_test;

constexpr int A = INTERFACE_A;
constexpr int B = INTERFACE_B;
constexpr uint8_t kPsh = 0x18, kAck = 0x10, kRst = 0x14, kFin = 0x11;

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

struct Frame {
    Bytes bytes;
    FRAMEINFO info{};
};

Frame Ip(uint8_t protocol, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, Bytes l4) {
    Frame f;
    f.bytes = FrameMaker().Build(0x0800, Ipv4(protocol, src, dst, l4));
    f.info.usIPOffset = 14;
    f.info.bIPv4 = 1;
    f.info.usFrameLength = static_cast<uint16_t>(f.bytes.size());
    GetIPValue(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), f.info);
    return f;
}

Frame TcpText(uint16_t sport, uint16_t dport, uint8_t flags, const std::string& text,
              std::array<uint8_t, 4> src = V4(10, 0, 0, 1),
              std::array<uint8_t, 4> dst = V4(10, 0, 0, 2)) {
    Bytes l4 = Tcp(sport, dport, 5, flags, 0);
    Append(l4, Text(text));
    return Ip(6, src, dst, l4);
}

Frame UdpBytes(uint16_t sport, uint16_t dport, const Bytes& payload,
               std::array<uint8_t, 4> src = V4(10, 0, 0, 1),
               std::array<uint8_t, 4> dst = V4(10, 0, 0, 2)) {
    Bytes l4 = Udp(sport, dport, 0);
    Append(l4, payload);
    return Ip(17, src, dst, l4);
}

// An RTP packet: version 2, payload type, then `extra` payload bytes.
Bytes Rtp(int payloadType, const Bytes& extra = Bytes(8, 0)) {
    Bytes out = {0x80, static_cast<uint8_t>(payloadType), 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    Append(out, extra);
    return out;
}

RANGELIST List(const char* text) {
    RANGELIST list;
    EXPECT_TRUE(PortRange(text, list)) << text;
    list.bOpenValue = 0;
    return list;
}

APPLEVELMASK NoCriteria() {
    APPLEVELMASK set;
    std::memset(&set, 0, sizeof set);
    return set;
}

// The RTP From criterion "contains alice" (the caller of kInvite).
APPLEVELMASK RtpFromAlice() {
    APPLEVELMASK set = NoCriteria();
    set.bRtpFrom = 1;
    set.nRtpFromOperator = 3;
    std::strcpy(set.acRtpFrom, "alice");
    return set;
}

// The RTP From criterion "contains example.com": every message of the tests' calls.
APPLEVELMASK RtpFromAnyone() {
    APPLEVELMASK set = NoCriteria();
    set.bRtpFrom = 1;
    set.nRtpFromOperator = 3;
    std::strcpy(set.acRtpFrom, "example.com");
    return set;
}

int Compare(const Frame& f, const APPLEVELMASK& set, int side = A, int flow = 0) {
    return static_cast<int>(
        CompareAppLevel(f.bytes.data(), f.info, set, asDataInterface[side], flow));
}

// The number of entries in a list.
template <typename Record>
int Count(const Record* r) {
    int n = 0;
    for (; r != nullptr; r = r->pNext) ++n;
    return n;
}

const char kInvite[] =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Call-ID: call-1@example.com\r\n"
    "From: \"Alice\" <sip:alice@example.com>;tag=1\r\n"
    "To: <sip:bob@example.com>\r\n"
    "CSeq: 1 INVITE\r\n"
    "Content-Type: application/sdp\r\n"
    "\r\n"
    "v=0\r\n"
    "c=IN IP4 10.0.0.1\r\n"
    "m=audio 49170 RTP/AVP 0 101\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n";

class AppLevel : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetEngineModel();
        ResetFlowDefinitions();
        savedMask_ = nTraceLevel.load();
    }
    void TearDown() override {
        nTraceLevel.store(savedMask_);
        ResetEngineModel();
        ResetFlowDefinitions();
        ResetParseContext(ctx_, nullptr, 0);
    }
    // Parses `message` as frames of flow 0 on side A do.
    SIPLINE Parse(const std::string& message) {
        ResetParseContext(ctx_, &asDataInterface[A].sSessions, 0);
        SIPLINE line{};
        host::MutexLock lock(asDataInterface[A].sSessions.mtxSessions);
        EXPECT_TRUE(
            ParseSipMessage(message.data(), static_cast<int>(message.size()), &line, &ctx_));
        return line;
    }
    // Runs `body` with TRACE_FLOW and TRACE_GENERAL on; returns what was traced.
    template <typename Body>
    std::string Traced(Body body) {
        nTraceLevel.store(TRACE_FLOW | TRACE_GENERAL);
        testing::internal::CaptureStderr();
        body();
        nTraceLevel.store(savedMask_);
        return testing::internal::GetCapturedStderr();
    }

    SIPPARSECTX ctx_{};
    uint32_t savedMask_ = 0;
};

TEST_F(AppLevel, SingleCriteria) {
    APPLEVELMASK none = NoCriteria();
    EXPECT_EQ(Compare(UdpBytes(1, 2, Text("x")), none), 2);

    APPLEVELMASK ntp = NoCriteria();
    ntp.bNtp = 1;
    APPLEVELMASK get = NoCriteria();
    get.bHttpMethod = 1;
    get.sHttpMethod = List("2");
    APPLEVELMASK notGet = get;
    notGet.bHttpMethodExcl = 1;
    APPLEVELMASK status4xx = NoCriteria();
    status4xx.bHttpStatus = 1;
    status4xx.sHttpStatus = List("400-499");
    APPLEVELMASK ftpNot5xx = NoCriteria();
    ftpNot5xx.bFtpStatus = 1;
    ftpNot5xx.bFtpStatusExcl = 1;
    ftpNot5xx.sFtpStatus = List("500-599");
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    const std::string response = "HTTP/1.1 404 Not Found\r\n\r\n";
    struct Case {
        const char* name;
        Frame frame;
        const APPLEVELMASK& set;
        int expected;
    } cases[] = {
        {"NTP from 123", UdpBytes(123, 5000, Text("x")), ntp, 1},
        {"NTP over TCP", TcpText(5000, 123, kPsh, "x"), ntp, 0},
        {"GET with PSH", TcpText(5000, 80, kPsh, request), get, 1},
        {"GET without PSH", TcpText(5000, 80, kAck, request), get, 0},
        {"response to a method criterion", TcpText(80, 5000, kPsh, response), notGet, 0},
        {"no HTTP line, excluded", TcpText(5000, 80, kPsh, "hello\r\n"), notGet, 1},
        {"no HTTP line", TcpText(5000, 80, kPsh, "hello\r\n"), get, 0},
        {"PSH bit in a UDP payload", UdpBytes(5000, 80, Text("GET / HTTP/1.1\r\n\r\n")), get, 0},
        {"404 with PSH", TcpText(80, 5000, kPsh, response), status4xx, 1},
        {"request to a status criterion", TcpText(5000, 80, kPsh, request), status4xx, 0},
        {"FTP 530 excluded", TcpText(21, 5000, kPsh, "530 Login incorrect\r\n"), ftpNot5xx, 0},
        {"FTP command", TcpText(5000, 21, kPsh, "USER anonymous\r\n"), ftpNot5xx, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(Compare(c.frame, c.set), c.expected) << c.name;
}

TEST_F(AppLevel, PtpAndDns) {
    APPLEVELMASK ptp = NoCriteria();
    ptp.bPtp = 1;
    ptp.sPtp = List("0-3;11");
    Bytes announce(44, 0);
    announce[0] = 0x0B;  // Announce
    announce[1] = 0x02;  // version 2
    Frame overEthernet;
    overEthernet.bytes = FrameMaker().Build(0x88F7, announce);
    overEthernet.info.usFrameLength = static_cast<uint16_t>(overEthernet.bytes.size());
    EXPECT_EQ(Compare(overEthernet, ptp), 1);
    EXPECT_EQ(Compare(UdpBytes(319, 320, announce), ptp), 0);
    EXPECT_EQ(Compare(UdpBytes(320, 320, announce), ptp), 1);

    APPLEVELMASK dns = NoCriteria();
    dns.bDnsOperation = 1;
    dns.sDnsOperation = List("0");
    dns.bDnsType = 1;
    dns.sDnsType = List("0");
    const Bytes query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    Bytes reply = query;
    reply[2] |= 0x80;
    EXPECT_EQ(Compare(UdpBytes(5000, 53, query), dns), 1);
    EXPECT_EQ(Compare(UdpBytes(53, 5000, reply), dns), 0);
    EXPECT_EQ(Compare(UdpBytes(5000, 5353, query), dns), 0);
}

// Bytes after the IP packet (Ethernet padding of a short frame, or a trailer) are no payload: the
// IP total length bounds what the criteria read.
TEST_F(AppLevel, BytesAfterTheIpPacketAreNoPayload) {
    auto padded = [](Frame f, const Bytes& tail) {
        Append(f.bytes, tail);
        f.info = FRAMEINFO{};
        f.info.usIPOffset = 14;
        f.info.bIPv4 = 1;
        f.info.usFrameLength = static_cast<uint16_t>(f.bytes.size());
        GetIPValue(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), f.info);
        return f;
    };
    APPLEVELMASK dns = NoCriteria();
    dns.bDnsOperation = 1;
    dns.sDnsOperation = List("0");
    APPLEVELMASK get = NoCriteria();
    get.bHttpMethod = 1;
    get.sHttpMethod = List("2");
    const Bytes shortQuery = {0x12, 0x34};  // the identifier only: no flags to read
    const Bytes query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    struct Case {
        const char* name;
        Frame frame;
        const APPLEVELMASK& set;
        int expected;
    } cases[] = {
        {"short DNS query padded to 60 bytes", padded(UdpBytes(5000, 53, shortQuery), Bytes(16, 0)),
         dns, 0},
        {"whole DNS query padded", padded(UdpBytes(5000, 53, query), Bytes(6, 0)), dns, 1},
        {"GET in a trailer", padded(TcpText(5000, 80, kPsh, "x"), Text(request)), get, 0},
        {"GET with a trailer", padded(TcpText(5000, 80, kPsh, request), Text("x")), get, 1},
    };
    for (const Case& c : cases) {
        ASSERT_GE(c.frame.bytes.size(), 60u) << c.name;
        EXPECT_EQ(Compare(c.frame, c.set), c.expected) << c.name;
    }
}

TEST_F(AppLevel, SipCriteria) {
    APPLEVELMASK invite = NoCriteria();
    invite.bSipRequest = 1;
    invite.sSipRequest = List("5");
    APPLEVELMASK okToInvite = invite;
    okToInvite.bSipStatus = 1;
    okToInvite.sSipStatus = List("200");
    APPLEVELMASK fromAlice = NoCriteria();
    fromAlice.bSipFrom = 1;
    fromAlice.nSipFromOperator = 3;
    std::strcpy(fromAlice.acSipFrom, "alice");
    APPLEVELMASK fromExactly = fromAlice;
    fromExactly.nSipFromOperator = 1;
    auto ok = [](const char* method) {
        return std::string("SIP/2.0 200 OK\r\nCall-ID: c\r\nCSeq: 1 ") + method + "\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::string payload;
        const APPLEVELMASK& set;
        int expected;
    } cases[] = {
        {"INVITE", kInvite, invite, 1},
        {"200 to a request criterion", ok("INVITE"), invite, 0},
        {"200 to INVITE", ok("INVITE"), okToInvite, 1},
        {"200 to BYE", ok("BYE"), okToInvite, 0},
        {"From contains", kInvite, fromAlice, 1},
        {"From equal", kInvite, fromExactly, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Compare(UdpBytes(5060, 5060, Text(c.payload)), c.set), c.expected) << c.name;
    }
}

TEST_F(AppLevel, SipFirstLines) {
    EXPECT_EQ(Parse("MESSAGE sip:a SIP/2.0\r\n\r\n").nCode, kSipNoCode);
    EXPECT_EQ(Parse("register sip:a SIP/2.0\r\n\r\n").nCode, 11);
    SIPLINE line{};
    ResetParseContext(ctx_, &asDataInterface[A].sSessions, 0);
    EXPECT_FALSE(ParseSipMessage("INVITE without line end", 23, &line, &ctx_));
}

TEST_F(AppLevel, InviteSdpAnnouncesRtpAndTelephoneEvents) {
    Parse(kInvite);
    ASSERT_EQ(Count(ctx_.sCall.pRtpList), 1);
    const IPPORTENTRY& rtp = *ctx_.sCall.pRtpList;
    EXPECT_EQ(rtp.ulAddress, 0x0A000001u);
    EXPECT_EQ(rtp.usPort, 49170);
    EXPECT_TRUE(rtp.bDtmfStream);
    EXPECT_EQ(rtp.nDtmfPayload, 101);
    ASSERT_EQ(Count(ctx_.sCall.pRtcpList), 1);
    EXPECT_EQ(ctx_.sCall.pRtcpList->usPort, 49171);
    EXPECT_STREQ(ctx_.sCall.szCallID, "call-1@example.com");
}

// The payload numbers of the media line are read after "RTP/AVP" as "%d" conversions, each the
// leading number of a token: the feedback profiles' numbers are read too ("F 0 101" gives 0, 0,
// 101), so their telephone events are flagged as RTP/AVP ones are.
TEST_F(AppLevel, TelephoneEventsOfEveryRtpProfile) {
    for (const char* transport : {"RTP/AVP", "RTP/AVPF", "RTP/SAVP", "RTP/SAVPF"}) {
        Parse(std::string("INVITE sip:b SIP/2.0\r\nCall-ID: p\r\n\r\nc=IN IP4 10.0.0.1\r\n"
                          "m=audio 49170 ") +
              transport + " 0 101\r\na=rtpmap:101 telephone-event/8000\r\n");
        ASSERT_EQ(Count(ctx_.sCall.pRtpList), 1) << transport;
        EXPECT_TRUE(ctx_.sCall.pRtpList->bDtmfStream) << transport;
        EXPECT_EQ(ctx_.sCall.pRtpList->nDtmfPayload, 101) << transport;
    }
    // A payload number not on the media line is no telephone-event stream.
    Parse(
        "INVITE sip:b SIP/2.0\r\nCall-ID: p\r\n\r\nc=IN IP4 10.0.0.1\r\n"
        "m=audio 49170 RTP/AVPF 0 8\r\na=rtpmap:101 telephone-event/8000\r\n");
    ASSERT_EQ(Count(ctx_.sCall.pRtpList), 1);
    EXPECT_FALSE(ctx_.sCall.pRtpList->bDtmfStream);
}

TEST_F(AppLevel, MulticastAddressesAndPortCountsAreBounded) {
    auto sdp = [](const std::string& connection, const std::string& port) {
        return "INVITE sip:b SIP/2.0\r\nCall-ID: m\r\n\r\nc=IN IP4 " + connection + "\r\nm=audio " +
               port + " RTP/AVP 0\r\n";
    };
    Parse(sdp("224.2.1.1/127/3", "5000"));
    std::vector<std::pair<uint32_t, int>> seen;
    for (const IPPORTENTRY* e = ctx_.sCall.pRtpList; e; e = e->pNext)
        seen.push_back({e->ulAddress, e->usPort});
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, int>>{
                        {0xE0020103u, 5004}, {0xE0020102u, 5002}, {0xE0020101u, 5000}}));
    // Huge counts, and ports that would pass 65535, make a bounded number of entries.
    Parse(sdp("10.1.1.1/1/65000", "5000/65000"));
    EXPECT_LE(Count(ctx_.sCall.pRtpList), kMaxEntriesPerMessage);
    Parse(sdp("10.1.1.1", "65534/4"));
    EXPECT_EQ(Count(ctx_.sCall.pRtpList), 1);  // 65534 and its RTCP port 65535; nothing above
    Parse(sdp("10.1.1.1", "65535"));
    EXPECT_EQ(Count(ctx_.sCall.pRtpList), 0);
    Parse(sdp("10.1.1.1", "99999"));
    EXPECT_EQ(Count(ctx_.sCall.pRtpList), 0);
}

TEST_F(AppLevel, PayloadDescriptionsAndPacketTimes) {
    auto response = [](int status, const std::string& media) {
        return "SIP/2.0 " + std::to_string(status) +
               " OK\r\nCall-ID: p\r\nCSeq: 1 INVITE\r\n\r\nc=IN IP4 10.0.0.9\r\n" + media;
    };
    Parse(response(200, "a=rtpmap:8 PCMA/8000\r\na=ptime:20\r\n"));
    EXPECT_EQ(ctx_.sSavedMap.cPayloadType, 8);
    EXPECT_STREQ(ctx_.sSavedMap.acEncoding, "PCMA/8000");
    EXPECT_EQ(ctx_.sSavedMap.nClockRate, 8000);
    EXPECT_EQ(ctx_.sSavedMap.nPeriod, 20);
    std::string traced =
        Traced([&] { Parse(response(200, "a=rtpmap:0 PCMU/8000\r\na=ptime:20\r\n")); });
    EXPECT_EQ(ctx_.sSavedMap.cPayloadType, 0);
    EXPECT_NE(traced.find("  CAN'T HANDLE ptime: #1 pt 0 (ptime 20)"), std::string::npos);
    Parse(response(180, "a=rtpmap:8 PCMA/8000\r\na=ptime:20\r\n"));
    EXPECT_EQ(ctx_.asRtpMap[0].nPeriod, 20);
    EXPECT_EQ(ctx_.sSavedMap.cPayloadType, 0);
    // Without a CSeq, a 2xx answers nothing: no saved description.
    Parse(
        "SIP/2.0 200 OK\r\nCall-ID: p\r\n\r\nc=IN IP4 10.0.0.9\r\na=rtpmap:8 "
        "PCMA/8000\r\na=ptime:20\r\n");
    EXPECT_EQ(ctx_.sSavedMap.cPayloadType, 0);

    Parse(response(180, "a=rtpmap:97 AMR/16000\r\na=rtpmap:0 PCMU/16000\r\na=rtpmap:96 foo\r\n"));
    ASSERT_EQ(ctx_.nRtpMapCount, 3);
    EXPECT_EQ(ctx_.asRtpMap[0].nClockRate, 16000);
    EXPECT_EQ(ctx_.asRtpMap[1].nClockRate, 8000);
    EXPECT_EQ(ctx_.asRtpMap[2].nClockRate, 8000);
    std::string eleven;
    for (int type = 96; type <= 106; ++type)
        eleven += "a=rtpmap:" + std::to_string(type) + " X/8000\r\n";
    traced = Traced([&] { Parse(response(180, eleven)); });
    EXPECT_EQ(ctx_.nRtpMapCount, kRtpMapLines);
    EXPECT_NE(traced.find("RTP PT 106 No more roorm available (10/10)"), std::string::npos);
}

TEST_F(AppLevel, CallsAreReleasedByTheirWholeCallId) {
    auto track = [](const char* callId) {
        SIPCALL* call = static_cast<SIPCALL*>(SipAlloc(sizeof(SIPCALL)));
        std::strcpy(call->szCallID, callId);
        call->pNext = asDataInterface[A].sSessions.apSipCall[0];
        asDataInterface[A].sSessions.apSipCall[0] = call;
    };
    track("abcdef");
    Parse("BYE sip:b SIP/2.0\r\nCall-ID: abc\r\n\r\n");
    EXPECT_EQ(Count(asDataInterface[A].sSessions.apSipCall[0]), 1);  // a prefix is another call
    std::string traced = Traced([&] { Parse("BYE sip:b SIP/2.0\r\nCall-ID: abcdef\r\n\r\n"); });
    EXPECT_EQ(Count(asDataInterface[A].sSessions.apSipCall[0]), 0);
    EXPECT_NE(traced.find("End of RTP CallID 'abcdef'"), std::string::npos);

    track("x1");
    Parse("SIP/2.0 200 OK\r\nCall-ID: x1\r\nCSeq: 2 BYE\r\n\r\n");
    EXPECT_EQ(Count(asDataInterface[A].sSessions.apSipCall[0]), 1);
    Parse("SIP/2.0 486 Busy Here\r\nCall-ID: x1\r\nCSeq: 1 INVITE\r\n\r\n");
    EXPECT_EQ(Count(asDataInterface[A].sSessions.apSipCall[0]), 0);
}

TEST_F(AppLevel, FtpDataConnections) {
    DATAINTERFACE& side = asDataInterface[A];
    APPLEVELMASK ftpData = NoCriteria();
    ftpData.bFtpData = 1;
    std::string traced = Traced([&] {
        EXPECT_EQ(Compare(TcpText(5000, 21, kPsh, "PORT 192,168,1,2,4,1\r\n"), ftpData), 0);
    });
    ASSERT_EQ(Count(side.sSessions.apFtpData[0]), 1);
    EXPECT_EQ(side.sSessions.apFtpData[0]->nIPVersion, 4);
    EXPECT_NE(traced.find("Found FTP Data 192.168.1.2/1025"), std::string::npos);
    Compare(TcpText(5000, 21, kPsh, "PORT 192,168,1,2,4,1\r\n"), ftpData);
    EXPECT_EQ(Count(side.sSessions.apFtpData[0]), 2);  // every such line adds one

    const auto data = V4(192, 168, 1, 2);
    EXPECT_TRUE(IPv4Content(side, 0, ftpData, 0, TcpText(1025, 40000, kAck, "", data).info,
                            TcpText(1025, 40000, kAck, "", data).bytes.data(), nullptr));
    Frame other = TcpText(1026, 40000, kAck, "", data);
    EXPECT_FALSE(IPv4Content(side, 0, ftpData, 0, other.info, other.bytes.data(), nullptr));
    Frame reset = TcpText(40000, 1025, kRst, "", V4(10, 0, 0, 9), data);
    traced = Traced([&] {
        EXPECT_TRUE(IPv4Content(side, 0, ftpData, 0, reset.info, reset.bytes.data(), nullptr));
    });
    EXPECT_EQ(Count(side.sSessions.apFtpData[0]), 1);
    EXPECT_NE(traced.find("Release FTP Data 192.168.1.2/1025"), std::string::npos);
    Frame fin = TcpText(1025, 40000, kFin, "", data);
    IPv4Content(side, 0, ftpData, 0, fin.info, fin.bytes.data(), nullptr);
    EXPECT_EQ(Count(side.sSessions.apFtpData[0]), 0);

    // The data connection crosses both sides whichever side saw its announcement: the frames the
    // other side receives are taken too, and their FIN ends the entry.
    Compare(TcpText(5000, 21, kPsh, "PORT 192,168,1,2,4,1\r\n"), ftpData);
    DATAINTERFACE& far = asDataInterface[B];
    for (uint8_t flags : {kAck, kFin}) {
        Frame toClient = TcpText(20, 1025, flags, "", V4(10, 0, 0, 9), data);
        EXPECT_TRUE(IPv4Content(far, 0, ftpData, 0, toClient.info, toClient.bytes.data(), nullptr))
            << static_cast<int>(flags);
    }
    EXPECT_EQ(Count(side.sSessions.apFtpData[0]), 0);
}

TEST_F(AppLevel, FtpAnnouncementsThatCannotBeRead) {
    DATAINTERFACE& side = asDataInterface[A];
    APPLEVELMASK ftpData = NoCriteria();
    ftpData.bFtpData = 1;
    std::string traced = Traced([&] {
        Compare(TcpText(21, 5000, kPsh, "227 Entering Passive Mode 10,0,0,1,4,1\r\n"), ftpData);
    });
    EXPECT_NE(traced.find("PXrv:CompareAppLevel (FTPData) BAD LINE FORMAT (Code 38 Status 227)"),
              std::string::npos);
    for (const char* line :
         {"PORT 1,2,3,4,300,1\r\n", "PORT 1,2,3,4,1,256\r\n", "PORT 1,2,3\r\n",
          "PORT 1,,2,3,4,5\r\n", "PORT 1234,2,3,4,5,6\r\n", "PORT 1,2,3,4,5,6"}) {
        Compare(TcpText(5000, 21, kPsh, line), ftpData);
    }
    EXPECT_EQ(Count(side.sSessions.apFtpData[0]), 0);

    traced =
        Traced([&] { Compare(TcpText(21, 5000, kPsh, "229 Extended (|||99999|)\r\n"), ftpData); });
    ASSERT_EQ(Count(side.sSessions.apFtpData[0]), 1);
    EXPECT_EQ(side.sSessions.apFtpData[0]->usPort, 0);  // a port past 65535 is not read
    EXPECT_NE(traced.find("Found FTP Data 10.0.0.1/0"), std::string::npos);
    ClearTrackedSessions(A, 0);

    // The list is bounded: the oldest entries go.
    for (int k = 0; k < kMaxFtpDataEntries + 10; ++k) {
        Compare(TcpText(5000, 21, kPsh, "PORT 10,0,0,1,4," + std::to_string(k % 200) + "\r\n"),
                ftpData);
    }
    EXPECT_EQ(Count(side.sSessions.apFtpData[0]), kMaxFtpDataEntries);
}

// EPSV and EPRT over IPv4: the 229 reply's data connection is at the reply's sender, an EPRT of
// family 1 names its own; the data connection is taken in both directions, on either side. Over
// IPv6 (EPRT of family 2, a 229 reply on an IPv6 control connection) the entry is version 6 and
// takes no frame.
TEST_F(AppLevel, ExtendedFtpAnnouncements) {
    DATAINTERFACE& side = asDataInterface[A];
    APPLEVELMASK ftpData = NoCriteria();
    ftpData.bFtpData = 1;
    const auto server = V4(10, 0, 0, 1);
    const auto client = V4(10, 0, 0, 2);
    const struct {
        const char* name;
        Frame announcement;
        const char* traced;
        int version;
        std::array<uint8_t, 4> dataAddress;
        uint16_t dataPort;
    } cases[] = {
        {"229 reply to EPSV",
         TcpText(21, 5000, kPsh, "229 Extended (|||6446|)\r\n", server, client),
         "Found FTP Data 10.0.0.1/6446", 4, server, 6446},
        {"229 reply with another delimiter",
         TcpText(21, 5000, kPsh, "229 Entering Extended Passive Mode (!!!50000!)\r\n", server,
                 client),
         "Found FTP Data 10.0.0.1/50000", 4, server, 50000},
        {"EPRT of family 1",
         TcpText(5000, 21, kPsh, "EPRT |1|132.235.1.2|6275|\r\n", client, server),
         "Found FTP Data 132.235.1.2/6275", 4, V4(132, 235, 1, 2), 6275},
        {"EPRT of family 2",
         TcpText(5000, 21, kPsh, "EPRT |2|1080::8:800:200C:417A|5282|\r\n", client, server),
         "Found FTP Data IPv6 port 5282", 6, V4(0, 0, 0, 0), 5282},
    };
    for (const auto& c : cases) {
        ClearTrackedSessions(-1, -1);
        const std::string traced = Traced([&] { Compare(c.announcement, ftpData); });
        ASSERT_EQ(Count(side.sSessions.apFtpData[0]), 1) << c.name;
        EXPECT_EQ(side.sSessions.apFtpData[0]->nIPVersion, c.version) << c.name;
        EXPECT_NE(traced.find(c.traced), std::string::npos) << c.name << ": " << traced;
        const bool taken = c.version == 4;
        for (int s : {A, B}) {
            Frame toData = TcpText(40000, c.dataPort, kAck, "", V4(10, 0, 0, 9), c.dataAddress);
            Frame fromData = TcpText(c.dataPort, 40000, kAck, "", c.dataAddress, V4(10, 0, 0, 9));
            Frame otherHost =
                TcpText(40000, c.dataPort, kAck, "", V4(10, 0, 0, 9), V4(10, 0, 0, 5));
            for (const Frame* f : {&toData, &fromData}) {
                EXPECT_EQ(IPv4Content(asDataInterface[s], 0, ftpData, 0, f->info, f->bytes.data(),
                                      nullptr),
                          taken)
                    << c.name << " side " << s;
            }
            EXPECT_FALSE(IPv4Content(asDataInterface[s], 0, ftpData, 0, otherHost.info,
                                     otherHost.bytes.data(), nullptr))
                << c.name;
        }
    }
    // A 229 reply seen on an IPv6 control connection names no IPv4 address.
    ClearTrackedSessions(-1, -1);
    {
        const std::string reply = "229 Extended (|||6446|)\r\n";
        host::MutexLock lock(side.sSessions.mtxSessions);
        TrackFtpData(reinterpret_cast<const uint8_t*>(reply.data()),
                     static_cast<uint32_t>(reply.size()), 0, side.sSessions, 0);
        ASSERT_EQ(Count(side.sSessions.apFtpData[0]), 1);
        EXPECT_EQ(side.sSessions.apFtpData[0]->nIPVersion, 6);
    }
}

TEST_F(AppLevel, RtpFromAdoptsTheCallAndItsStreamJoinsTheFlow) {
    DATAINTERFACE& side = asDataInterface[A];
    APPLEVELMASK rtpFrom = RtpFromAlice();
    std::string traced =
        Traced([&] { EXPECT_EQ(Compare(UdpBytes(5060, 5060, Text(kInvite)), rtpFrom), 0); });
    ASSERT_EQ(Count(side.sSessions.apSipCall[0]), 1);
    EXPECT_NE(traced.find("Found RTP CallID 'call-1@example.com'"), std::string::npos);
    EXPECT_NE(traced.find("Found RTP flow 10.0.0.1/49170"), std::string::npos);
    Frame media = UdpBytes(6000, 49170, Rtp(0), V4(10, 0, 0, 7), V4(10, 0, 0, 1));
    int type = -1;
    EXPECT_TRUE(IPv4Content(side, 0, rtpFrom, 0, media.info, media.bytes.data(), &type));
    EXPECT_EQ(type, 0);
    Frame elsewhere = UdpBytes(6000, 49172, Rtp(0), V4(10, 0, 0, 7), V4(10, 0, 0, 1));
    EXPECT_FALSE(IPv4Content(side, 0, rtpFrom, 0, elsewhere.info, elsewhere.bytes.data(), &type));
    // A datagram to the stream's port shorter than the 12 bytes of an RTP header is no RTP.
    const struct {
        const char* name;
        Bytes payload;
        bool rtp;
    } lengths[] = {
        {"11 bytes", {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, false},
        {"2 bytes", {0x80, 8}, false},
        {"no byte", {}, false},
        {"12 bytes", Rtp(8, {}), true},
    };
    for (const auto& c : lengths) {
        Frame datagram = UdpBytes(6000, 49170, c.payload, V4(10, 0, 0, 7), V4(10, 0, 0, 1));
        type = -1;
        EXPECT_EQ(IPv4Content(side, 0, rtpFrom, 0, datagram.info, datagram.bytes.data(), &type),
                  c.rtp)
            << c.name;
        EXPECT_EQ(type, c.rtp ? 8 : -1) << c.name;
    }

    ClearTrackedSessions(A, 0);
    APPLEVELMASK notFromAlice = rtpFrom;
    notFromAlice.bRtpFromNot = 1;
    notFromAlice.nRtpFromOperator = 4;
    EXPECT_EQ(Compare(UdpBytes(5060, 5060, Text(kInvite)), notFromAlice), 0);
    EXPECT_EQ(Count(side.sSessions.apSipCall[0]), 0);
}

// The calls of a flow are merged into one record; refreshes of one call (same-SDP re-INVITEs, the
// session timer's) add nothing to it, so they never push the other calls' streams out.
TEST_F(AppLevel, RefreshesOfOneCallKeepEveryCallOfTheFlow) {
    DATAINTERFACE& side = asDataInterface[A];
    APPLEVELMASK rtp = NoCriteria();
    rtp.bRtpFrom = 1;  // both criteria: each message is parsed twice
    rtp.nRtpFromOperator = 3;
    std::strcpy(rtp.acRtpFrom, "alice");
    rtp.bRtpTo = 1;
    rtp.nRtpToOperator = 3;
    std::strcpy(rtp.acRtpTo, "bob");
    auto invite = [](int call, int cseq) {
        return "INVITE sip:bob@example.com SIP/2.0\r\nCall-ID: call-" + std::to_string(call) +
               "\r\nFrom: <sip:alice@example.com>\r\nTo: <sip:bob@example.com>\r\nCSeq: " +
               std::to_string(cseq) + " INVITE\r\n\r\nc=IN IP4 10.1.0." + std::to_string(call + 1) +
               "\r\nm=audio " + std::to_string(20000 + 2 * call) + " RTP/AVP 0\r\n";
    };
    constexpr int kCalls = 100;
    for (int call = 0; call < kCalls; ++call)
        Compare(UdpBytes(5060, 5060, Text(invite(call, 1))), rtp);
    ASSERT_EQ(Count(side.sSessions.apSipCall[0]), 1);
    ASSERT_STREQ(side.sSessions.apSipCall[0]->szCallID, "call-0");
    for (int refresh = 0; refresh < 200; ++refresh)
        Compare(UdpBytes(5060, 5060, Text(invite(0, refresh + 2))), rtp);
    EXPECT_EQ(Count(side.sSessions.apSipCall[0]->pRtpList), kCalls);
    EXPECT_EQ(Count(side.sSessions.apSipCall[0]->pRtcpList), kCalls);
    int tracked = 0;
    for (int call = 0; call < kCalls; ++call) {
        Frame media = UdpBytes(6000, static_cast<uint16_t>(20000 + 2 * call), Rtp(0),
                               V4(10, 0, 0, 7), V4(10, 1, 0, static_cast<uint8_t>(call + 1)));
        int type = -1;
        tracked += IPv4Content(side, 0, rtp, 0, media.info, media.bytes.data(), &type);
    }
    EXPECT_EQ(tracked, kCalls);
}

// Both sides' sets of flow 0, installed through the filters as a client would write them.
class AppLevelFlows : public AppLevel {
  protected:
    void InstallBoth(sMaskList& sideA, sMaskList& sideB) {
        ASSERT_TRUE(Install(sideA, 0, A));
        ASSERT_TRUE(Install(sideB, 0, B));
        abFlowActive[0].store(true);
    }
    // Flow 0 with the DTMF criterion on side A; returns side A's set, events 0 to 9.
    APPLEVELMASK InstallDtmfOnA() {
        auto sideA = NewFilter();
        SetItems(Slot(*sideA, 0, kSlotDtmf), {1});
        auto sideB = NewFilter();
        InstallBoth(*sideA, *sideB);
        APPLEVELMASK dtmf = asDataInterface[A].asFlowContext[0].Current().asAppLevel[0];
        dtmf.sDtmf = List("0-9");
        return dtmf;
    }
    // Side A tracks the call of kInvite (RTP From alice).
    void TrackInviteOnA() {
        APPLEVELMASK rtpFrom = RtpFromAlice();
        Compare(UdpBytes(5060, 5060, Text(kInvite)), rtpFrom);
        ASSERT_EQ(Count(asDataInterface[A].sSessions.apSipCall[0]), 1);
    }
};

TEST_F(AppLevelFlows, AudioCriterionOfTheOtherSideApplies) {
    auto sideA = NewFilter();
    SetText(Slot(*sideA, 0, kSlotAudioPayloadType), "8");
    auto sideB = NewFilter();
    SetItems(Slot(*sideB, 0, kSlotIpFrameVersion), {1});
    InstallBoth(*sideA, *sideB);
    TrackInviteOnA();
    const APPLEVELMASK& setB = asDataInterface[B].asFlowContext[0].Current().asAppLevel[0];
    ASSERT_FALSE(setB.bAudioType);
    for (int type : {8, 0}) {
        Frame media = UdpBytes(49170, 6000, Rtp(type), V4(10, 0, 0, 1), V4(10, 0, 0, 7));
        int seen = -1;
        EXPECT_EQ(
            IPv4Content(asDataInterface[B], 0, setB, 0, media.info, media.bytes.data(), &seen),
            type == 8)
            << type;
    }
}

TEST_F(AppLevelFlows, TelephoneEvents) {
    auto sideA = NewFilter();
    SetItems(Slot(*sideA, 0, kSlotDtmf), {1});  // DTMF events
    auto sideB = NewFilter();
    InstallBoth(*sideA, *sideB);
    APPLEVELMASK dtmf = asDataInterface[A].asFlowContext[0].Current().asAppLevel[0];
    dtmf.sDtmf = List("0-9");
    TrackInviteOnA();
    auto event = [&](int payloadType, uint8_t code) {
        Frame f = UdpBytes(6000, 49170, Rtp(payloadType, {code, 0x0A, 0, 0xA0}), V4(10, 0, 0, 7),
                           V4(10, 0, 0, 1));
        return IPv4Content(asDataInterface[A], 0, dtmf, 0, f.info, f.bytes.data(), nullptr);
    };
    EXPECT_TRUE(event(101, 5));
    EXPECT_FALSE(event(101, 12));
    EXPECT_FALSE(event(0, 5));
}

// The event lookup walks the call's entries in order, newest first, taking the frame's
// destination or source: an entry without telephone events is passed over, and of two entries
// with them the newer decides which payload type carries the events.
TEST_F(AppLevelFlows, TelephoneEventsOfTheFirstEntryThatHasThem) {
    const APPLEVELMASK dtmf = InstallDtmfOnA();
    TrackInviteOnA();  // 10.0.0.1/49170, events in payload type 101
    APPLEVELMASK rtpFrom = RtpFromAlice();
    auto answer = [&](const std::string& media) {
        Compare(UdpBytes(5060, 5060,
                         Text("SIP/2.0 200 OK\r\nCall-ID: call-1@example.com\r\nFrom: "
                              "<sip:alice@example.com>\r\nTo: <sip:bob@example.com>\r\nCSeq: 1 "
                              "INVITE\r\n\r\nc=IN IP4 10.0.0.7\r\n" +
                              media)),
                rtpFrom);
    };
    auto event = [&](int payloadType, uint8_t code) {
        Frame f = UdpBytes(49170, 6000, Rtp(payloadType, {code, 0x0A, 0, 0xA0}), V4(10, 0, 0, 1),
                           V4(10, 0, 0, 7));
        return IPv4Content(asDataInterface[A], 0, dtmf, 0, f.info, f.bytes.data(), nullptr);
    };
    // The answer's stream, newer and without events, is the frame's destination.
    answer("m=audio 6000 RTP/AVP 0\r\n");
    ASSERT_EQ(Count(asDataInterface[A].sSessions.apSipCall[0]->pRtpList), 2);
    EXPECT_TRUE(event(101, 5));
    // Now the newer entry has events too, in payload type 96: it is met first.
    ClearTrackedSessions(A, 0);
    TrackInviteOnA();
    answer("m=audio 6000 RTP/AVP 0 96\r\na=rtpmap:96 telephone-event/8000\r\n");
    EXPECT_TRUE(event(96, 5));
    EXPECT_FALSE(event(101, 5));
}

// A re-INVITE for a stream already tracked (same address and port) says anew what it carries:
// its telephone events reach the DTMF criterion, whichever call of the flow announced the stream.
TEST_F(AppLevelFlows, ReInviteOnTheSamePortsSaysWhatTheStreamCarries) {
    const APPLEVELMASK dtmf = InstallDtmfOnA();
    APPLEVELMASK rtpFrom = RtpFromAlice();
    auto invite = [&](int cseq, const std::string& callId, const std::string& media) {
        Compare(
            UdpBytes(5060, 5060,
                     Text("INVITE sip:bob@example.com SIP/2.0\r\nCall-ID: " + callId +
                          "\r\nFrom: <sip:alice@example.com>;tag=1\r\nTo: "
                          "<sip:bob@example.com>\r\nCSeq: " +
                          std::to_string(cseq) + " INVITE\r\n\r\nc=IN IP4 10.0.0.1\r\n" + media)),
            rtpFrom);
    };
    auto event = [&](int payloadType) {
        Frame f = UdpBytes(6000, 49170, Rtp(payloadType, {5, 0x0A, 0, 0xA0}), V4(10, 0, 0, 7),
                           V4(10, 0, 0, 1));
        return IPv4Content(asDataInterface[A], 0, dtmf, 0, f.info, f.bytes.data(), nullptr);
    };
    const std::string plain = "m=audio 49170 RTP/AVP 0\r\n";
    const std::string events101 =
        "m=audio 49170 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n";
    const std::string events96 =
        "m=audio 49170 RTP/AVP 0 96\r\na=rtpmap:96 telephone-event/8000\r\n";
    const struct {
        const char* name;
        std::string offer;
        const char* reInviteCallId;
        std::string reOffer;
        bool in101;
        bool in96;
    } cases[] = {
        {"events added", plain, "call-1", events101, true, false},
        {"events moved to another payload type", events101, "call-1", events96, false, true},
        {"events dropped", events101, "call-1", plain, false, false},
        {"events added by another call of the flow", plain, "call-2", events101, true, false},
    };
    for (const auto& c : cases) {
        ClearTrackedSessions(-1, -1);
        invite(1, "call-1", c.offer);
        invite(2, c.reInviteCallId, c.reOffer);
        ASSERT_EQ(Count(asDataInterface[A].sSessions.apSipCall[0]), 1) << c.name;
        EXPECT_EQ(Count(asDataInterface[A].sSessions.apSipCall[0]->pRtpList), 1) << c.name;
        EXPECT_EQ(event(101), c.in101) << c.name;
        EXPECT_EQ(event(96), c.in96) << c.name;
    }
}

// A call's BYE (or CANCEL, or failure answer) ends its streams on both sides: the offer's, learned
// on the side that received the INVITE, and the answer's, learned from the 200 OK on the other,
// whichever side the BYE crosses; a blank or tab after the Call-ID makes no other call.
TEST_F(AppLevelFlows, ByeEndsTheStreamsOfBothSides) {
    auto filter = NewFilter();
    InstallBoth(*filter, *filter);
    APPLEVELMASK rtpFrom = RtpFromAlice();
    const std::string headers =
        "From: <sip:alice@example.com>;tag=1\r\nTo: <sip:bob@example.com>;tag=2\r\n";
    const struct {
        const char* name;
        int byeSide;
        std::string ending;
    } cases[] = {
        {"BYE of the caller", A,
         "BYE sip:bob@example.com SIP/2.0\r\nCall-ID: call-1@example.com\r\n" + headers +
             "CSeq: 2 BYE\r\n\r\n"},
        {"BYE of the callee", B,
         "BYE sip:alice@example.com SIP/2.0\r\nCall-ID: call-1@example.com\r\n" + headers +
             "CSeq: 1 BYE\r\n\r\n"},
        {"Call-ID with a trailing blank", A,
         "BYE sip:bob@example.com SIP/2.0\r\nCall-ID: call-1@example.com \r\n" + headers +
             "CSeq: 2 BYE\r\n\r\n"},
        {"Call-ID with a trailing tab", A,
         "BYE sip:bob@example.com SIP/2.0\r\nCall-ID: call-1@example.com\t\r\n" + headers +
             "CSeq: 2 BYE\r\n\r\n"},
        {"CANCEL", A,
         "CANCEL sip:bob@example.com SIP/2.0\r\nCall-ID: call-1@example.com\r\n" + headers +
             "CSeq: 1 CANCEL\r\n\r\n"},
    };
    for (const auto& c : cases) {
        ClearTrackedSessions(-1, -1);
        TrackInviteOnA();
        Compare(UdpBytes(5060, 5060,
                         Text("SIP/2.0 200 OK\r\nCall-ID: call-1@example.com\r\n" + headers +
                              "CSeq: 1 INVITE\r\n\r\nc=IN IP4 10.0.0.7\r\nm=audio 6000 RTP/AVP "
                              "0\r\n")),
                rtpFrom, B);
        ASSERT_EQ(Count(asDataInterface[B].sSessions.apSipCall[0]), 1) << c.name;
        EXPECT_STREQ(asDataInterface[B].sSessions.apSipCall[0]->szCallID, "call-1@example.com")
            << c.name;
        Compare(UdpBytes(5060, 5060, Text(c.ending)), rtpFrom, c.byeSide);
        EXPECT_EQ(Count(asDataInterface[A].sSessions.apSipCall[0]), 0) << c.name;
        EXPECT_EQ(Count(asDataInterface[B].sSessions.apSipCall[0]), 0) << c.name;
    }
}

// A forked call: one INVITE, two 200 OKs (two to-tags), both acknowledged. A BYE to one fork,
// by its caller or its callee, ends that fork's streams only, whichever fork was confirmed first:
// the caller's offer and the other fork's answer stay tracked on both sides until the other fork's
// own BYE ends the call.
TEST_F(AppLevelFlows, ForkedCallKeepsTheOtherForksMedia) {
    auto filter = NewFilter();
    InstallBoth(*filter, *filter);
    APPLEVELMASK rtp = RtpFromAnyone();
    const std::string callId = "Call-ID: fork@example.com\r\n";
    auto message = [&](int sideNumber, const std::string& first, const std::string& from,
                       const std::string& to, const std::string& cseq, const std::string& body) {
        Compare(UdpBytes(5060, 5060,
                         Text(first + "\r\n" + callId + "From: " + from + "\r\nTo: " + to +
                              "\r\nCSeq: " + cseq + "\r\n\r\n" + body)),
                rtp, sideNumber);
    };
    const std::string alice = "<sip:alice@example.com>;tag=a1";
    const std::string bob = "<sip:bob@example.com>";
    // Fork 1 answers and is acknowledged first.
    const std::string forks[] = {bob + ";tag=f1", bob + ";TAG=f2"};
    const std::array<uint8_t, 4> callees[] = {V4(10, 0, 0, 7), V4(10, 0, 0, 8)};
    const uint16_t calleePorts[] = {6000, 7000};
    // RTP from `from` to `to`, received on `sideNumber`: whether the flow's sessions take it.
    auto taken = [&](int sideNumber, std::array<uint8_t, 4> from, uint16_t fromPort,
                     std::array<uint8_t, 4> to, uint16_t toPort) {
        Frame f = UdpBytes(fromPort, toPort, Rtp(0), from, to);
        return IPv4Content(asDataInterface[sideNumber], 0, rtp, 0, f.info, f.bytes.data(), nullptr);
    };
    const auto caller = V4(10, 0, 0, 1), elsewhere = V4(10, 0, 0, 9);
    const struct {
        const char* name;
        int ended;      // the fork that hangs up first
        bool byCaller;  // the caller's BYE (crossing side A), else the callee's (side B)
    } cases[] = {
        {"BYE of the caller to fork 1", 0, true},
        {"BYE of fork 1's callee", 0, false},
        {"BYE of the caller to fork 2, confirmed later", 1, true},
        {"BYE of fork 2's callee, confirmed later", 1, false},
    };
    for (const auto& c : cases) {
        ClearTrackedSessions(-1, -1);
        message(A, "INVITE sip:bob@example.com SIP/2.0", alice, bob, "1 INVITE",
                "c=IN IP4 10.0.0.1\r\nm=audio 49170 RTP/AVP 0\r\n");
        message(B, "SIP/2.0 200 OK", alice, forks[0], "1 INVITE",
                "c=IN IP4 10.0.0.7\r\nm=audio 6000 RTP/AVP 0\r\n");
        message(B, "SIP/2.0 200 OK", alice, forks[1], "1 INVITE",
                "c=IN IP4 10.0.0.8\r\nm=audio 7000 RTP/AVP 0\r\n");
        message(A, "ACK sip:bob@10.0.0.7 SIP/2.0", alice, forks[0], "1 ACK", "");
        message(A, "ACK sip:bob@10.0.0.8 SIP/2.0", alice, forks[1], "1 ACK", "");
        const int ended = c.ended, kept = 1 - c.ended;
        ASSERT_TRUE(taken(B, callees[ended], calleePorts[ended], elsewhere, 4000)) << c.name;
        if (c.byCaller) {
            message(A, "BYE sip:bob@example.com SIP/2.0", alice, forks[ended], "2 BYE", "");
        } else {
            message(B, "BYE sip:alice@10.0.0.1 SIP/2.0", forks[ended], alice, "1 BYE", "");
        }
        EXPECT_FALSE(taken(B, callees[ended], calleePorts[ended], elsewhere, 4000)) << c.name;
        EXPECT_TRUE(taken(A, caller, 49170, callees[kept], calleePorts[kept])) << c.name;
        EXPECT_TRUE(taken(B, callees[kept], calleePorts[kept], caller, 49170)) << c.name;
        EXPECT_TRUE(taken(B, callees[kept], calleePorts[kept], elsewhere, 4000)) << c.name;
        // The other fork's own BYE ends the call on both sides.
        message(B, "BYE sip:alice@10.0.0.1 SIP/2.0", forks[kept], alice, "1 BYE", "");
        EXPECT_EQ(Count(asDataInterface[A].sSessions.apSipCall[0]), 0) << c.name;
        EXPECT_EQ(Count(asDataInterface[B].sSessions.apSipCall[0]), 0) << c.name;
    }
}

// A re-INVITE that drops the telephone events of one stream: the stream no longer carries them,
// so it hides no other stream's events (the callee's stream is re-offered without events while
// the caller's keeps them).
TEST_F(AppLevelFlows, ReInviteDroppingEventsLeavesTheOtherStreamsEvents) {
    const APPLEVELMASK dtmf = InstallDtmfOnA();
    APPLEVELMASK rtp = RtpFromAnyone();
    auto message = [&](const std::string& first, const std::string& from, const std::string& to,
                       const std::string& cseq, const std::string& body) {
        Compare(UdpBytes(5060, 5060,
                         Text(first + "\r\nCall-ID: call-1\r\nFrom: " + from + "\r\nTo: " + to +
                              "\r\nCSeq: " + cseq + "\r\n\r\n" + body)),
                rtp);
    };
    message("INVITE sip:bob@example.com SIP/2.0", "<sip:alice@example.com>;tag=1",
            "<sip:bob@example.com>", "1 INVITE",
            "c=IN IP4 10.0.0.1\r\nm=audio 49170 RTP/AVP 0 101\r\na=rtpmap:101 "
            "telephone-event/8000\r\n");
    message("SIP/2.0 200 OK", "<sip:alice@example.com>;tag=1", "<sip:bob@example.com>;tag=2",
            "1 INVITE",
            "c=IN IP4 10.0.0.7\r\nm=audio 6000 RTP/AVP 0 96\r\na=rtpmap:96 "
            "telephone-event/8000\r\n");
    // The caller's event towards the callee: the callee's stream, newer, has events in 96.
    auto callersEvent = [&] {
        Frame f =
            UdpBytes(49170, 6000, Rtp(101, {5, 0x0A, 0, 0xA0}), V4(10, 0, 0, 1), V4(10, 0, 0, 7));
        return IPv4Content(asDataInterface[A], 0, dtmf, 0, f.info, f.bytes.data(), nullptr);
    };
    ASSERT_FALSE(callersEvent());
    message("INVITE sip:alice@10.0.0.1 SIP/2.0", "<sip:bob@example.com>;tag=2",
            "<sip:alice@example.com>;tag=1", "1 INVITE",
            "c=IN IP4 10.0.0.7\r\nm=audio 6000 RTP/AVP 0\r\n");
    EXPECT_TRUE(callersEvent());
}

TEST_F(AppLevelFlows, ClassifierTakesNtp) {
    auto filter = NewFilter();
    SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {1});
    SetItems(Slot(*filter, 0, kSlotNtp), {});
    ASSERT_TRUE(Install(*filter, 0, A));
    abFlowActive[0].store(true);
    EXPECT_EQ(Classify(A, UdpBytes(123, 123, Text("x")).bytes).flow, 0);
    EXPECT_EQ(Classify(A, UdpBytes(124, 125, Text("x")).bytes).flow, NO_FLOW);
}

// A side's filter takes what its own criteria select, whatever the other side's filter of the
// flow asks of RTP payloads (telephone events, audio types) or an earlier filter of the side held.
TEST_F(AppLevelFlows, OneSidedFilterTakesWhatItsOwnCriteriaSelect) {
    auto events = NewFilter();
    SetItems(Slot(*events, 0, kSlotIpFrameVersion), {1});
    SetItems(Slot(*events, 0, kSlotDtmf), {1});
    auto audio = NewFilter();
    SetText(Slot(*audio, 0, kSlotAudioPayloadType), "8");
    auto udp5000 = NewFilter();
    SetItems(Slot(*udp5000, 0, kSlotIpFrameVersion), {1});
    SetItems(Slot(*udp5000, 0, kSlotProtocol), {17});
    SetText(Slot(*udp5000, 0, kSlotDestinationPort), "5000");
    for (sMaskList* other : {events.get(), audio.get()}) {
        InstallBoth(*other, *other);
        ASSERT_TRUE(Install(*udp5000, 0, A));
        EXPECT_EQ(Classify(A, UdpBytes(40000, 5000, Text("datagram")).bytes).flow, 0);
        EXPECT_EQ(Classify(A, UdpBytes(40000, 5001, Text("datagram")).bytes).flow, NO_FLOW);
    }
}

// A filter installed again with the same application-level criteria (as a context change that
// only changes laws installs every flow again), or with other lower-layer criteria, keeps the
// flow's sessions; new application-level criteria forget that side's.
TEST_F(AppLevelFlows, SessionsAreForgottenWhenTheApplicationCriteriaChange) {
    auto filter = NewFilter();
    SetText(Slot(*filter, 0, kSlotSipFrom), "alice", 3);
    InstallBoth(*filter, *filter);
    TrackInviteOnA();
    APPLEVELMASK ftpData = NoCriteria();
    ftpData.bFtpData = 1;
    Compare(TcpText(5000, 21, kPsh, "PORT 192,168,1,2,4,1\r\n"), ftpData, B);
    ASSERT_TRUE(Install(*filter, 0, A));
    ASSERT_TRUE(Install(*filter, 0, B));
    EXPECT_EQ(Count(asDataInterface[A].sSessions.apSipCall[0]), 1);
    EXPECT_EQ(Count(asDataInterface[B].sSessions.apFtpData[0]), 1);
    SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {1});
    ASSERT_TRUE(Install(*filter, 0, A));
    EXPECT_EQ(Count(asDataInterface[A].sSessions.apSipCall[0]), 1);

    SetText(Slot(*filter, 0, kSlotSipFrom), "carol", 3);
    ASSERT_TRUE(Install(*filter, 0, A));
    EXPECT_EQ(Count(asDataInterface[A].sSessions.apSipCall[0]), 0);
    EXPECT_EQ(Count(asDataInterface[B].sSessions.apFtpData[0]), 1);
    ClearTrackedSessions(-1, -1);
    EXPECT_EQ(Count(asDataInterface[B].sSessions.apFtpData[0]), 0);
}

}  // namespace
