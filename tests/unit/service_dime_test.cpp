// ctest-labels: tsan
// DIME uploads: every attachment is streamed to a private file whose name begins with "data",
// the files of a request are removed when it ends unless an operation took them, the count and
// size of one request's attachments are capped, and only the registered client's uploads stamp
// its activity.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/EngineControl.h"
#include "engine/GlobalContext.h"
#include "engine/LawValueFiles.h"
#include "platform/Trace.h"
#include "service/Attachments.h"
#include "service/Connection.h"
#include "service/HTTPServer.h"
#include "service/Registration.h"
#include "support/ServiceClient.h"

namespace {

using service_test::Envelope;
using service_test::HttpResponse;
using service_test::ServiceClient;

// A small DIME encoder: the SOAP envelope first, then each attachment.
struct Part {
    std::string id;
    std::string type;
    std::string data;
};

void AppendPadded(std::string& out, const std::string& bytes) {
    out += bytes;
    out.append((4 - bytes.size() % 4) % 4, '\0');
}

void AppendRecord(std::string& out, bool first, bool last, int typeFormat, const Part& part) {
    out += static_cast<char>(0x08 | (first ? 0x04 : 0) | (last ? 0x02 : 0));
    out += static_cast<char>(typeFormat << 4);
    auto put16 = [&](size_t value) {
        out += static_cast<char>(value >> 8);
        out += static_cast<char>(value & 0xFF);
    };
    put16(0);  // options
    put16(part.id.size());
    put16(part.type.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((part.data.size() >> shift) & 0xFF);
    AppendPadded(out, part.id);
    AppendPadded(out, part.type);
    AppendPadded(out, part.data);
}

std::string DimeMessage(const std::string& envelope, const std::vector<Part>& attachments) {
    std::string out;
    AppendRecord(out, true, attachments.empty(), 2,
                 Part{"", "http://schemas.xmlsoap.org/soap/envelope/", envelope});
    for (size_t i = 0; i < attachments.size(); ++i)
        AppendRecord(out, false, i + 1 == attachments.size(), 1, attachments[i]);
    return out;
}

std::vector<std::string> FilesIn(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// The files of a directory with their contents.
std::map<std::string, std::string> Contents(const std::string& directory) {
    std::map<std::string, std::string> files;
    for (const std::string& name : FilesIn(directory)) {
        std::ifstream in(directory + "/" + name, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        files[name] = all.str();
    }
    return files;
}

// One file-table entry of "ns-ChangeContext" claiming upload `item` under `name`.
std::string FileEntry(const std::string& name, int item) {
    std::string entry = "<item><ServerFilename>";
    for (unsigned char c : name) entry += "<item>" + std::to_string(c) + "</item>";
    entry += "<item>0</item></ServerFilename><bShouldBeCopied>true</bShouldBeCopied><nPos>" +
             std::to_string(item) + "</nPos></item>";
    return entry;
}

std::vector<Part> Attachments(int count, size_t size) {
    std::vector<Part> parts;
    for (int i = 0; i < count; ++i)
        parts.push_back(Part{"file" + std::to_string(i), "application/octet-stream",
                             std::string(size, static_cast<char>('a' + i))});
    return parts;
}

class ServiceDimeTest : public testing::Test {
  protected:
    void SetUp() override {
        UnregisterClient();
        theEngineControl.MarkDriverInitialized(true);
        ServiceSettings settings;
        settings.host = "127.0.0.1";
        settings.port = 0;
        settings.maxAttachments = 3;
        settings.maxAttachmentBytes = 64 * 1024;
        ASSERT_TRUE(StartHTTPServer(settings));
        port_ = HTTPServerPort();
    }
    void TearDown() override {
        StopHTTPServer();
        UnregisterClient();
    }
    HttpResponse Send(const std::string& body, const std::vector<Part>& parts,
                      const char* source = nullptr) {
        ServiceClient client(port_, 10000, source);
        client.Post(DimeMessage(Envelope(body), parts), "application/dime");
        return client.Read();
    }
    int port_ = 0;
};

// A DIME message of the envelope alone, or of an envelope in two records, is read as the runtime
// reads it and served.
TEST_F(ServiceDimeTest, AnEnvelopeWithoutAttachmentsIsServed) {
    HttpResponse alone = Send("<ns-DisconnectFromServer/>", {});
    EXPECT_EQ(alone.status, 200) << alone.body;
    // The envelope in two records, the first marked as continued (flag 0x01).
    const std::string envelope = Envelope("<ns-DisconnectFromServer/>");
    std::string message;
    AppendRecord(message, true, false, 2,
                 Part{"", "http://schemas.xmlsoap.org/soap/envelope/", envelope.substr(0, 101)});
    message[0] = static_cast<char>(message[0] | 0x01);
    AppendRecord(message, false, true, 0, Part{"", "", envelope.substr(101)});
    ServiceClient client(port_, 10000);
    client.Post(message, "application/dime");
    HttpResponse split = client.Read();
    EXPECT_EQ(split.status, 200) << split.body;
}

TEST_F(ServiceDimeTest, UploadsArePrivateFilesRemovedWhenTheRequestEnds) {
    struct stat info {};
    ASSERT_EQ(stat(UploadDirectory().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    uint32_t level = nTraceLevel.load();
    nTraceLevel.store(level | TRACE_SOAP);
    testing::internal::CaptureStderr();
    // Refused (no client): the operation never runs, the two files go with the request.
    HttpResponse refused = Send("<ns-GetAlarm/>", Attachments(2, 5000));
    // Answered without taking them: removed as well.
    HttpResponse answered = Send("<ns-DisconnectFromServer/>", Attachments(1, 100));
    std::string trace = testing::internal::GetCapturedStderr();
    nTraceLevel.store(level);

    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(answered.status, 200);
    std::vector<std::string> created;
    const std::regex filename("Filename: (\\S+)");
    for (std::sregex_iterator it(trace.begin(), trace.end(), filename), end; it != end; ++it)
        created.push_back((*it)[1]);
    ASSERT_EQ(created.size(), 3u) << trace;
    for (const std::string& path : created) {
        EXPECT_EQ(path.rfind(UploadDirectory() + "/data", 0), 0u) << path;
    }
    EXPECT_TRUE(FilesIn(UploadDirectory()).empty());
}

TEST_F(ServiceDimeTest, TooManyOrTooLargeAttachmentsFailTheRequestAndLeaveNothing) {
    struct Case {
        const char* name;
        int count;
        size_t size;
    };
    for (const Case& c : {Case{"four attachments", 4, 10}, Case{"70 KB", 2, 35 * 1024}}) {
        HttpResponse response = Send("<ns-DisconnectFromServer/>", Attachments(c.count, c.size));
        EXPECT_EQ(response.status, 500) << c.name;
        EXPECT_TRUE(FilesIn(UploadDirectory()).empty()) << c.name;
    }
    // The caps are per request: three small ones pass.
    EXPECT_EQ(Send("<ns-DisconnectFromServer/>", Attachments(3, 10)).status, 200);
}

TEST_F(ServiceDimeTest, OnlyTheRegisteredClientsUploadsStampItsActivity) {
    ServiceClient client(port_);
    ASSERT_NE(client.Call(Envelope("<ns-ConnectToServer/>")).body.find("true"), std::string::npos);
    dwLastExchangeTime.store(0);
    // From another address: not the client's, and refused.
    EXPECT_EQ(Send("<ns-GetAlarm/>", Attachments(1, 10), "127.0.0.2").status, 500);
    EXPECT_EQ(dwLastExchangeTime.load(), 0u);
    // The client's own upload with a request that does not stamp by itself.
    EXPECT_EQ(Send("<ns-DisconnectFromServer/>", Attachments(1, 10)).status, 200);
    EXPECT_NE(dwLastExchangeTime.load(), 0u);
}

// "ns-ChangeContext" with its file list: attachment items (by reference) and inline items (their
// bytes in the message) claimed by file entries are stored under their server names; what the
// change did not take, and everything of a refused change, is removed from the upload directory
// when the request ends.
TEST_F(ServiceDimeTest, ChangeContextStoresTheClaimedUploadsAndLeavesNoOtherFile) {
    char lawDirectory[] = "/tmp/pellix-lawfiles-XXXXXX";
    ASSERT_NE(mkdtemp(lawDirectory), nullptr);
    ASSERT_TRUE(SetLawFileDirectory(lawDirectory));
    {
        ServiceClient client(port_);
        ASSERT_NE(client.Call(Envelope("<ns-ConnectToServer/>")).body.find("true"),
                  std::string::npos);
    }
    // Loss entry 1 claims item 0, delay entry 1 item 1; item 2 is claimed by no entry.
    auto request = [](const std::string& items, const std::string& lossName) {
        return "<ns-ChangeContext><pContextAndFilesArray>" + items +
               "</pContextAndFilesArray><sLossFile><item/>" + FileEntry(lossName, 0) +
               "</sLossFile><sDelayFile><item/>" + FileEntry("b.txt", 1) +
               "</sDelayFile><pContext/></ns-ChangeContext>";
    };
    const std::string attachments = "<item href=\"file0\"/><item href=\"file1\"/>";
    const std::vector<Part> parts = {{"file0", "application/octet-stream", "5 6 7"},
                                     {"file1", "application/octet-stream", "8 9"},
                                     {"file2", "application/octet-stream", "not claimed"}};
    struct Case {
        const char* what;
        std::string items;
        std::string lossName;
        bool accepted;
        std::map<std::string, std::string> stored;  // the law directory afterwards
    };
    const Case cases[] = {
        {"two attachments and an unclaimed one",
         attachments + "<item href=\"file2\"/>",
         "a.txt",
         true,
         {{"a.txt", "5 6 7"}, {"b.txt", "8 9"}}},
        // Inline items carry their bytes in base64 ("12 13", "10 11"); attributes on one make it
        // no attachment.
        {"an inline item beside an attachment",
         "<item href=\"file0\"/><item>MTIgMTM=</item><item href=\"file2\"/>",
         "c.txt",
         true,
         {{"a.txt", "5 6 7"}, {"b.txt", "12 13"}, {"c.txt", "5 6 7"}}},
        {"an inline item with a type and an id",
         "<item href=\"file0\"/><item xsi:type=\"xsd:base64Binary\" id=\"i1\">MTAgMTE=</item>",
         "d.txt",
         true,
         {{"a.txt", "5 6 7"}, {"b.txt", "10 11"}, {"c.txt", "5 6 7"}, {"d.txt", "5 6 7"}}},
        {"refused: an unsafe server name",
         attachments + "<item href=\"file2\"/>",
         "e f",
         false,
         {{"a.txt", "5 6 7"}, {"b.txt", "10 11"}, {"c.txt", "5 6 7"}, {"d.txt", "5 6 7"}}},
        {"refused: a claimed attachment that never came",
         "<item href=\"file9\"/><item href=\"file1\"/>",
         "g.txt",
         false,
         {{"a.txt", "5 6 7"}, {"b.txt", "10 11"}, {"c.txt", "5 6 7"}, {"d.txt", "5 6 7"}}},
    };
    for (const Case& c : cases) {
        HttpResponse response = Send(request(c.items, c.lossName), parts);
        const bool accepted =
            response.body.find("<pbContextAndFilesReceived>true<") != std::string::npos;
        EXPECT_EQ(accepted, c.accepted) << c.what << "\n" << response.body;
        EXPECT_EQ(Contents(lawDirectory), c.stored) << c.what;
        EXPECT_TRUE(FilesIn(UploadDirectory()).empty()) << c.what;
    }
    SetLawFileDirectory("");
    sGlobalContext.Reset();
    std::string command = std::string("rm -rf '") + lawDirectory + "'";
    EXPECT_EQ(system(command.c_str()), 0);
}

// The attachment an ns:Data item names through its write handle: an index within the request's
// list, never one past its end or before its start. (Over HTTP, no item can name a handle the
// runtime did not make; the index is checked all the same.)
TEST(AttachmentIndex, OnlyAnIndexWithinTheListNamesAnAttachment) {
    struct soap* soap = soap_new();
    Connection connection;
    connection.attachments.resize(2);
    connection.attachments[0].path = "first";
    connection.attachments[1].path = "second";
    soap->user = &connection;
    char id[] = "file";
    const struct {
        int index;
        const char* path;  // null: none
    } cases[] = {{0, "first"}, {1, "second"}, {2, nullptr}, {3, nullptr}, {-1, nullptr}};
    for (const auto& c : cases) {
        DimeWriteHandle handle{};
        handle.index = c.index;
        ns__Data item{};
        item.__ptr = reinterpret_cast<unsigned char*>(&handle);
        item.id = id;
        const ReceivedAttachment* found = AttachmentOf(soap, item);
        if (c.path == nullptr) {
            EXPECT_EQ(found, nullptr) << c.index;
        } else {
            ASSERT_NE(found, nullptr) << c.index;
            EXPECT_EQ(found->path, c.path) << c.index;
        }
    }
    soap->user = nullptr;
    soap_free(soap);
}

}  // namespace
