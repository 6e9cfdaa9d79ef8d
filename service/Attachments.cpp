#include "service/Attachments.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Trace.h"
#include "service/Connection.h"
#include "service/Registration.h"
#include "soapH.h"

namespace {

const std::vector<ReceivedAttachment> kNoAttachments;

// Fails the reading of the request with a Client fault.
void* RefuseAttachment(struct soap* soap, const char* text) {
    WriteTrace(TRACE_SOAP, "%s", text);
    soap_sender_fault(soap, text, nullptr);
    return nullptr;
}

}  // namespace

const std::vector<ReceivedAttachment>& RequestAttachments(struct soap* soap) {
    Connection* connection = ConnectionOf(soap);
    return connection != nullptr ? connection->attachments : kNoAttachments;
}

const ReceivedAttachment* AttachmentOf(struct soap* soap, const ns__Data& item) {
    Connection* connection = ConnectionOf(soap);
    if (connection == nullptr || item.__ptr == nullptr ||
        (item.id == nullptr && item.type == nullptr))
        return nullptr;
    // The runtime leaves the write handle in __ptr for an attachment it streamed.
    const auto* handle = reinterpret_cast<const DimeWriteHandle*>(item.__ptr);
    if (handle->index < 0 || handle->index >= static_cast<int>(connection->attachments.size()))
        return nullptr;
    return &connection->attachments[handle->index];
}

bool TakeAttachment(struct soap* soap, const std::string& path) {
    Connection* connection = ConnectionOf(soap);
    if (connection == nullptr) return false;
    for (ReceivedAttachment& attachment : connection->attachments) {
        if (attachment.path == path) {
            attachment.taken = true;
            return true;
        }
    }
    return false;
}

void* DimeWriteOpen(struct soap* soap, const char* id, const char*, const char*) {
    Connection* connection = ConnectionOf(soap);
    if (connection == nullptr) return RefuseAttachment(soap, "Attachments are not accepted here");
    if (static_cast<int>(connection->attachments.size()) >= connection->maxAttachments)
        return RefuseAttachment(soap, "Too many attachments");
    // Only the registered client's uploads keep its registration alive.
    if (IsRegisteredClient(soap)) StampActivity();
    auto* handle = static_cast<DimeWriteHandle*>(soap_malloc(soap, sizeof(DimeWriteHandle)));
    if (handle == nullptr) {
        soap->error = SOAP_EOM;
        return nullptr;
    }
    std::string pattern = connection->uploadDirectory + "/dataXXXXXX";
    int fd = mkstemp(pattern.data());
    FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        int error = errno;
        if (fd >= 0) {
            close(fd);
            unlink(pattern.c_str());
        }
        WriteTrace(TRACE_SOAP, "can't create %s (error code %d)", pattern.c_str(), error);
        soap->error = SOAP_EOF;
        soap->errnum = error;
        return nullptr;
    }
    WriteTrace(TRACE_SOAP, "Filename: %s", pattern.c_str());
    handle->name = soap_strdup(soap, pattern.c_str());
    handle->file = file;
    handle->index = static_cast<int>(connection->attachments.size());
    ReceivedAttachment attachment;
    attachment.path = pattern;
    attachment.id = id != nullptr ? id : "";
    connection->attachments.push_back(std::move(attachment));
    connection->handles.push_back(handle);
    return handle;
}

int DimeWrite(struct soap* soap, void* handle, const char* bytes, size_t count) {
    auto* write = static_cast<DimeWriteHandle*>(handle);
    Connection* connection = ConnectionOf(soap);
    connection->attachmentBytes += count;
    if (connection->attachmentBytes > connection->maxAttachmentBytes) {
        RefuseAttachment(soap, "Attachments too large");
        return soap->error;
    }
    while (count > 0) {
        size_t written = fwrite(bytes, 1, count, write->file);
        if (written == 0) {
            WriteTrace(TRACE_SOAP, "can't write in %s (error code %d)", write->name, errno);
            soap->errnum = errno;
            return soap->error = SOAP_EOF;
        }
        bytes += written;
        count -= written;
        connection->attachments[write->index].size += written;
    }
    return SOAP_OK;
}

void DimeWriteClose(struct soap*, void* handle) {
    auto* write = static_cast<DimeWriteHandle*>(handle);
    if (write->file != nullptr) fclose(write->file);
    write->file = nullptr;
}

void* DimeReadOpen(struct soap*, void* handle, const char*, const char*, const char*) {
    return handle;
}

size_t DimeRead(struct soap*, void* handle, char* bytes, size_t count) {
    return fread(bytes, 1, count, static_cast<FILE*>(handle));
}

void DimeReadClose(struct soap*, void* handle) {
    fclose(static_cast<FILE*>(handle));
}

void EndRequestAttachments(struct soap* soap) {
    Connection* connection = ConnectionOf(soap);
    if (connection == nullptr) return;
    for (DimeWriteHandle* handle : connection->handles) DimeWriteClose(soap, handle);
    connection->handles.clear();
    for (const ReceivedAttachment& attachment : connection->attachments) {
        if (!attachment.taken) unlink(attachment.path.c_str());
    }
    connection->attachments.clear();
    connection->attachmentBytes = 0;
}
