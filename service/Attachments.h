// Attachments received with a request.
//
// A DIME attachment is streamed while its request is read into a temporary file whose name
// begins with "data", created with mkstemp in the service's private upload directory (mode
// 0700). After the request has been read, the `__ptr` of the attachment's ns__Data item points to
// its DimeWriteHandle. When the request ends (answered, refused or failed), every file that no
// operation took is removed, so nothing is left on disk by a refused or failed request.
//
// Thread safety: an attachment list belongs to the connection that received it; call these only
// from the operation serving that request.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct soap;
class ns__Data;

// What the write-open callback returns for one incoming attachment; lives in the request's
// context.
struct DimeWriteHandle {
    char* name;  // the temporary file
    FILE* file;  // open while the attachment is received, then null
    int index;   // its place in the request's attachment list
};

// One attachment received with the current request.
struct ReceivedAttachment {
    std::string path;    // the temporary file
    std::string id;      // the attachment's content id
    uint64_t size = 0;   // bytes received
    bool taken = false;  // an operation took the file: it is not removed at the request's end
};

// The attachments of the request being served on this context, in arrival order; empty for a
// local caller.
const std::vector<ReceivedAttachment>& RequestAttachments(struct soap* soap);

// The temporary file of an ns__Data item that arrived as an attachment; null when the item
// carries its bytes inline.
const ReceivedAttachment* AttachmentOf(struct soap* soap, const ns__Data& item);

// Marks the attachment whose temporary file is `path` as taken, so that it is not removed when
// the request ends (the operation moves or copies it). Returns false when no attachment of this
// request has that file.
bool TakeAttachment(struct soap* soap, const std::string& path);

// The six DIME callbacks, installed on the listener's context.
void* DimeWriteOpen(struct soap* soap, const char* id, const char* type, const char* options);
int DimeWrite(struct soap* soap, void* handle, const char* bytes, size_t count);
void DimeWriteClose(struct soap* soap, void* handle);
void* DimeReadOpen(struct soap* soap, void* handle, const char* id, const char* type,
                   const char* options);
size_t DimeRead(struct soap* soap, void* handle, char* bytes, size_t count);
void DimeReadClose(struct soap* soap, void* handle);

// Removes the files of the request's attachments that were not taken and forgets the list.
// Called by the request loop at the end of every request.
void EndRequestAttachments(struct soap* soap);
