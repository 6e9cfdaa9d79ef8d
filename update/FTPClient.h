// FTPClient: the minimal FTP client of the new-version check. One control connection that
// exchanges text lines, passive mode, and a thread of its own that reads the data connection.
//
// Thread safety: an FTPClient and its connections are used by one thread at a time (the caller's).
// The data thread of a transfer shares nothing with other transfers: it writes only into the
// transfer's own state (see DataTransfer in the .cpp), which the caller reads after the transfer
// ended or was abandoned, under that state's mutex.
//
// Every failure is an FTPException; nothing here ends the process. Every connect and every read
// has a time limit, so no call blocks for ever on a silent server.
//
// Trust: the host named by a PASV reply is never connected to; the data connection goes to the
// address the control connection is connected to, with the reply's port. The password is never
// traced.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

// A failure of the version check. Making one writes "FTPException: " and its message to stdout.
class FTPException : public std::exception {
  public:
    explicit FTPException(std::string message);
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// Time limits of one client. The defaults suit a version server on the Internet; tests shorten
// them.
struct FTPTimeouts {
    std::chrono::milliseconds connect{10000};
    std::chrono::milliseconds read{10000};
    std::chrono::milliseconds data{5000};  // the wait for the data connection's text
};

// Largest text the data connection may bring; a longer transfer is refused whole.
constexpr size_t kMaxDataSize = 64 * 1024;
// Longest line the control connection accepts, and most lines of one multi-line reply.
constexpr size_t kMaxLineSize = 8192;
constexpr int kMaxReplyLines = 100;

// A blocking TCP connection of its own that reads and writes text lines, with time limits.
class TCPLineConnection {
  public:
    explicit TCPLineConnection(FTPTimeouts timeouts = {});
    ~TCPLineConnection() { close(); }
    TCPLineConnection(const TCPLineConnection&) = delete;
    TCPLineConnection& operator=(const TCPLineConnection&) = delete;

    // Resolves host and port and connects to the first address that accepts, both within the
    // connect time limit. Throws "Error connecting to host".
    void connect(const std::string& host, const std::string& port);
    // Returns the next line without its "\n" (a "\r" before it stays). What the same read brought
    // beyond the line is kept for the next call. Throws "Error reading line" on any error,
    // time-out, peer close, or a line longer than kMaxLineSize.
    std::string readLine();
    // Writes all of `text`. Throws "Error writing line".
    void writeLine(const std::string& text);
    void close();
    // The address the connection is connected to. REQUIRES: connected.
    boost::asio::ip::address remoteAddress() const;

  private:
    // Runs the pending operation for at most `limit`; closes the socket when it did not finish.
    void RunFor(std::chrono::milliseconds limit);

    FTPTimeouts timeouts_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::streambuf buffer_;
};

// The host and port texts of a PASV reply, as the reply states them.
struct PassiveAddress {
    std::string host;
    std::string port;
};

struct DataTransfer;

class FTPClient {
  public:
    explicit FTPClient(FTPTimeouts timeouts = {});
    // Ends a data thread still running, then closes the data and control connections. No "QUIT".
    ~FTPClient();
    FTPClient(const FTPClient&) = delete;
    FTPClient& operator=(const FTPClient&) = delete;

    // Connects the control connection and reads the greeting.
    void connect(const std::string& host, const std::string& port);
    // "USER user" then "PASS password"; the replies are not checked.
    void login(const std::string& user, const std::string& password);
    // "PASV"; returns the reply.
    std::string setPassive();
    // Cuts a PASV reply into host and port texts. Throws std::out_of_range when the reply is too
    // short to cut, FTPException "Invalid PASV reply" when the port is not 1 to 65535.
    static PassiveAddress parsePassiveReply(const std::string& reply);
    // Starts the data thread towards the passive port, sends "RETR fileName" and returns the
    // file's text: empty at once when the server answers 550.
    std::string getFile(const std::string& fileName, const std::string& passiveReply);
    // Waits for the data thread (startDataTimer) and returns what it received. A failure of the
    // data thread is thrown here as an FTPException.
    std::string getData();
    // Waits at most the data time-out for the data thread's end; true when it ended.
    bool startDataTimer();
    void changeDirectory(const std::string& directory);
    void printWorkingDirectory();

    // Appends "\r\n" when the line holds none, then writes it.
    void sendLine(TCPLineConnection& connection, std::string line);
    // Sends a command and reads its reply into the last reply.
    void sendAndReceiveCommands(const std::string& line);
    // Reads one reply (all lines of a multi-line reply); a reply beginning with "421" is thrown.
    std::string receiveAndVerifyResponseFromControlConnection();

    const std::string& lastReply() const { return lastReply_; }

  private:
    void AbandonTransfer();

    FTPTimeouts timeouts_;
    std::string lastReply_;
    TCPLineConnection control_;
    TCPLineConnection data_;  // never used for a transfer: the data thread opens its own
    std::shared_ptr<DataTransfer> transfer_;
    std::thread dataThread_;
};
