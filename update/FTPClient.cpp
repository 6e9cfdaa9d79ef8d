#include "update/FTPClient.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "host/Mutex.h"
#include "platform/Trace.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

FTPException::FTPException(std::string message) : message_(std::move(message)) {
    std::printf("FTPException: %s\n", message_.c_str());
    std::fflush(stdout);
}

// ---- TCPLineConnection ---------------------------------------------------------------------

TCPLineConnection::TCPLineConnection(FTPTimeouts timeouts)
    : timeouts_(timeouts), socket_(io_), buffer_(kMaxLineSize) {}

void TCPLineConnection::RunFor(std::chrono::milliseconds limit) {
    io_.restart();
    io_.run_for(limit);
    if (!io_.stopped()) {
        // Time is up: closing the socket ends the pending operation with an error.
        boost::system::error_code ignored;
        socket_.close(ignored);
        io_.restart();
        io_.run();
    }
}

namespace {

// One name resolution, shared by the caller and the thread that runs it: the thread writes the
// result under `mutex` and signals `done`; the caller waits for it at most until its deadline.
struct Resolution {
    host::Mutex mutex;
    host::CondVar done;
    bool ended GUARDED_BY(mutex) = false;
    boost::system::error_code error GUARDED_BY(mutex);
    tcp::resolver::results_type endpoints GUARDED_BY(mutex);
};

// Resolves host and port before `deadline`. The system's resolver cannot be interrupted: a
// resolution still running at the deadline is left to its own thread, which ends when the
// resolver gives up and touches nothing but the shared state.
bool ResolveBefore(const std::string& host, const std::string& port,
                   std::chrono::steady_clock::time_point deadline,
                   tcp::resolver::results_type* endpoints) {
    auto resolution = std::make_shared<Resolution>();
    try {
        std::thread([resolution, host, port] {
            asio::io_context io;
            tcp::resolver resolver(io);
            boost::system::error_code error;
            tcp::resolver::results_type found = resolver.resolve(host, port, error);
            host::MutexLock lock(resolution->mutex);
            resolution->error = error;
            resolution->endpoints = std::move(found);
            resolution->ended = true;
            resolution->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    host::MutexLock lock(resolution->mutex);
    if (!resolution->done.wait_until(
            lock, deadline, [&]() REQUIRES(resolution->mutex) { return resolution->ended; })) {
        WriteTrace(TRACE_FLOW, "the name %s was not resolved in time", host.c_str());
        return false;
    }
    if (resolution->error) return false;
    *endpoints = resolution->endpoints;
    return true;
}

}  // namespace

void TCPLineConnection::connect(const std::string& host, const std::string& port) {
    // One limit for the name resolution and the connection together.
    const auto deadline = std::chrono::steady_clock::now() + timeouts_.connect;
    boost::system::error_code error = asio::error::would_block;
    tcp::resolver::results_type endpoints;
    if (!ResolveBefore(host, port, deadline, &endpoints)) {
        error = asio::error::host_not_found;
    } else {
        asio::async_connect(socket_, endpoints,
                            [&](const boost::system::error_code& connected, const tcp::endpoint&) {
                                error = connected;
                            });
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        RunFor(std::max(left, std::chrono::milliseconds(0)));
    }
    if (error) {
        close();
        throw FTPException("Error connecting to host");
    }
    WriteTrace(TRACE_FLOW, "connected to %s:%s", host.c_str(), port.c_str());
}

std::string TCPLineConnection::readLine() {
    boost::system::error_code error = asio::error::would_block;
    size_t length = 0;
    asio::async_read_until(socket_, buffer_, "\r\n",
                           [&](const boost::system::error_code& read, size_t size) {
                               error = read;
                               length = size;
                           });
    RunFor(timeouts_.read);
    if (error) throw FTPException("Error reading line");
    // `length` ends just after "\r\n"; the line is what stands before the "\n".
    std::string line(asio::buffers_begin(buffer_.data()),
                     asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(length));
    buffer_.consume(length);
    line.pop_back();
    WriteTrace(TRACE_FLOW, "read %d bytes", static_cast<int>(line.size()));
    return line;
}

void TCPLineConnection::writeLine(const std::string& text) {
    boost::system::error_code error = asio::error::would_block;
    asio::async_write(socket_, asio::buffer(text),
                      [&](const boost::system::error_code& written, size_t) { error = written; });
    RunFor(timeouts_.read);
    if (error) throw FTPException("Error writing line");
}

void TCPLineConnection::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

asio::ip::address TCPLineConnection::remoteAddress() const {
    boost::system::error_code error;
    tcp::endpoint peer = socket_.remote_endpoint(error);
    if (error) throw FTPException("Error connecting to host");
    return peer.address();
}

// ---- The data thread -----------------------------------------------------------------------

// What one transfer's data thread and the client share. The thread writes `text`, `error` and
// `ended` under `mutex` and signals `done`; the client reads them under `mutex`. `io` lets the
// client stop the thread's pending operation (io_context::stop is safe from any thread).
struct DataTransfer {
    host::Mutex mutex;
    host::CondVar done;
    bool ended GUARDED_BY(mutex) = false;
    std::string text GUARDED_BY(mutex);
    std::string error GUARDED_BY(mutex);
    asio::io_context io;
};

namespace {

void getFileThread(std::shared_ptr<DataTransfer> transfer, asio::ip::address address,
                   PassiveAddress passive, FTPTimeouts timeouts) {
    WriteTrace(TRACE_FLOW, "getFileThread: %s:%s", address.to_string().c_str(),
               passive.port.c_str());
    std::string received;
    std::string failure;
    tcp::socket socket(transfer->io);
    auto deadline = std::chrono::steady_clock::now() + timeouts.connect + timeouts.data;
    boost::system::error_code error = asio::error::would_block;
    tcp::endpoint endpoint(address, static_cast<unsigned short>(std::atoi(passive.port.c_str())));
    socket.async_connect(endpoint, [&](const boost::system::error_code& connected) {
        error = connected;
        if (connected) return;
        // Read until the server closes the data connection (the end of the file), bounded.
        auto chunk = std::make_shared<std::array<char, 8192>>();
        auto readMore = std::make_shared<std::function<void()>>();
        *readMore = [&, chunk, readMore] {
            socket.async_read_some(
                asio::buffer(*chunk),
                [&, chunk, readMore](const boost::system::error_code& read, size_t size) {
                    received.append(chunk->data(), size);
                    if (received.size() > kMaxDataSize) {
                        error = asio::error::message_size;
                    } else if (read == asio::error::eof) {
                        error = {};
                    } else if (read) {
                        error = read;
                    } else {
                        (*readMore)();
                        return;
                    }
                    *readMore = nullptr;  // breaks the cycle of the handler holding itself
                });
        };
        error = asio::error::would_block;
        (*readMore)();
    });
    transfer->io.run_until(deadline);
    if (!transfer->io.stopped() || error == asio::error::would_block) {
        failure = "Data connection timed out";
    } else if (error == asio::error::message_size) {
        failure = "Data transfer too large";
    } else if (error) {
        failure = "Error on data connection";
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    transfer->io.restart();
    transfer->io.poll();  // lets the closed socket's handlers finish before the locals go

    host::MutexLock lock(transfer->mutex);
    transfer->text = std::move(received);
    transfer->error = std::move(failure);
    transfer->ended = true;
    WriteTrace(TRACE_FLOW, "getFileThread- received %d bytes",
               static_cast<int>(transfer->text.size()));
    transfer->done.notify_all();
}

}  // namespace

// ---- FTPClient -----------------------------------------------------------------------------

FTPClient::FTPClient(FTPTimeouts timeouts)
    : timeouts_(timeouts), control_(timeouts), data_(timeouts) {}

FTPClient::~FTPClient() {
    AbandonTransfer();
    data_.close();
    control_.close();
}

void FTPClient::AbandonTransfer() {
    if (transfer_) transfer_->io.stop();
    if (dataThread_.joinable()) dataThread_.join();
    transfer_.reset();
}

void FTPClient::connect(const std::string& host, const std::string& port) {
    control_.connect(host, port);
    lastReply_ = receiveAndVerifyResponseFromControlConnection();
}

void FTPClient::sendLine(TCPLineConnection& connection, std::string line) {
    if (line.find("\r\n") == std::string::npos) line += "\r\n";
    connection.writeLine(line);
}

void FTPClient::sendAndReceiveCommands(const std::string& line) {
    // The password is the one secret of the exchange: its command is traced without it.
    bool secret = line.rfind("PASS ", 0) == 0;
    WriteTrace(TRACE_FLOW, "sendAndReceiveCommands: '%s'", secret ? "PASS ****" : line.c_str());
    sendLine(control_, line);
    lastReply_ = receiveAndVerifyResponseFromControlConnection();
}

std::string FTPClient::receiveAndVerifyResponseFromControlConnection() {
    std::string reply = control_.readLine();
    WriteTrace(TRACE_FLOW, "receiveAndVerifyResponseFromControlConnection: '%s'", reply.c_str());
    // "123-" opens a multi-line reply that ends at the line beginning "123 ".
    if (reply.size() >= 4 && reply[3] == '-') {
        std::string end = reply.substr(0, 3) + " ";
        for (int lines = 1;; ++lines) {
            if (lines >= kMaxReplyLines) throw FTPException("Error reading line");
            std::string next = control_.readLine();
            WriteTrace(TRACE_FLOW, "receiveAndVerifyResponseFromControlConnection: '%s'",
                       next.c_str());
            reply += "\n" + next;
            if (next.rfind(end, 0) == 0) break;
        }
    }
    if (reply.rfind("421", 0) == 0) throw FTPException(reply);
    return reply;
}

void FTPClient::login(const std::string& user, const std::string& password) {
    sendAndReceiveCommands("USER " + user);
    sendAndReceiveCommands("PASS " + password);
}

std::string FTPClient::setPassive() {
    sendAndReceiveCommands("PASV");
    return lastReply_;
}

namespace {

// A field of a PASV reply read as atol reads it (leading blanks, a sign, the digits up to the
// first other character), but held within +-kLimit, so that no reply overflows the port's
// arithmetic: any value beyond a byte already makes the port invalid.
long BoundedNumber(const std::string& text) {
    constexpr long kLimit = 1 << 20;
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    long value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        value = std::min(kLimit, value * 10 + (text[at] - '0'));
    }
    return negative ? -value : value;
}

}  // namespace

PassiveAddress FTPClient::parsePassiveReply(const std::string& reply) {
    size_t open = reply.find('(');
    size_t start = open == std::string::npos ? 0 : open + 1;
    std::string fields[6];
    for (int i = 0; i < 6; ++i) {
        size_t stop = reply.find(i < 5 ? ',' : ')', start);
        // substr throws std::out_of_range when a cut starts beyond the end of the text.
        fields[i] =
            reply.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
        start = stop == std::string::npos ? reply.size() + 1 : stop + 1;
    }
    const long port = BoundedNumber(fields[4]) * 256 + BoundedNumber(fields[5]);
    if (port < 1 || port > 65535) throw FTPException("Invalid PASV reply");
    PassiveAddress address;
    address.host = fields[0] + "." + fields[1] + "." + fields[2] + "." + fields[3];
    address.port = std::to_string(port);
    return address;
}

std::string FTPClient::getFile(const std::string& fileName, const std::string& passiveReply) {
    WriteTrace(TRACE_FLOW, "analysing PASV info... '%s'", passiveReply.c_str());
    PassiveAddress passive = parsePassiveReply(passiveReply);
    WriteTrace(TRACE_FLOW, "PASV info: %s:%s", passive.host.c_str(), passive.port.c_str());

    AbandonTransfer();
    transfer_ = std::make_shared<DataTransfer>();
    try {
        dataThread_ =
            std::thread(getFileThread, transfer_, control_.remoteAddress(), passive, timeouts_);
    } catch (const std::system_error&) {
        throw FTPException("can't start getFileThread thread");
    }

    std::string command = "RETR " + fileName + "\r\n";
    WriteTrace(TRACE_FLOW, "get file... '%s'", command.c_str());
    sendAndReceiveCommands(command);
    if (lastReply_.rfind("550", 0) == 0) {
        AbandonTransfer();
        return std::string();
    }
    std::string text = getData();
    WriteTrace(TRACE_FLOW, "getfile has %d bytes long", static_cast<int>(text.size()));
    return text;
}

bool FTPClient::startDataTimer() {
    WriteTrace(TRACE_FLOW, "starting data timer");
    if (!transfer_) return false;
    host::MutexLock lock(transfer_->mutex);
    return transfer_->done.wait_for(lock, timeouts_.data,
                                    [&]() REQUIRES(transfer_->mutex) { return transfer_->ended; });
}

std::string FTPClient::getData() {
    bool ended = startDataTimer();
    WriteTrace(TRACE_FLOW, "%s", ended ? "data received" : "NO data received");
    if (!ended) {
        AbandonTransfer();
        return std::string();
    }
    std::string text;
    std::string error;
    {
        host::MutexLock lock(transfer_->mutex);
        text = transfer_->text;
        error = transfer_->error;
    }
    AbandonTransfer();
    if (!error.empty()) throw FTPException(error);
    return text;
}

void FTPClient::changeDirectory(const std::string& directory) {
    sendAndReceiveCommands(directory.empty() ? "CWD" : "CWD " + directory);
}

void FTPClient::printWorkingDirectory() {
    sendAndReceiveCommands("PWD");
}
